#!/usr/bin/env bash
# make install's layout: the release build installed into a temporary PREFIX (and staged with
# DESTDIR), then the installed bootsim, run from another directory, finds its drivers, firmware
# images, example machines and completion there rather than in the build tree.
set -u
build="$1"; src="$2"; work="$3"
if [ ! -x "$build/tools/bootsim/bootsim" ]; then echo "no release build in $build (make release): skipped"; exit 77; fi
rm -rf "$work"; mkdir -p "$work"
passed=0; failed=0
ok() { passed=$((passed+1)); }
fail() { echo "FAIL $*"; failed=$((failed+1)); }
expect() {  # name expected-status expected-text -- command...
  local name="$1" want="$2" text="$3"; shift 4
  local out rc; out=$(cd / && "$@" 2>&1); rc=$?
  if [ "$rc" -ne "$want" ]; then fail "$name: exit status $rc, expected $want"; sed 's/^/  /' <<<"$out" | head -5; return; fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then fail "$name: no \"$text\" in"; sed 's/^/  /' <<<"$out" | head -5; return; fi
  ok
}

prefix="$work/pre fix"  # a space in the prefix must not matter
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  fail "cmake --install"; cat "$work/install.log"; exit 1
fi
bin="$prefix/bin/bootsim"
for f in bin/bootsim lib/bootsim/BootSelectDriver.so lib/bootsim/ImageVerifyDriver.so lib/bootsim/BootSelectDriver.hpk \
         share/bootsim/machines/default.json share/bootsim/machines/workstation.json \
         share/bash-completion/completions/bootsim; do
  [ -e "$prefix/$f" ] && ok || fail "not installed: $f"
done

machines="$prefix/share/bootsim/machines"
expect "installed bootsim boots an installed machine" 0 '"kind": "handoff"' -- "$bin" run "$machines/default.json" --json
# The drivers come from PREFIX/lib/bootsim, not from the build tree.
mv "$prefix/lib/bootsim/ImageVerifyDriver.so" "$work/held.so"
expect "shared objects looked up in the prefix" 2 \
  "$prefix/lib/bootsim/ImageVerifyDriver.so (install it with: make install, or set BOOTSIM_DRIVER_DIR)" -- "$bin" run
mv "$work/held.so" "$prefix/lib/bootsim/ImageVerifyDriver.so"
expect "BOOTSIM_DRIVER_DIR still overrides" 2 "$work/none/ImageVerifyDriver.so" -- \
  env BOOTSIM_DRIVER_DIR="$work/none" "$bin" run

firmware="$prefix/share/bootsim/firmware"
if [ -e "$firmware/ImageVerifyDriver.efi" ]; then
  expect "installed firmware images boot" 0 '"kind": "handoff"' -- "$bin" run --efi --json
  expect "verify --efi with the installed image" 0 "decision: allowed" -- \
    "$bin" verify --efi --secure-boot 0 "$firmware/BootSelectDriver.efi"
  mv "$firmware/ImageVerifyDriver.efi" "$work/held.efi"
  expect "firmware images looked up in the prefix" 2 "$firmware/ImageVerifyDriver.efi (install it with: make install" -- \
    "$bin" verify --efi "$firmware/BootSelectDriver.efi"
  mv "$work/held.efi" "$firmware/ImageVerifyDriver.efi"
else
  echo "note: no firmware images were built (make firmware); their install is not checked"
fi

# The installed completion completes the installed program.
reply=$(bash -c '. "$1"; COMP_WORDS=("$2" verify --origin ""); COMP_CWORD=3; _bootsim; echo "${COMPREPLY[*]}"' \
  _ "$prefix/share/bash-completion/completions/bootsim" "$bin")
[ "$reply" = "removable fixed option-rom firmware" ] && ok || fail "installed completion: got '$reply'"

# Staged with DESTDIR: everything under the stage, the firmware directory too.
if DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/bootsim >"$work/stage.log" 2>&1 &&
   [ -x "$work/stage/opt/bootsim/bin/bootsim" ] && [ -d "$work/stage/opt/bootsim/share/bootsim/firmware" ] &&
   [ ! -e /opt/bootsim/share/bootsim ]; then ok; else fail "DESTDIR staging"; cat "$work/stage.log"; fi

rm -rf "$work"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
