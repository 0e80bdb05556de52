#!/usr/bin/env bash
# Times decoding plus validation of the same modules by our runtime (kelvo_wasm_validate) and by
# wabt's wasm-validate: the suite's largest valid modules and a generated 16 MiB module. Each
# figure is the mean wall time of one process per file, start-up included.
# Usage: bench/wasm/compare_validate.sh [BUILD_DIR]   (default build/release, built if missing)
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
shared="${KELVO_SHARED_DIR:-$(pwd)/../shared}"
tool="$build/bench/wasm/kelvo_wasm_validate"
if [ ! -x "$tool" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target kelvo_wasm_validate >/dev/null
fi
command -v wasm-validate >/dev/null || { echo "wasm-validate (wabt) is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for script in "$shared"/wasm-spec-tests/core/*.wast; do
  wast2json "$script" -o "$work/$(basename "$script" .wast).json" >/dev/null 2>&1 || true
done
files=()
while read -r file; do
  if wasm-validate "$file" >/dev/null 2>&1; then files+=("$file"); fi
  [ "${#files[@]}" -ge 5 ] && break
done < <(ls -S "$work"/*.wasm)
"$tool" --generate 16777216 "$work/generated-16MiB.wasm"
files+=("$work/generated-16MiB.wasm")

# Mean milliseconds of `runs` runs of a command.
mean_ms() {
  local runs="$1"
  shift
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v ns="$((end - start))" -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}

printf '%-34s %10s %14s %16s\n' module bytes "kelvo (ms)" "wasm-validate (ms)"
for file in "${files[@]}"; do
  size=$(stat -c %s "$file")
  runs=30
  [ "$size" -gt 1000000 ] && runs=5
  if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 2 --runs "$runs" "$tool $file" "wasm-validate $file"
  else
    ours=$(mean_ms "$runs" "$tool" "$file")
    theirs=$(mean_ms "$runs" wasm-validate "$file")
    printf '%-34s %10d %14s %16s\n' "$(basename "$file")" "$size" "$ours" "$theirs"
  fi
done
