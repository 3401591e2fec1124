# Front door of the project. `make run` boots the built-in machine; `make test` builds all three
# builds and runs every test. Both install what they need first.
.PHONY: all deps host release firmware fuzz run test test-host fuzz-smoke fuzz-long alloc-sweep size-report bench install clean

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 10
FUZZ_LONG_SECONDS ?= 3600
FUZZ_LONG_RUNS ?= 10000000
FUZZ_LONG_JOBS ?= 1

all: host release firmware

deps:
	@deps/install.sh

host: deps
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

firmware: deps
	cmake --preset firmware
	cmake --build --preset firmware -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# The built-in machine must boot: the run succeeds only when it ends in the hand-off to an
# operating system loader (bootsim's exit status 0).
run: release
	@build/release/tools/bootsim/bootsim run

test-host: firmware host
	ctest --preset host -j $(JOBS)

# Each image's sections, then the bytes each source folder adds and the room left under its
# limit (the firmware build fails once an image passes its limit).
size-report: firmware
	@for image in build/firmware/*.efi; do tests/firmware/check_image.sh "$$image"; done
	@cat build/firmware/*.sizes

# The benchmarks of the release build (figures in docs/performance.md); not part of `make test`.
bench: release
	@for program in build/release/bench/*_bench; do echo "== $$program"; "$$program" || exit 1; done

fuzz-smoke: fuzz
	@tests/fuzz_smoke.sh build/fuzz $(FUZZ_SECONDS)

# Every fuzz target (or those FUZZ_LONG_TARGETS names, FUZZ_LONG_JOBS at a time) until
# FUZZ_LONG_RUNS inputs or FUZZ_LONG_SECONDS, from seeds made by real tools; prints the figures
# docs/fuzzing.md records.
fuzz-long: fuzz firmware
	@FUZZ_LONG_JOBS=$(FUZZ_LONG_JOBS) FUZZ_LONG_TARGETS='$(FUZZ_LONG_TARGETS)' \
	  tests/fuzz_long.sh build/fuzz $(FUZZ_LONG_SECONDS) $(FUZZ_LONG_RUNS)

# Every allocation of every example machine's boot refused in turn (ctest runs a sample).
alloc-sweep: host
	@for machine in machines/*.json; do \
	  tests/allocation_sweep.sh build/host/tools/bootsim/bootsim $$machine \
	    build/host/tests/work/alloc_sweep/$$(basename $$machine .json) all || exit 1; \
	done

test: deps firmware host release fuzz
	ctest --preset host -j $(JOBS)
	@$(MAKE) --no-print-directory size-report
	@tests/fuzz_smoke.sh build/fuzz $(FUZZ_SECONDS)

# bootsim (the release build), the drivers it loads, the firmware images, the example machines and
# the bash completion under PREFIX; PREFIX=~/.local needs no root. DESTDIR stages as usual.
install: release firmware
	cmake --install build/release --prefix "$(patsubst ~/%,$(HOME)/%,$(PREFIX))"

clean:
	rm -rf build
