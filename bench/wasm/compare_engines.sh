#!/usr/bin/env bash
# Runs the C guests in bench/wasm/guests side by side: our runtime's machine code with fuel and
# epoch checks on (as the batch runner runs guests) and off, our interpreter, wabt's wasm-interp
# and Node's engine. Ours (machine code) and Node are the best of fifteen calls of the guest's
# "bench" export, five in each of three processes taken in turn, which evens out a noisy
# machine; the interpreter is the best of three calls, and wasm-interp, being slow, runs each
# guest once (the whole process, parsing included).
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

least() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a) ? b : a }'; }

printf '%-12s %12s %12s %12s %14s %10s %10s %10s %9s\n' guest metered unmetered interpreter \
  wasm-interp node 'wabt/ours' 'ours/node' metering
for source in bench/wasm/guests/*.c; do
  name=$(basename "$source" .c)
  "$clang" --target=wasm32 -ffreestanding -nostdlib -O2 -Wl,--no-entry -DEXPORT_BENCH \
    -o "$work/$name.wasm" "$source"
  metered=1e9
  unmetered=1e9
  node=1e9
  for _ in 1 2 3; do
    metered=$(least "$metered" "$("$tool" "$work/$name.wasm" | cut -d' ' -f1)")
    unmetered=$(least "$unmetered" "$("$tool" --no-metering "$work/$name.wasm" | cut -d' ' -f1)")
    node=$(least "$node" "$(node "$work/run.js" "$work/$name.wasm")")
  done
  interpreter=$("$tool" --interpreter --repeat 3 "$work/$name.wasm" | cut -d' ' -f1)
  start=$(date +%s%N)
  wasm-interp "$work/$name.wasm" --run-all-exports >/dev/null
  wabt=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '%-12s %9s ms %9s ms %9s ms %11s ms %7s ms %9sx %9sx %8s%%\n' "$name" "$metered" \
    "$unmetered" "$interpreter" "$wabt" "$node" \
    "$(awk -v a="$wabt" -v b="$metered" 'BEGIN { printf "%.0f", a / b }')" \
    "$(awk -v a="$metered" -v b="$node" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$metered" -v b="$unmetered" 'BEGIN { printf "%.1f", 100 * (a - b) / a }')"
done
