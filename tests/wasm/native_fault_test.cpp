// Machine code turns an access past a linear memory's end into a trap by catching the fault;
// every other fault must still end the process as it would without that handler.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "wasm/decoder.hpp"
#include "wasm/module_builder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace kelvo_wasm {
namespace {

using namespace kelvo_wasm::testing;

// (func (param i32) (result i32) (i32.load offset=0xFFFFFFF0 (local.get 0)))
Bytes far_load() {
  const Bytes code = {0x20, 0x00, 0x28, 0x02, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F, 0x0B};
  return header() + section(1, vec({functype({0x7F}, {0x7F})})) + section(3, vec({{0x00}})) +
         section(5, vec({{0x00, 0x01}})) + section(7, vec({str("load") + Bytes{0x00, 0x00}})) +
         section(10, vec({body({0x00}, code)}));
}

std::expected<std::vector<std::uint64_t>, Trap> load_at(Store& store, std::uint64_t address) {
  const Bytes bytes = far_load();
  auto module = decode(bytes);
  EXPECT_TRUE(module);
  const auto info = Validator().validate(*module, bytes);
  EXPECT_TRUE(info);
  const auto compiled = compile(bytes, std::move(*module), *info);
  EXPECT_TRUE(compiled && (*compiled)->native) << "the module should run as machine code";
  const auto instance = store.instantiate(*compiled, {});
  return store.call((*instance)->export_named("load")->func, std::vector<std::uint64_t>{address});
}

TEST(NativeFaults, AnAccessFarBeyondTheMemoryTrapsAndTheStoreGoesOn) {
  Store store(std::make_shared<Engine>());
  // Address plus offset reach almost 8 GiB past a one-page memory.
  EXPECT_EQ(load_at(store, 0xFFFFFFFF).error(), Trap::MemoryOutOfBounds);
  EXPECT_EQ(load_at(store, 0x20).error(), Trap::MemoryOutOfBounds);
  EXPECT_EQ(load_at(store, 0xFFFFFFFF).error(), Trap::MemoryOutOfBounds);
}

TEST(NativeFaultsDeathTest, AFaultOutsideGuestCodeStillKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Store store(std::make_shared<Engine>());
        (void)load_at(store, 0xFFFFFFFF);  // installs the handler
        std::raise(SIGSEGV);
      },
      "");
}

}  // namespace
}  // namespace kelvo_wasm
