#!/usr/bin/env bash
# Times the heap-sort guest in our batch runner (kelvo_wasm_batch, fuel and epochs on), in wabt's
# wasm-interp and in Node's engine. Figures are wall milliseconds of the guest's run; the batch
# tool's figure also holds compilation, instantiation and the ticker's last tick.
# Usage: bench/wasm/compare_execute.sh [BUILD_DIR]   (default build/release, built if missing)
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
tool="$build/tools/kelvo_wasm_batch"
if [ ! -x "$tool" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target kelvo_wasm_batch >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
guest=bench/wasm/guests/heap_sort.c
clang=$(command -v clang-14 || command -v clang)
"$clang" --target=wasm32 -ffreestanding -nostdlib -O2 -Wl,--no-entry -o "$work/abi.wasm" "$guest"
"$clang" --target=wasm32 -ffreestanding -nostdlib -O2 -Wl,--no-entry -DEXPORT_BENCH \
  -o "$work/bench.wasm" "$guest"
printf 'x' > "$work/input"

ours=$("$tool" --fuel 100000000000 --deadline-ms 600000 "$work/abi.wasm" "$work/input")
echo "kelvo_wasm_batch: $ours"

if command -v wasm-interp >/dev/null; then
  start=$(date +%s%N)
  wasm-interp "$work/bench.wasm" --run-all-exports >/dev/null
  echo "wasm-interp: $(( ($(date +%s%N) - start) / 1000000 )) ms"
fi

if command -v node >/dev/null; then
  cat > "$work/run.js" <<'JS'
const fs = require('fs');
const instance = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(process.argv[2])), {});
const start = process.hrtime.bigint();
instance.exports.bench();
console.log(`node: ${Number(process.hrtime.bigint() - start) / 1e6} ms`);
JS
  node "$work/run.js" "$work/bench.wasm"
fi
