#include "wasm/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wasm_fixture.hpp"
#include "wasm/decoder.hpp"
#include "wasm/validator.hpp"

namespace kelvo_wasm {
namespace {

using enum ValType;

std::expected<std::shared_ptr<const CompiledModule>, CompileError> compile_fixture(
    const std::string& name) {
  const auto bytes = kelvo_test::built_wasm_fixture("runtime/" + name + ".wasm");
  auto module = decode(bytes);
  EXPECT_TRUE(module);
  const auto info = Validator().validate(*module, bytes);
  EXPECT_TRUE(info);
  return compile(bytes, std::move(*module), *info);
}

struct Loaded {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<Store> store;
  Instance* instance = nullptr;

  explicit Loaded(StoreLimits limits = {}, std::size_t stack_bytes = kDefaultMaxStackBytes)
      : store(std::make_unique<Store>(engine, limits, stack_bytes)) {
    const auto compiled = compile_fixture("limits");
    const auto made = store->instantiate(*compiled, {});
    EXPECT_TRUE(made);
    instance = made.value_or(nullptr);
  }

  std::expected<std::vector<std::uint64_t>, Trap> call(const std::string& name,
                                                       std::vector<std::uint64_t> args) {
    const auto x = instance->export_named(name);
    EXPECT_TRUE(x);
    return store->call(x->func, args);
  }
};

TEST(Runtime, GrowthBeyondTheStoreLimitTrapsOnlyWhenAsked) {
  for (const bool trap : {false, true}) {
    StoreLimits limits;
    limits.memory_bytes = 2 * kPageSize;
    limits.trap_on_grow_failure = trap;
    Loaded w(limits);
    EXPECT_EQ(w.call("grow", {1}).value(), std::vector<std::uint64_t>{1});
    const auto beyond = w.call("grow", {1});
    if (trap) {
      ASSERT_FALSE(beyond);
      EXPECT_EQ(beyond.error(), Trap::GrowthLimitExceeded);
    } else {
      EXPECT_EQ(beyond.value(), std::vector<std::uint64_t>{0xFFFFFFFF});
    }
    // Beyond the 4 GiB of a 32-bit memory is the guest's own failure, never the store's.
    EXPECT_EQ(w.call("grow", {65536}).value(), std::vector<std::uint64_t>{0xFFFFFFFF});
  }
}

TEST(Runtime, FuelRunsOutExactlyAtTheBudget) {
  const auto consumed = [](std::uint64_t n) {
    Loaded w;
    w.store->set_fuel(1'000'000);
    EXPECT_EQ(w.call("count", {n}).value(), std::vector<std::uint64_t>{n});
    return 1'000'000 - w.store->fuel();
  };
  const std::uint64_t ten = consumed(10);
  const std::uint64_t per_turn = consumed(11) - ten;
  ASSERT_GT(per_turn, 0u);
  EXPECT_EQ(consumed(20), ten + 10 * per_turn);

  Loaded exact;
  exact.store->set_fuel(ten);
  EXPECT_TRUE(exact.call("count", {10}));
  EXPECT_EQ(exact.store->fuel(), 0u);

  Loaded short_by_one;
  short_by_one.store->set_fuel(ten - 1);
  const auto result = short_by_one.call("count", {10});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Trap::OutOfFuel);
}

TEST(Runtime, EpochDeadlineInterruptsALoop) {
  Loaded now;
  now.store->set_epoch_deadline(0);
  EXPECT_EQ(now.call("count", {1}).error(), Trap::EpochInterrupt);

  Loaded later;
  later.store->set_epoch_deadline(2);
  std::thread ticker([engine = later.engine] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      engine->increment_epoch();
    }
  });
  const auto result = later.call("spin", {});
  ticker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Trap::EpochInterrupt);
}

TEST(Runtime, GuestStackIsBoundedAndRecovers) {
  Loaded w;
  EXPECT_EQ(w.call("recurse", {0}).error(), Trap::StackExhausted);
  EXPECT_EQ(w.call("sum", {1000}).value(), std::vector<std::uint64_t>{500500});
  EXPECT_EQ(w.call("sum", {1'000'000}).error(), Trap::StackExhausted);

  Loaded small({}, 4096);
  EXPECT_EQ(small.call("sum", {1000}).error(), Trap::StackExhausted);
  EXPECT_EQ(small.call("sum", {10}).value(), std::vector<std::uint64_t>{55});
}

TEST(Runtime, StoreCountsInstancesMemoriesAndTables) {
  StoreLimits one;
  one.instances = 1;
  Loaded w(one);
  const auto compiled = compile_fixture("limits");
  const auto second = w.store->instantiate(*compiled, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error, InstantiationError::StoreLimitExceeded);

  StoreLimits none;
  none.memories = 0;
  none.tables = 0;
  Store store(std::make_shared<Engine>(), none);
  EXPECT_EQ(store.instantiate(*compiled, {}).error().error,
            InstantiationError::StoreLimitExceeded);
  EXPECT_EQ(store.instantiate(*compile_fixture("table"), {}).error().error,
            InstantiationError::StoreLimitExceeded);
}

TEST(Runtime, TypedExportLookup) {
  Loaded w;
  const std::array<ValType, 1> i32{I32};
  const std::array<ValType, 1> i64{I64};
  EXPECT_NE(w.instance->function("count", i32, i32), nullptr);
  EXPECT_EQ(w.instance->function("count", i32, i64), nullptr);
  EXPECT_EQ(w.instance->function("missing", i32, i32), nullptr);
  EXPECT_EQ(w.instance->memory("count"), nullptr);
}

TEST(Runtime, SimdIsRefusedAtCompileTime) {
  const auto compiled = compile_fixture("simd");
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error(), CompileError::Unsupported);
}

}  // namespace
}  // namespace kelvo_wasm
