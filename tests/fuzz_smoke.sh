#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build briefly, starting from its seed corpus (fuzz/corpus/NAME)
# when there is one. A crash, leak or sanitizer report fails the run.
set -euo pipefail
build="$1"
seconds="${2:-10}"
root="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built"
  exit 0
fi
passed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  if "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" "${seeds[@]}" \
      >"$work.log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s)"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED"
    tail -n 40 "$work.log"
    rm -rf "$work" "$work.log"
    echo "$passed passed, 1 failed"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
# Memory stays flat over many inputs: the image verification targets run a fixed number of
# inputs from their seeds under a memory limit far below what a per-input record would reach
# (the address sanitizer's quarantine kept small, so the figure is the targets' own).
for name in image_verify_signature_list_fuzz image_verify_cert_table_fuzz image_verify_headers_fuzz; do
  target="$build/fuzz/$name"
  [ -x "$target" ] || continue
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  if ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16" "$target" -runs=100000 -seed=1 \
      -rss_limit_mb=200 -print_final_stats=0 "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    echo "fuzz: $name memory flat (100000 inputs under 200 MB)"
  else
    echo "fuzz: $name FAILED the memory check"
    tail -n 20 "$work.log"
    rm -rf "$work" "$work.log"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz: $passed passed, 0 failed"
