// Limits that must hold whatever the guest runs: the epoch deadline inside operations whose
// cost their fuel does not bound, and tables counted against the store's byte limit.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wasm_fixture.hpp"
#include "wasm/decoder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace kelvo_wasm {
namespace {

constexpr std::array kBackends{Backend::Interpreter, Backend::Native};

std::string name_of(Backend backend) {
  return backend == Backend::Native ? "machine code" : "interpreter";
}

std::shared_ptr<const CompiledModule> compile_fixture(const std::string& name, Backend backend) {
  const auto bytes = kelvo_test::built_wasm_fixture("runtime/" + name + ".wasm");
  auto module = decode(bytes);
  EXPECT_TRUE(module);
  const auto info = Validator().validate(*module, bytes);
  EXPECT_TRUE(info);
  CompileOptions options;
  options.backend = backend;
  auto compiled = compile(bytes, std::move(*module), *info, options);
  EXPECT_TRUE(compiled);
  return *compiled;
}

// The bulk fixture in a store whose deadline is one epoch away; the guest's "expire" import
// moves the epoch there.
struct Bulk {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  Store store{engine};
  Instance* instance = nullptr;

  explicit Bulk(Backend backend) {
    FuncInst* expire = store.add_host_function(Signature{}, [this](auto, auto) {
      engine->increment_epoch();
      return std::optional<Trap>();
    });
    Extern import;
    import.func = expire;
    const std::array imports{import};
    store.set_epoch_deadline(1);
    const auto made = store.instantiate(compile_fixture("bulk", backend), imports);
    EXPECT_TRUE(made);
    instance = made.value_or(nullptr);
  }

  std::expected<std::vector<std::uint64_t>, Trap> call(const std::string& name,
                                                       std::vector<std::uint64_t> args = {}) {
    const auto x = instance->export_named(name);
    EXPECT_TRUE(x) << name;
    return store.call(x->func, args);
  }
  std::uint64_t value(const std::string& name, std::vector<std::uint64_t> args = {}) {
    const auto result = call(name, std::move(args));
    EXPECT_TRUE(result) << name;
    return result && !result->empty() ? result->front() : ~std::uint64_t{0};
  }
};

// Each operation runs right after the deadline passed, with no loop or call in between that
// would notice: the operation itself must stop, before it changes anything. In time, it
// completes.
TEST(Limits, BulkOperationsStopAtTheDeadline) {
  struct Case {
    const char* op;
    // Reads what the operation leaves behind: 1 when it ran.
    std::uint64_t (*effect)(Bulk&);
  };
  const Case cases[] = {
      {"memory_fill", [](Bulk& b) { return std::uint64_t{b.value("byte", {1048575}) == 7}; }},
      {"memory_copy", [](Bulk& b) { return std::uint64_t{b.value("byte", {0}) == 7}; }},
      {"memory_init", [](Bulk& b) { return std::uint64_t{b.value("byte", {0}) == '7'}; }},
      {"table_fill", [](Bulk& b) { return 1 - b.value("element_is_null", {131071}); }},
      {"table_copy", [](Bulk& b) { return 1 - b.value("element_is_null", {0}); }},
      {"table_init", [](Bulk& b) { return 1 - b.value("element_is_null", {3}); }},
      {"table_grow", [](Bulk& b) { return std::uint64_t{b.value("table_size") > 131072}; }},
      // Calls whose cost is not in their fuel either: clearing many locals, carrying many
      // values round a loop.
      {"wide_call", nullptr},
      {"carry", nullptr},
  };
  for (const Backend backend : kBackends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name_of(backend) + ", " + c.op);
      Bulk in_time(backend);
      ASSERT_TRUE(in_time.call(c.op, {0}));
      if (c.effect != nullptr) {
        EXPECT_EQ(c.effect(in_time), 1u);
      }

      Bulk late(backend);
      const auto result = late.call(c.op, {1});
      EXPECT_TRUE(!result && result.error() == Trap::EpochInterrupt);
      late.store.set_epoch_deadline(UINT64_MAX);
      if (c.effect != nullptr) {
        EXPECT_EQ(c.effect(late), 0u);
      }
    }
  }
}

// The shapes of a hostile guest: a loop of operations each worth far more time than its fuel,
// with fuel to spare. Only the deadline can end them.
TEST(Limits, LoopsOfLongOperationsEndAtTheDeadline) {
  for (const Backend backend : kBackends) {
    for (const char* loop : {"fill_forever", "table_fill_forever"}) {
      SCOPED_TRACE(name_of(backend) + ", " + loop);
      Bulk b(backend);
      b.store.set_fuel(UINT64_MAX);
      b.store.set_epoch_deadline(3);
      std::atomic<bool> done{false};
      std::thread ticker([&] {
        while (!done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          b.engine->increment_epoch();
        }
      });
      const auto result = b.call(loop);
      done.store(true);
      ticker.join();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Trap::EpochInterrupt);
    }
  }
}

// The checks charge nothing: both backends still agree on every count.
TEST(Limits, BulkOperationsChargeAlikeInBothBackends) {
  std::vector<std::uint64_t> spent;
  for (const Backend backend : kBackends) {
    for (const char* op : {"memory_fill", "table_fill", "table_grow"}) {
      Bulk b(backend);
      b.store.set_fuel(1000);
      ASSERT_TRUE(b.call(op, {0}));
      spent.push_back(1000 - b.store.fuel());
    }
  }
  ASSERT_EQ(spent.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(spent[i], spent[i + 3]) << i;
}

// A table's elements are host memory: they take their share of the store's byte limit, at
// instantiation and when the table grows, beside the memory's pages.
TEST(Limits, TablesCountAgainstTheStoreByteLimit) {
  StoreLimits small;
  small.memory_bytes = kPageSize;
  for (const Backend backend : kBackends) {
    SCOPED_TRACE(name_of(backend));
    Store store(std::make_shared<Engine>(), small);
    const auto refused = store.instantiate(compile_fixture("huge_table", backend), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, InstantiationError::StoreLimitExceeded);
    EXPECT_EQ(store.bytes_in_use(), 0u);
  }

  for (const Backend backend : kBackends) {
    for (const bool trap_on_grow : {false, true}) {
      SCOPED_TRACE(name_of(backend) + (trap_on_grow ? ", trapping" : ", -1"));
      StoreLimits limits;
      // The page, the ten elements declared and ninety more.
      limits.memory_bytes = kPageSize + 100 * kTableElementBytes;
      limits.trap_on_grow_failure = trap_on_grow;
      Store store(std::make_shared<Engine>(), limits);
      const auto made = store.instantiate(compile_fixture("table_room", backend), {});
      ASSERT_TRUE(made);
      Instance& inst = **made;
      const auto call = [&](const char* name, std::vector<std::uint64_t> args) {
        return store.call(inst.export_named(name)->func, args);
      };
      const auto refused = [&](const char* name, std::uint64_t n) {
        const auto result = call(name, {n});
        if (trap_on_grow) {
          return !result && result.error() == Trap::GrowthLimitExceeded;
        }
        return result && result->front() == 0xFFFFFFFFu;
      };
      EXPECT_EQ(store.bytes_in_use(), kPageSize + 10 * kTableElementBytes);
      EXPECT_TRUE(refused("grow_table", 91));
      EXPECT_TRUE(refused("grow_table", 0xFFFFFFF0u));
      EXPECT_EQ(call("grow_table", {90}).value().front(), 10u);
      EXPECT_EQ(call("table_size", {}).value().front(), 100u);
      EXPECT_TRUE(refused("grow_table", 1));
      EXPECT_TRUE(refused("grow_memory", 1));
      EXPECT_EQ(call("grow_table", {0}).value().front(), 100u);
      EXPECT_EQ(store.bytes_in_use(), limits.memory_bytes);
    }
  }
}

// Without a byte limit, a table may take what its type allows, as before.
TEST(Limits, TablesWithinTheLimitGrowAsBefore) {
  for (const Backend backend : kBackends) {
    SCOPED_TRACE(name_of(backend));
    Store store(std::make_shared<Engine>());
    Instance& inst = *store.instantiate(compile_fixture("table_room", backend), {}).value();
    FuncInst* grow = inst.export_named("grow_table")->func;
    std::uint64_t size = 10;
    // One at a time stays cheap: capacity grows geometrically.
    for (int i = 0; i < 100'000; ++i) {
      ASSERT_EQ(store.call(grow, std::vector<std::uint64_t>{1}).value().front(), size);
      ++size;
    }
    EXPECT_EQ(store.call(grow, std::vector<std::uint64_t>{1 << 20}).value().front(), size);
  }
}

}  // namespace
}  // namespace kelvo_wasm

namespace kelvo_wasm {
namespace {

// Loading a module is linear in its size but a large one takes seconds: every step stops once
// the deadline has passed, and reports it as its own failure, not the module's.
TEST(Limits, LoadingStopsAtTheDeadline) {
  const auto bytes = kelvo_test::built_wasm_fixture("runtime/bulk.wasm");
  const std::atomic<std::uint64_t> epoch{5};
  const Deadline passed{&epoch, 5};
  const Deadline ahead{&epoch, 6};

  DecodeOptions late_decode;
  late_decode.deadline = passed;
  const auto refused = decode(bytes, late_decode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, DecodeError::DeadlineReached);

  DecodeOptions in_time;
  in_time.deadline = ahead;
  auto module = decode(bytes, in_time);
  ASSERT_TRUE(module);
  const Validator validator;
  const auto late_info = validator.validate(*module, bytes, passed);
  ASSERT_FALSE(late_info);
  EXPECT_EQ(late_info.error().error, ValidationError::DeadlineReached);
  const auto info = validator.validate(*module, bytes, ahead);
  ASSERT_TRUE(info);

  for (const Backend backend : kBackends) {
    SCOPED_TRACE(name_of(backend));
    CompileOptions options;
    options.backend = backend;
    options.deadline = passed;
    const auto late = compile(bytes, *module, *info, options);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), CompileError::DeadlineReached);
    options.deadline = ahead;
    EXPECT_TRUE(compile(bytes, *module, *info, options));

    // Instantiation sets up every function; it looks at the store's deadline too.
    Store store(std::make_shared<Engine>());
    store.set_epoch_deadline(0);
    FuncInst* expire = store.add_host_function(Signature{}, [](auto, auto) {
      return std::optional<Trap>();
    });
    Extern import;
    import.func = expire;
    const std::array imports{import};
    const auto made = store.instantiate(compile_fixture("bulk", backend), imports);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().error, InstantiationError::Trapped);
    EXPECT_EQ(made.error().trap, Trap::EpochInterrupt);
  }
}

}  // namespace
}  // namespace kelvo_wasm
