#!/usr/bin/env bash
# Runs the firmware-image tests of an unsanitized (release) build from a sanitized test run:
# firmware images cannot run under AddressSanitizer, whose shadow memory covers the MMIO windows.
# Exit 77 (skipped) when the release build has not built the test programs, or when every case
# skipped (the firmware images are not built).
set -uo pipefail
release="$1"
ran=0
skipped=0
failed=0
run() {  # program, gtest filter
  local program="$release/tests/$1"
  if [ ! -x "$program" ]; then
    echo "skipped: $program not built (cmake --preset release && cmake --build --preset release)"
    skipped=$((skipped + 1))
    return
  fi
  local log
  log=$(mktemp)
  "$program" --gtest_filter="$2" --gtest_brief=0 >"$log" 2>&1
  local rc=$?
  cat "$log"
  if [ $rc -ne 0 ]; then
    failed=$((failed + 1))
  elif grep -q '^\[  PASSED  \] 0 tests' "$log" || ! grep -q '^\[       OK \]' "$log"; then
    skipped=$((skipped + 1))
  else
    ran=$((ran + 1))
  fi
  rm -f "$log"
}
run emulator_tests 'TrappedImage.*:TrappedEntry.*:PeImageRun.*:PeLoader.Shipped*'
run scenario_tests 'Scenario.*_FirmwareImages'
[ $failed -ne 0 ] && exit 1
[ $ran -eq 0 ] && exit 77
exit 0
