// Processors without a machine code backend: every module runs in the interpreter.
#include "wasm/jit/native.hpp"

namespace kelvo_wasm {
namespace native {

std::expected<std::shared_ptr<const NativeCode>, CompileError> compile_module(const CompiledModule&,
                                                                              bool, Deadline) {
  return nullptr;
}

bool enter(Run& run, const void*, const std::uint64_t*, std::uint64_t*, std::uint8_t*) {
  run.trap = static_cast<std::uint32_t>(Trap::Unsupported);
  return false;
}

}  // namespace native

bool native_backend_available() { return false; }

}  // namespace kelvo_wasm
