#include "wasm/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wasm_fixture.hpp"
#include "wasm/decoder.hpp"
#include "wasm/instructions.hpp"
#include "wasm/simd.hpp"
#include "wasm/validator.hpp"

namespace kelvo_wasm {
namespace {

using enum ValType;

std::expected<std::shared_ptr<const CompiledModule>, CompileError> compile_fixture(
    const std::string& name, Backend backend = CompileOptions{}.backend) {
  const auto bytes = kelvo_test::built_wasm_fixture("runtime/" + name + ".wasm");
  auto module = decode(bytes);
  EXPECT_TRUE(module);
  const auto info = Validator().validate(*module, bytes);
  EXPECT_TRUE(info);
  CompileOptions options;
  options.backend = backend;
  return compile(bytes, std::move(*module), *info, options);
}

struct Loaded {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<Store> store;
  Instance* instance = nullptr;

  explicit Loaded(StoreLimits limits = {}, std::size_t stack_bytes = kDefaultMaxStackBytes,
                  const std::string& fixture = "limits", Backend backend = CompileOptions{}.backend)
      : store(std::make_unique<Store>(engine, limits, stack_bytes)) {
    const auto compiled = compile_fixture(fixture, backend);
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

// Runs after a branch are charged without a check of their own; a call never returns having
// spent more than its budget, and both backends stop at the same point with the same fuel left
// (the budget when the first run could not start, none after an overdraft).
TEST(Runtime, AnOverdraftIsCaughtBeforeTheCallReturns) {
  Loaded measure;
  measure.store->set_fuel(1'000);
  ASSERT_TRUE(measure.call("branchy", {1}));
  const std::uint64_t cost = 1'000 - measure.store->fuel();
  for (std::uint64_t budget = 0; budget <= cost; ++budget) {
    std::vector<std::uint64_t> left;
    for (const Backend backend : {Backend::Interpreter, Backend::Native}) {
      Loaded w({}, kDefaultMaxStackBytes, "limits", backend);
      w.store->set_fuel(budget);
      const auto result = w.call("branchy", {1});
      if (budget == cost) {
        EXPECT_EQ(result.value(), std::vector<std::uint64_t>{42});
      } else {
        ASSERT_FALSE(result) << "budget " << budget;
        EXPECT_EQ(result.error(), Trap::OutOfFuel) << "budget " << budget;
        EXPECT_TRUE(w.store->fuel() == budget || w.store->fuel() == 0) << "budget " << budget;
      }
      left.push_back(w.store->fuel());
    }
    EXPECT_EQ(left[0], left[1]) << "budget " << budget;
  }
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
  EXPECT_EQ(store.instantiate(*compiled, {}).error().error, InstantiationError::StoreLimitExceeded);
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

TEST(Runtime, HostFunctionsCannotReenterGuestCode) {
  Store store(std::make_shared<Engine>());
  FuncInst* run = nullptr;
  std::optional<Trap> inner;
  FuncInst* host = store.add_host_function(
      Signature{{}, {I32}}, [&](std::span<const std::uint64_t>, std::span<std::uint64_t> out) {
        const auto nested = store.call(run, {});
        inner = nested ? std::nullopt : std::optional<Trap>(nested.error());
        out[0] = 7;
        return std::optional<Trap>();
      });
  Extern import;
  import.func = host;
  const std::array<Extern, 1> imports{import};
  const auto instance = store.instantiate(*compile_fixture("callback"), imports);
  ASSERT_TRUE(instance);
  run = (*instance)->export_named("run")->func;
  EXPECT_EQ(store.call(run, {}).value(), std::vector<std::uint64_t>{7});
  EXPECT_EQ(inner, Trap::HostFault);
}

// A v128 in its two slots, from four i32 lanes.
std::vector<std::uint64_t> i32x4(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                 std::uint32_t d) {
  return {std::uint64_t{b} << 32 | a, std::uint64_t{d} << 32 | c};
}

std::vector<std::uint64_t> joined(std::initializer_list<std::vector<std::uint64_t>> parts) {
  std::vector<std::uint64_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Loaded simd() { return Loaded({}, kDefaultMaxStackBytes, "simd"); }

TEST(Runtime, VectorsCrossCallsAndGlobalsAsTwoSlots) {
  Loaded w = simd();
  const std::array<ValType, 1> v128{V128};
  EXPECT_NE(w.instance->function("swap_add", v128, v128), nullptr);
  EXPECT_EQ(w.instance->export_named("swap_add")->func->param_count, 2u);

  EXPECT_EQ(w.call("swap_add", i32x4(10, 20, 30, 0xFFFFFFFF)).value(), i32x4(1, 2, 3, 4));
  const GlobalInst* g = w.instance->export_named("g")->global;
  EXPECT_EQ(std::vector<std::uint64_t>(g->value.begin(), g->value.end()), i32x4(11, 22, 33, 3));
  EXPECT_EQ(w.call("swap_add", i32x4(0, 0, 0, 0)).value(), i32x4(11, 22, 33, 3));

  const std::vector<std::uint64_t> v = i32x4(5, 6, 7, 8);
  EXPECT_EQ(w.call("rotate", joined({{0xAB}, v, {0x1234567890}})).value(),
            joined({{0x1234567890}, v, {0xAB}}));

  // A host function sees a v128 argument in two slots and answers in two.
  Store& store = *w.store;
  FuncInst* host =
      store.add_host_function(Signature{{V128}, {V128}},
                              [](std::span<const std::uint64_t> in, std::span<std::uint64_t> out) {
                                out[0] = in[1];
                                out[1] = in[0];
                                return std::optional<Trap>();
                              });
  EXPECT_EQ(host->param_count, 2u);
  EXPECT_EQ(store.call(host, v).value(), i32x4(7, 8, 5, 6));
}

TEST(Runtime, VectorsMoveThroughBlocksBranchesSelectAndLocals) {
  Loaded w = simd();
  const std::vector<std::uint64_t> a = i32x4(1, 2, 3, 0x80000000);
  const std::vector<std::uint64_t> b = i32x4(10, 20, 30, 40);
  EXPECT_EQ(w.call("flow", joined({{1}, a, b})).value(), joined({i32x4(2, 4, 6, 0), {9}}));
  EXPECT_EQ(w.call("flow", joined({{0}, a, b})).value(), joined({b, {1}}));
  EXPECT_EQ(w.call("repeat", joined({{3}, i32x4(0, 10, 20, 0xFFFFFFFF)})).value(),
            i32x4(3, 13, 23, 2));
}

TEST(Runtime, VectorInstructionsCostOneFuelEach) {
  for (const std::uint64_t budget : {5u, 4u}) {
    Loaded w = simd();
    w.store->set_fuel(budget);
    const auto result = w.call("five", {});
    if (budget == 5) {
      EXPECT_EQ(result.value(), std::vector<std::uint64_t>{2});
      EXPECT_EQ(w.store->fuel(), 0u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Trap::OutOfFuel);
    }
  }
}

TEST(Runtime, VectorAccessesBeyondMemoryTrapAndWriteNothing) {
  constexpr std::uint64_t kEnd = kPageSize;
  const std::vector<std::uint64_t> ones = i32x4(~0u, ~0u, ~0u, ~0u);
  struct Case {
    std::string function;
    std::uint64_t address;
    bool traps;
  };
  const Case cases[] = {
      {"load", kEnd - 16, false},     {"load", kEnd - 15, true},
      {"load_far", 0, true},          {"load_lane", kEnd - 4, false},
      {"load_lane", kEnd - 3, true},  {"store", kEnd - 16, false},
      {"store", kEnd - 15, true},     {"store_lane", kEnd - 8, false},
      {"store_lane", kEnd - 7, true}, {"store_lane", 0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    Loaded w = simd();
    LinearMemory& data = w.instance->memory("memory")->data;
    for (std::size_t i = 0; i < 32; ++i) data.data()[kEnd - 32 + i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> before(data.begin(), data.end());
    const bool takes_vector = c.function == "load_lane" || c.function.starts_with("store");
    const auto result =
        w.call(c.function, takes_vector ? joined({{c.address}, ones}) : std::vector{c.address});
    if (c.traps) {
      ASSERT_FALSE(result) << c.function << " at " << c.address;
      EXPECT_EQ(result.error(), Trap::MemoryOutOfBounds);
      EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), before)
          << c.function << " at " << c.address;
    } else {
      EXPECT_TRUE(result) << c.function << " at " << c.address;
    }
  }
}

// Whatever runs the table's functions trusts their slot counts: they must match each
// instruction's signature.
TEST(Runtime, VectorOperationTableMatchesTheInstructionSignatures) {
  for (std::uint32_t sub = 0; sub < simd::kSubOpcodeCount; ++sub) {
    const OpInfo& info = opcode_table()[kPrefixFD + sub];
    const simd::Operation& op = simd::operation(sub);
    if (info.imm == Imm::Illegal) {
      EXPECT_EQ(op.kind, simd::Kind::Unassigned) << sub;
      continue;
    }
    ASSERT_NE(op.kind, simd::Kind::Unassigned) << sub;
    std::uint32_t operands = 0;
    for (std::uint32_t i = 0; i < info.param_count; ++i) operands += slot_count(info.params[i]);
    EXPECT_EQ(op.operand_slots, operands) << sub;
    EXPECT_EQ(op.result_slots, info.result == kNoType ? 0u : slot_count(info.result)) << sub;
    const bool memory = info.imm == Imm::MemArg || info.imm == Imm::MemArgLane;
    EXPECT_EQ(op.kind == simd::Kind::Memory, memory) << sub;
    if (memory) {
      EXPECT_NE(op.memory, nullptr) << sub;
      continue;
    }
    EXPECT_NE(op.pure, nullptr) << sub;
    const std::uint32_t words =
        info.imm == Imm::Lane ? 1 : (info.imm == Imm::Shuffle || info.imm == Imm::V128 ? 2 : 0);
    EXPECT_EQ(op.immediate_words, words) << sub;
  }
}

}  // namespace
}  // namespace kelvo_wasm
