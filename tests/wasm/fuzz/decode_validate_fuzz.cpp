// libFuzzer entry: any bytes must be refused or accepted cleanly by the decoder and by the
// validator under two feature sets.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wasm/decoder.hpp"
#include "wasm/validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto module = kelvo_wasm::decode(bytes);
  if (!module) return 0;
  (void)kelvo_wasm::Validator(kelvo_wasm::Features::wasm2()).validate(*module, bytes);
  (void)kelvo_wasm::Validator(kelvo_wasm::Features::mvp()).validate(*module, bytes);
  return 0;
}
