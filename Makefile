# Front door of the project. `make run` boots the built-in machine; `make test` builds all three
# builds and runs every test. Both install what they need first.
.PHONY: all deps host release firmware fuzz run test test-host fuzz-smoke size-report clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10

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

size-report: firmware
	@for image in build/firmware/*.efi; do tests/firmware/check_image.sh "$$image"; done

fuzz-smoke: fuzz
	@tests/fuzz_smoke.sh build/fuzz $(FUZZ_SECONDS)

test: deps firmware host release fuzz
	ctest --preset host -j $(JOBS)
	@$(MAKE) --no-print-directory size-report
	@tests/fuzz_smoke.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
