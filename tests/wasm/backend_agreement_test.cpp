// The machine code backend against the interpreter on generated programs. Each program mixes
// nested expressions (more live values than there are registers), many locals (some of them
// pinned to registers), calls and indirect calls, loops, branches carrying values, br_table,
// loads and stores (now and then out of bounds), traps and fuel. Both backends must end the same
// way: the same result or trap, the same fuel left and the same memory; and with a budget that
// runs out midway, out of fuel with the same remainder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/needs.hpp"
#include "wasm/decoder.hpp"
#include "wasm/module_builder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace kelvo_wasm {
namespace {

using namespace kelvo_wasm::testing;
using enum ValType;

Bytes sleb(std::int64_t value) {
  Bytes out;
  while (true) {
    const auto b = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if ((value == 0 && (b & 0x40) == 0) || (value == -1 && (b & 0x40) != 0)) {
      out.push_back(b);
      return out;
    }
    out.push_back(static_cast<std::uint8_t>(b | 0x80));
  }
}

// Locals of the generated function: four parameters, then the declared ones.
constexpr std::uint32_t kI32Locals[] = {0, 1, 4, 5, 6, 7, 8, 9};
constexpr std::uint32_t kI64Locals[] = {2, 10, 11, 12};
constexpr std::uint32_t kF64Locals[] = {3, 13, 14, 15};
constexpr std::uint32_t kF32Locals[] = {16, 17};
constexpr std::uint32_t kCounters[] = {18, 19, 20};  // loop counters, written by loops only

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Bytes function_body() {
    for (int i = 0; i < 12; ++i) statement(3);
    // The result folds every local, so a wrong value anywhere shows.
    op(0x42);
    emit(sleb(0));
    for (std::uint32_t l : kI32Locals) fold([&] { get(l), op(0xAD); });
    for (std::uint32_t l : kI64Locals) fold([&] { get(l); });
    for (std::uint32_t l : kF64Locals) {
      fold([&] { get(l), f64_const(1000.0), op(0xA2), op(0xFC), op(0x06); });
    }
    for (std::uint32_t l : kF32Locals) fold([&] { get(l), op(0xFC), op(0x04); });
    fold([&] { op(0x23), emit(u32(0)), op(0xAD); });
    fold([&] { op(0x23), emit(u32(1)); });
    op(0x0B);
    return code_;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  template <std::size_t N>
  std::uint32_t any(const std::uint32_t (&locals)[N]) {
    return locals[static_cast<std::size_t>(pick(static_cast<int>(N)))];
  }
  void op(std::uint8_t b) { code_.push_back(b); }
  void emit(const Bytes& bytes) { code_.insert(code_.end(), bytes.begin(), bytes.end()); }
  void get(std::uint32_t local) { op(0x20), emit(u32(local)); }
  void fold(const std::function<void()>& value) {
    op(0x42), emit(sleb(31)), op(0x7E);
    value();
    op(0x7C);
  }
  void f64_const(double v) {
    op(0x44);
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) op(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void i32_const() {
    static constexpr std::int64_t kEdges[] = {0,  1,          -1,        2,      31,
                                              32, 0x7FFFFFFF, INT32_MIN, 0x1234, 255};
    op(0x41);
    emit(sleb(pick(3) == 0 ? static_cast<std::int32_t>(rng_()) : kEdges[pick(10)]));
  }
  void i64_const() {
    static constexpr std::int64_t kEdges[] = {0, 1, -1, 63, 64, INT64_MAX, INT64_MIN, 0x100000000};
    op(0x42);
    emit(sleb(pick(3) == 0 ? static_cast<std::int64_t>((std::uint64_t{rng_()} << 32) | rng_())
                           : kEdges[pick(8)]));
  }
  // An address within the page, or now and then one beyond it.
  void address(int depth) {
    expr(I32, depth);
    if (pick(40) == 0) return;
    op(0x41), emit(sleb(0xFFF0)), op(0x71);
  }
  void memarg(std::uint32_t align) {
    emit(u32(align)), emit(u32(static_cast<std::uint32_t>(pick(16))));
  }

  void expr(ValType type, int depth) {
    if (depth <= 0 || pick(4) == 0) {
      leaf(type);
      return;
    }
    switch (type) {
      case I32:
        i32_expr(depth - 1);
        return;
      case I64:
        i64_expr(depth - 1);
        return;
      case F64:
        f64_expr(depth - 1);
        return;
      default:
        f32_expr(depth - 1);
        return;
    }
  }

  void leaf(ValType type) {
    switch (type) {
      case I32:
        if (pick(2) == 0) {
          get(any(kI32Locals));
        } else {
          i32_const();
        }
        return;
      case I64:
        if (pick(2) == 0) {
          get(any(kI64Locals));
        } else {
          i64_const();
        }
        return;
      case F64:
        if (pick(2) == 0) {
          get(any(kF64Locals));
        } else {
          f64_const(static_cast<double>(static_cast<std::int32_t>(rng_())) / 7.0);
        }
        return;
      default:
        get(any(kF32Locals));
        return;
    }
  }

  void i32_expr(int d) {
    switch (pick(16)) {
      case 0:
      case 1:
        expr(I32, d), expr(I32, d), op(static_cast<std::uint8_t>(0x6A + pick(3)));  // add sub mul
        return;
      case 2:
        expr(I32, d), expr(I32, d), op(static_cast<std::uint8_t>(0x71 + pick(8)));  // and .. rotr
        return;
      case 3:  // division, by an odd divisor, so only div_s can trap (overflow)
        expr(I32, d), expr(I32, d), op(0x41), emit(sleb(1)), op(0x72);
        op(static_cast<std::uint8_t>(0x6D + pick(4)));
        return;
      case 4:
        expr(I32, d), expr(I32, d), op(static_cast<std::uint8_t>(0x46 + pick(10)));
        return;
      case 5:
        expr(I64, d), expr(I64, d), op(static_cast<std::uint8_t>(0x51 + pick(10)));
        return;
      case 6:
        expr(F64, d), expr(F64, d), op(static_cast<std::uint8_t>(0x61 + pick(6)));
        return;
      case 7:
        expr(I32, d), op(static_cast<std::uint8_t>(pick(2) == 0 ? 0x45 : 0x67 + pick(3)));
        return;
      case 8:
        expr(I64, d), op(0xA7);
        return;
      case 9:
        expr(F64, d), op(0xFC), emit(u32(static_cast<std::uint32_t>(2 + pick(2))));
        return;
      case 10:
        expr(I32, d), expr(I32, d), expr(I32, d), op(0x1B);
        return;
      case 11: {
        static constexpr std::uint8_t kLoads[] = {0x28, 0x2C, 0x2D, 0x2E, 0x2F};
        address(d), op(kLoads[pick(5)]), memarg(0);
        return;
      }
      case 12:
        expr(I32, d), op(0x22), emit(u32(any(kI32Locals)));
        return;
      case 13:
        expr(I32, d), expr(I64, d);
        if (pick(2) == 0) {
          op(0x10), emit(u32(0));
        } else {
          op(0x41), emit(sleb(0)), op(0x11), emit(u32(0)), emit(u32(0));
        }
        return;
      case 14:  // a block whose br_if carries a value out
        op(0x02), op(0x7F);
        expr(I32, d), expr(I32, d), op(0x0D), emit(u32(0)), op(0x1A), expr(I32, d);
        op(0x0B);
        return;
      default:
        expr(I32, d), op(0x04), op(0x7F), expr(I32, d), op(0x05), expr(I32, d), op(0x0B);
        return;
    }
  }

  void i64_expr(int d) {
    switch (pick(8)) {
      case 0:
      case 1:
        expr(I64, d), expr(I64, d), op(static_cast<std::uint8_t>(0x7C + pick(3)));
        return;
      case 2:
        expr(I64, d), expr(I64, d), op(static_cast<std::uint8_t>(0x83 + pick(8)));
        return;
      case 3:
        expr(I64, d), expr(I64, d), op(0x42), emit(sleb(1)), op(0x84);
        op(static_cast<std::uint8_t>(0x7F + pick(4)));
        return;
      case 4:
        expr(I32, d), op(pick(2) == 0 ? 0xAC : 0xAD);
        return;
      case 5:
        address(d), op(pick(2) == 0 ? 0x29 : 0x30), memarg(0);
        return;
      case 6:
        expr(F64, d), op(0xFC), emit(u32(static_cast<std::uint32_t>(6 + pick(2))));
        return;
      default:
        expr(I64, d), op(static_cast<std::uint8_t>(0x79 + pick(3)));
        return;
    }
  }

  void f64_expr(int d) {
    switch (pick(7)) {
      case 0:
      case 1:
        expr(F64, d), expr(F64, d), op(static_cast<std::uint8_t>(0xA0 + pick(6)));  // add .. max
        return;
      case 2:
        expr(F64, d), op(static_cast<std::uint8_t>(0x99 + pick(7)));  // abs .. sqrt
        return;
      case 3:
        expr(I32, d), op(pick(2) == 0 ? 0xB7 : 0xB8);
        return;
      case 4:
        expr(I64, d), op(pick(2) == 0 ? 0xB9 : 0xBA);
        return;
      case 5:
        expr(F32, d), op(0xBB);
        return;
      default:  // copysign, from a sign that a NaN's own sign cannot change
        expr(F64, d), expr(F64, d), op(0x99),
            op(static_cast<std::uint8_t>(pick(2) == 0 ? 0x99 : 0x9A));
        op(0xA6);
        return;
    }
  }

  void f32_expr(int d) {
    switch (pick(4)) {
      case 0:
        expr(F32, d), expr(F32, d), op(static_cast<std::uint8_t>(0x92 + pick(7)));
        return;
      case 1:
        expr(F64, d), op(0xB6);
        return;
      case 2:
        expr(I32, d), op(pick(2) == 0 ? 0xB2 : 0xB3);
        return;
      default:
        expr(F32, d), op(static_cast<std::uint8_t>(0x8B + pick(7)));
        return;
    }
  }

  void statement(int depth) {
    const int choice = depth <= 0 ? pick(4) : pick(10);
    switch (choice) {
      case 0:
        expr(I32, 5), op(0x21), emit(u32(any(kI32Locals)));
        return;
      case 1:
        switch (pick(3)) {
          case 0:
            expr(I64, 4), op(0x21), emit(u32(any(kI64Locals)));
            return;
          case 1:
            expr(F64, 4), op(0x21), emit(u32(any(kF64Locals)));
            return;
          default:
            expr(F32, 3), op(0x21), emit(u32(any(kF32Locals)));
            return;
        }
      case 2:
        address(2), expr(I32, 3), op(pick(2) == 0 ? 0x36 : 0x3A), memarg(0);
        return;
      case 3:
        if (pick(2) == 0) {
          expr(I32, 3), op(0x24), emit(u32(0));
        } else {
          // Never a NaN: payloads of NaNs may differ between correct backends.
          address(2), expr(I32, 3), op(0xB7), op(0x39), memarg(0);
        }
        return;
      case 4:
        expr(I32, 3), op(0x04), op(0x40);
        statement(depth - 1);
        op(0x05);
        statement(depth - 1);
        op(0x0B);
        return;
      case 5:
        op(0x02), op(0x40);
        statement(depth - 1);
        expr(I32, 2), op(0x0D), emit(u32(0));
        statement(depth - 1);
        op(0x0B);
        return;
      case 6: {
        if (loops_ >= std::size(kCounters)) {
          statement(depth - 1);
          return;
        }
        const std::uint32_t counter = kCounters[loops_++];
        op(0x41), emit(sleb(1 + pick(4))), op(0x21), emit(u32(counter));
        op(0x03), op(0x40);
        statement(depth - 1);
        statement(depth - 1);
        get(counter), op(0x41), emit(sleb(1)), op(0x6B), op(0x22), emit(u32(counter));
        op(0x0D), emit(u32(0));
        op(0x0B);
        --loops_;
        return;
      }
      case 7:  // a three-way switch
        op(0x02), op(0x40), op(0x02), op(0x40), op(0x02), op(0x40);
        expr(I32, 2), op(0x0E), emit(u32(2)), emit(u32(0)), emit(u32(1)), emit(u32(2));
        op(0x0B);
        statement(depth - 1);
        op(0x0B);
        statement(depth - 1);
        op(0x0B);
        return;
      case 8:
        expr(I64, 3), op(0x1A);
        return;
      default:
        op(0x02), op(0x40);
        expr(I32, 2), op(0x04), op(0x40), op(0x0C), emit(u32(1)), op(0x0B);
        statement(depth - 1);
        op(0x0B);
        return;
    }
  }

  std::mt19937 rng_;
  Bytes code_;
  std::size_t loops_ = 0;
};

Bytes program(std::uint32_t seed) {
  const Bytes main_type = functype({0x7F, 0x7F, 0x7E, 0x7C}, {0x7E});
  const Bytes helper_type = functype({0x7F, 0x7E}, {0x7F});
  // helper(a, b): stores a at 64, returns (a + wrap(b)) * 0x9E3779B9.
  const Bytes helper =
      body({0x00}, Bytes{0x41} + sleb(64) + Bytes{0x20, 0x00, 0x36, 0x02, 0x00} +
                       Bytes{0x20, 0x00, 0x20, 0x01, 0xA7, 0x6A, 0x41} +
                       sleb(static_cast<std::int32_t>(0x9E3779B9u)) + Bytes{0x6C, 0x0B});
  // Declared locals: 6 i32, 3 i64, 3 f64, 2 f32, 3 i32 loop counters.
  const Bytes locals = {0x05, 0x06, 0x7F, 0x03, 0x7E, 0x03, 0x7C, 0x02, 0x7D, 0x03, 0x7F};
  Generator generator(seed);
  const Bytes main = body(locals, generator.function_body());
  const Bytes globals =
      vec({Bytes{0x7F, 0x01, 0x41, 0x07, 0x0B}, Bytes{0x7E, 0x01, 0x42, 0x09, 0x0B}});
  return header() + section(1, vec({helper_type, main_type})) + section(3, vec({{0x00}, {0x01}})) +
         section(4, vec({{0x70, 0x00, 0x01}})) + section(5, vec({{0x00, 0x01}})) +
         section(6, globals) + section(7, vec({str("main") + Bytes{0x00, 0x01}})) +
         section(9, vec({Bytes{0x00, 0x41, 0x00, 0x0B, 0x01, 0x00}})) +
         section(10, vec({helper, main}));
}

struct Outcome {
  bool trapped = false;
  Trap trap = Trap::Unreachable;
  std::uint64_t result = 0;
  std::uint64_t fuel_left = 0;
  std::uint64_t memory_hash = 0;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
  return (o.trapped ? "trap " + std::string(debug_name(o.trap))
                    : "result " + std::to_string(o.result)) +
         ", fuel left " + std::to_string(o.fuel_left) + ", memory " + std::to_string(o.memory_hash);
}

Outcome run(const Bytes& bytes, Backend backend, const std::vector<std::uint64_t>& args,
            std::uint64_t fuel) {
  auto module = decode(bytes);
  EXPECT_TRUE(module) << "generated module does not decode";
  const auto info = Validator().validate(*module, bytes);
  EXPECT_TRUE(info) << "generated module is invalid: " << message(info.error().error);
  CompileOptions options;
  options.backend = backend;
  const auto compiled = compile(bytes, std::move(*module), *info, options);
  EXPECT_TRUE(compiled);
  Store store(std::make_shared<Engine>());
  store.set_fuel(fuel);
  const auto instance = store.instantiate(*compiled, {});
  EXPECT_TRUE(instance);
  const auto x = (*instance)->export_named("main");
  Outcome o;
  const auto values = store.call(x->func, args);
  if (values) {
    o.result = (*values)[0];
  } else {
    o.trapped = true;
    o.trap = values.error();
  }
  o.fuel_left = store.fuel();
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::uint8_t b : (*instance)->memories[0]->data) h = (h ^ b) * 0x100000001b3u;
  o.memory_hash = h;
  return o;
}

TEST(BackendAgreement, GeneratedProgramsEndTheSameWayInBothBackends) {
  KELVO_NEED(native_backend_available(), "no machine code backend on this processor");
  const std::vector<std::vector<std::uint64_t>> inputs = {
      {0, 0, 0, 0},
      {7, 0xFFFFFFFF, 0x8000000000000000, 0x400921FB54442D18},  // pi
      {0x80000000, 3, 12345, 0xFFF8000000000000},               // a NaN
  };
  constexpr std::uint64_t kFuel = 50'000'000;
  for (std::uint32_t seed = 1; seed <= 250; ++seed) {
    const Bytes bytes = program(seed);
    for (const auto& args : inputs) {
      const Outcome interpreted = run(bytes, Backend::Interpreter, args, kFuel);
      const Outcome native = run(bytes, Backend::Native, args, kFuel);
      ASSERT_EQ(native, interpreted) << "seed " << seed << ": native " << describe(native)
                                     << ", interpreter " << describe(interpreted);
      const std::uint64_t used = kFuel - interpreted.fuel_left;
      if (used < 4) continue;
      // A budget that runs out midway stops both at the same instruction.
      const Outcome short_interpreted = run(bytes, Backend::Interpreter, args, used / 2);
      const Outcome short_native = run(bytes, Backend::Native, args, used / 2);
      ASSERT_EQ(short_native, short_interpreted)
          << "seed " << seed << " with fuel " << used / 2 << ": native " << describe(short_native)
          << ", interpreter " << describe(short_interpreted);
    }
  }
}

}  // namespace
}  // namespace kelvo_wasm
