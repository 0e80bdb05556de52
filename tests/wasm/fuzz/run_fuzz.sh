#!/usr/bin/env bash
# Builds the decoder/validator fuzz target with clang and libFuzzer, seeds it with every module
# of the official test suite and runs it. Not part of CI. Needs clang 16 or later (clang 14
# cannot compile libstdc++'s std::expected): Debian's clang-16 and libclang-rt-16-dev.
# Usage: tests/wasm/fuzz/run_fuzz.sh [SECONDS]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/../../.."

seconds="${1:-300}"
shared="${KELVO_SHARED_DIR:-$(pwd)/../shared}"
build=build/fuzz
clang="${CLANG:-clang-16}"
command -v "$clang" >/dev/null || { echo "$clang missing: apt-get install clang-16 libclang-rt-16-dev" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${clang/clang/clang++}" -DKELVO_FUZZ=ON \
  -DKELVO_BUILD_BENCH=OFF -DKELVO_SHARED_DIR="$shared" >/dev/null
cmake --build "$build" --target kelvo_wasm_fuzz -j4 >/dev/null

seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$build/fuzz-artifacts"
convert() {
  local flags=("$@")
  local script="${flags[-1]}"
  unset 'flags[-1]'
  local name
  name="$(basename "$(dirname "$script")")-$(basename "$script" .wast)"
  wast2json "${flags[@]}" "$script" -o "$seeds/$name.json" >/dev/null 2>&1 || true
}
for script in "$shared"/wasm-spec-tests/core/*.wast; do convert "$script"; done
for dir in "$shared"/wasm-spec-tests/later-proposals/*/; do
  for script in "$dir"*.wast; do convert "--enable-$(basename "$dir")" "$script"; done
done
find "$seeds" -name '*.json' -delete
echo "seeds: $(find "$seeds" -name '*.wasm' | wc -l) modules"

"$build/tests/wasm/kelvo_wasm_fuzz" "$corpus" "$seeds" \
  -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$build/fuzz-artifacts/"
