#!/usr/bin/env bash
# Long fuzzing run: every target of a fuzz build runs until it has executed RUNS inputs or SECONDS
# have passed, from its checked-in seeds and seeds made here from real tools (signed EFI images,
# efitools signature lists, partition tables and FAT volumes). Prints one Markdown table row per
# target: executions, coverage (edges and features), corpus size, peak memory and how the run
# ended, the figures docs/fuzzing.md records. A crash, leak or sanitizer report fails the run.
#
# Usage: fuzz_long.sh BUILD_DIR [SECONDS] [RUNS]   (defaults 3600 and 10000000)
set -uo pipefail
build="$1"; seconds="${2:-3600}"; runs="${3:-10000000}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$root/tests/fuzz_seeds.sh" "$work/seeds" "$root" >/dev/null || { echo "fuzz-long: cannot make the seeds"; exit 1; }
shopt -s nullglob

# One target: its log, its table row (in $work/NAME.row) and its exit status (in $work/NAME.rc).
run_target() {
  local target="$1" name corpus start rc elapsed
  name=$(basename "$target")
  corpus="$work/corpus-$name"; mkdir -p "$corpus"
  local seeds=()
  for d in "$root/fuzz/corpus/$name" "$work/seeds/$name"; do [ -d "$d" ] && seeds+=("$d"); done
  start=$(date +%s)
  # A small quarantine, so that the peak memory is the target's own and not the sanitizer's.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16" \
    "$target" -max_total_time="$seconds" -runs="$runs" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$corpus" "${seeds[@]}" >"$work/$name.log" 2>&1
  rc=$?
  elapsed=$(( $(date +%s) - start ))
  python3 - "$work/$name.log" "$name" "$rc" "$elapsed" >"$work/$name.row" <<'PY'
import re, sys
log, name, rc, elapsed = open(sys.argv[1], errors="replace").read(), sys.argv[2], int(sys.argv[3]), sys.argv[4]
def stat(key):
    m = re.findall(r"stat::%s:\s*(\d+)" % key, log)
    return m[-1] if m else "?"
lines = re.findall(r"#\d+\s+(?:DONE|pulse|NEW|REDUCE|INITED)\s+cov: (\d+) ft: (\d+) corp: (\d+)", log)
cov, ft, corp = lines[-1] if lines else ("?", "?", "?")
result = "clean" if rc == 0 else "FAILED (exit %d)" % rc
print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (name, stat("number_of_executed_units"), elapsed, cov, ft, corp,
                                                  stat("peak_rss_mb"), result))
PY
  echo "$rc" >"$work/$name.rc"
}

# FUZZ_LONG_JOBS targets run at a time (default 1: the figures of one target alone);
# FUZZ_LONG_TARGETS is an extended regular expression that picks targets by name.
jobs="${FUZZ_LONG_JOBS:-1}"
targets=()
for target in "$build"/fuzz/*_fuzz; do
  [[ -z "${FUZZ_LONG_TARGETS:-}" || "$(basename "$target")" =~ ${FUZZ_LONG_TARGETS} ]] && targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-long: no fuzz target in $build/fuzz"; exit 1; }
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  run_target "$target" &
  running=$((running + 1))
done
wait

status=0
echo "| target | executions | seconds | edges | features | corpus | peak RSS (MB) | result |"
echo "|---|---:|---:|---:|---:|---:|---:|---|"
for target in "${targets[@]}"; do
  name=$(basename "$target")
  cat "$work/$name.row"
  if [ "$(cat "$work/$name.rc")" != 0 ]; then
    status=1
    tail -n 30 "$work/$name.log" >&2
    cp "$work/$name"-* "$root" 2>/dev/null || true
  fi
done
exit $status
