#!/usr/bin/env bash
# Runs the C guests in bench/wasm/guests side by side: our runtime's machine code with fuel and
# epoch checks on (as the batch runner runs guests) and off, our interpreter, wabt's wasm-interp
# and Node's engine. Ours and Node are the best of five calls of the guest's "bench" export;
# wasm-interp, being slow, runs each guest once (the whole process, parsing included).
# Usage: bench/wasm/compare_engines.sh [BUILD_DIR]   (default build/release, built if missing)
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/release}"
tool="$build/bench/wasm/kelvo_wasm_run_guest"
if [ ! -x "$tool" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target kelvo_wasm_run_guest >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
clang=$(command -v clang-14 || command -v clang)
cat > "$work/run.js" <<'JS'
const fs = require('fs');
const instance = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(process.argv[2])), {});
let best = Infinity;
for (let i = 0; i < 5; ++i) {
  const start = process.hrtime.bigint();
  instance.exports.bench();
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
}
console.log(best.toFixed(1));
JS

printf '%-12s %12s %12s %12s %14s %10s %10s %10s\n' guest metered unmetered interpreter \
  wasm-interp node 'wabt/ours' 'ours/node'
for source in bench/wasm/guests/*.c; do
  name=$(basename "$source" .c)
  "$clang" --target=wasm32 -ffreestanding -nostdlib -O2 -Wl,--no-entry -DEXPORT_BENCH \
    -o "$work/$name.wasm" "$source"
  metered=$("$tool" "$work/$name.wasm" | cut -d' ' -f1)
  unmetered=$("$tool" --no-metering "$work/$name.wasm" | cut -d' ' -f1)
  interpreter=$("$tool" --interpreter --repeat 1 "$work/$name.wasm" | cut -d' ' -f1)
  start=$(date +%s%N)
  wasm-interp "$work/$name.wasm" --run-all-exports >/dev/null
  wabt=$(( ($(date +%s%N) - start) / 1000000 ))
  node=$(node "$work/run.js" "$work/$name.wasm")
  printf '%-12s %9s ms %9s ms %9s ms %11s ms %7s ms %9sx %9sx\n' "$name" "$metered" "$unmetered" \
    "$interpreter" "$wabt" "$node" "$(awk -v a="$wabt" -v b="$metered" 'BEGIN { printf "%.0f", a / b }')" \
    "$(awk -v a="$metered" -v b="$node" 'BEGIN { printf "%.2f", a / b }')"
done
