#!/usr/bin/env bash
# Metering share of the C guests in two builds, run in turn so that both see the same load:
# for each guest, the best of ROUNDS x 5 calls metered and unmetered in each build, and the share
# (metered - unmetered) / metered. Shows that a change leaves the cost of fuel and epoch checks
# where it was.
# Usage: bench/wasm/compare_builds.sh BASE_BUILD_DIR NEW_BUILD_DIR [ROUNDS]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."

base="$1/bench/wasm/kelvo_wasm_run_guest"
new="$2/bench/wasm/kelvo_wasm_run_guest"
rounds="${3:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
clang=$(command -v clang-14 || command -v clang)
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a) ? b : a }'; }
share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * (a - b) / a }'; }

printf '%-12s %14s %14s %9s %14s %14s %9s\n' guest 'base metered' unmetered share \
  'new metered' unmetered share
for source in bench/wasm/guests/*.c; do
  name=$(basename "$source" .c)
  "$clang" --target=wasm32 -ffreestanding -nostdlib -O2 -Wl,--no-entry -DEXPORT_BENCH \
    -o "$work/$name.wasm" "$source"
  bm=1e9; bu=1e9; nm=1e9; nu=1e9
  for _ in $(seq "$rounds"); do
    bm=$(least "$bm" "$("$base" "$work/$name.wasm" | cut -d' ' -f1)")
    nm=$(least "$nm" "$("$new" "$work/$name.wasm" | cut -d' ' -f1)")
    bu=$(least "$bu" "$("$base" --no-metering "$work/$name.wasm" | cut -d' ' -f1)")
    nu=$(least "$nu" "$("$new" --no-metering "$work/$name.wasm" | cut -d' ' -f1)")
  done
  printf '%-12s %11s ms %11s ms %8s%% %11s ms %11s ms %8s%%\n' "$name" "$bm" "$bu" \
    "$(share "$bm" "$bu")" "$nm" "$nu" "$(share "$nm" "$nu")"
done
