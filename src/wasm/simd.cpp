// Lane-wise loops over std::array copies of the operands: the compiler turns the simple ones
// into vector code on its own, on x86-64 and aarch64 alike, and every lane rule stays plain C++
// (memcpy for punning, no signed overflow, range checks before float-to-int conversion).
#include "wasm/simd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "wasm/numerics.hpp"

namespace kelvo_wasm::simd {
namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;
using u16 = std::uint16_t;
using u8 = std::uint8_t;
using i64 = std::int64_t;
using i32 = std::int32_t;
using i16 = std::int16_t;
using i8 = std::int8_t;

template <class T>
using Lanes = std::array<T, 16 / sizeof(T)>;

template <class T>
Lanes<T> get(const u64* slots) {
  Lanes<T> v;
  std::memcpy(v.data(), slots, 16);
  return v;
}

template <class T>
void put(u64* slots, const Lanes<T>& v) {
  std::memcpy(slots, v.data(), 16);
}

// The unsigned integer as wide as a lane: comparison masks and wrapping arithmetic use it.
template <class T>
using Bits = std::conditional_t<
    sizeof(T) == 1, u8,
    std::conditional_t<sizeof(T) == 2, u16, std::conditional_t<sizeof(T) == 4, u32, u64>>>;

// Shapes: lane-wise maps and the scalar forms of a lane.

template <class T, class R, R (*F)(T)>
void map1(u64* top, const u64*) {
  static_assert(sizeof(T) == sizeof(R));
  const Lanes<T> a = get<T>(top);
  Lanes<R> r;
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = F(a[i]);
  put(top, r);
}

template <class T, T (*F)(T, T)>
void map2(u64* top, const u64*) {
  const Lanes<T> a = get<T>(top);
  const Lanes<T> b = get<T>(top + 2);
  Lanes<T> r;
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = F(a[i], b[i]);
  put(top, r);
}

template <class T, bool (*F)(T, T)>
void compare(u64* top, const u64*) {
  const Lanes<T> a = get<T>(top);
  const Lanes<T> b = get<T>(top + 2);
  Lanes<Bits<T>> r;
  for (std::size_t i = 0; i < a.size(); ++i) {
    r[i] = F(a[i], b[i]) ? std::numeric_limits<Bits<T>>::max() : Bits<T>{0};
  }
  put(top, r);
}

// Shift counts are taken modulo the lane width.
template <class T, T (*F)(T, unsigned)>
void shift(u64* top, const u64*) {
  const unsigned count = static_cast<u32>(top[2]) % (8 * sizeof(T));
  Lanes<T> a = get<T>(top);
  for (T& lane : a) lane = F(lane, count);
  put(top, a);
}

template <class T>
void splat(u64* top, const u64*) {
  Lanes<T> r;
  r.fill(static_cast<T>(top[0]));
  put(top, r);
}

// An extracted lane in its scalar slot: narrow signed lanes sign-extend to an i32.
template <class T>
void extract(u64* top, const u64* imm) {
  const T lane = get<T>(top)[imm[0]];
  if constexpr (std::is_signed_v<T>) {
    top[0] = static_cast<u64>(static_cast<u32>(static_cast<i32>(lane)));
  } else {
    top[0] = lane;
  }
}

template <class T>
void replace(u64* top, const u64* imm) {
  Lanes<T> v = get<T>(top);
  v[imm[0]] = static_cast<T>(top[2]);
  put(top, v);
}

void v128_const(u64* top, const u64* imm) {
  top[0] = imm[0];
  top[1] = imm[1];
}

void shuffle(u64* top, const u64* imm) {
  std::array<u8, 32> both;
  std::memcpy(both.data(), top, 32);
  std::array<u8, 16> picks;
  std::memcpy(picks.data(), imm, 16);
  Lanes<u8> r;
  for (std::size_t i = 0; i < 16; ++i) r[i] = both[picks[i] & 31];
  put(top, r);
}

void swizzle(u64* top, const u64*) {
  const Lanes<u8> a = get<u8>(top);
  const Lanes<u8> s = get<u8>(top + 2);
  Lanes<u8> r;
  for (std::size_t i = 0; i < 16; ++i) r[i] = s[i] < 16 ? a[s[i]] : u8{0};
  put(top, r);
}

// Bitwise operations work on the two slots directly.
void v128_not(u64* top, const u64*) {
  top[0] = ~top[0];
  top[1] = ~top[1];
}
void v128_and(u64* top, const u64*) {
  top[0] &= top[2];
  top[1] &= top[3];
}
void v128_andnot(u64* top, const u64*) {
  top[0] &= ~top[2];
  top[1] &= ~top[3];
}
void v128_or(u64* top, const u64*) {
  top[0] |= top[2];
  top[1] |= top[3];
}
void v128_xor(u64* top, const u64*) {
  top[0] ^= top[2];
  top[1] ^= top[3];
}
void bitselect(u64* top, const u64*) {
  top[0] = (top[0] & top[4]) | (top[2] & ~top[4]);
  top[1] = (top[1] & top[5]) | (top[3] & ~top[5]);
}
void any_true(u64* top, const u64*) { top[0] = (top[0] | top[1]) != 0 ? 1 : 0; }

template <class T>
void all_true(u64* top, const u64*) {
  const Lanes<T> a = get<T>(top);
  top[0] = std::ranges::all_of(a, [](T lane) { return lane != 0; }) ? 1 : 0;
}

template <class S>
void bitmask(u64* top, const u64*) {
  const Lanes<S> a = get<S>(top);
  u32 mask = 0;
  for (std::size_t i = 0; i < a.size(); ++i) mask |= (a[i] < 0 ? u32{1} : u32{0}) << i;
  top[0] = mask;
}

// Lane operations. Integer lanes wrap through their unsigned type; the integral conversions
// back to a signed lane are modular.

template <class T>
bool eq(T a, T b) {
  return a == b;
}
template <class T>
bool ne(T a, T b) {
  return a != b;
}
template <class T>
bool lt(T a, T b) {
  return a < b;
}
template <class T>
bool gt(T a, T b) {
  return a > b;
}
template <class T>
bool le(T a, T b) {
  return a <= b;
}
template <class T>
bool ge(T a, T b) {
  return a >= b;
}

template <class U>
U add(U a, U b) {
  return static_cast<U>(u64{a} + b);
}
template <class U>
U sub(U a, U b) {
  return static_cast<U>(u64{a} - b);
}
template <class U>
U mul(U a, U b) {
  return static_cast<U>(u64{a} * b);
}
template <class S>
S neg(S a) {
  return static_cast<S>(u64{0} - static_cast<u64>(a));
}
template <class S>
S abs(S a) {
  return a < 0 ? neg(a) : a;
}
u8 popcnt(u8 a) { return static_cast<u8>(std::popcount(a)); }

template <class T>
T min(T a, T b) {
  return std::min(a, b);
}
template <class T>
T max(T a, T b) {
  return std::max(a, b);
}
template <class U>
U avgr(U a, U b) {
  return static_cast<U>((u32{a} + b + 1) / 2);
}

template <class T>
T clamp(i64 x) {
  return static_cast<T>(
      std::clamp<i64>(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
template <class T>
T add_sat(T a, T b) {
  return clamp<T>(i64{a} + i64{b});
}
template <class T>
T sub_sat(T a, T b) {
  return clamp<T>(i64{a} - i64{b});
}
i16 q15mulr_sat(i16 a, i16 b) { return clamp<i16>((i32{a} * i32{b} + 0x4000) >> 15); }

template <class U>
U shl(U a, unsigned n) {
  return static_cast<U>(u64{a} << n);
}
template <class T>
T shr(T a, unsigned n) {
  return static_cast<T>(a >> n);  // arithmetic for signed lanes
}

// Float lanes. Sign operations touch the bits only; rounding keeps NaNs quiet; min and max
// follow the scalar instructions, pmin and pmax are the plain comparisons.

template <class U>
U fabs_bits(U a) {
  return a & ~(U{1} << (8 * sizeof(U) - 1));
}
template <class U>
U fneg_bits(U a) {
  return a ^ (U{1} << (8 * sizeof(U) - 1));
}
template <class F>
F fsqrt(F a) {
  return std::sqrt(a);
}
template <class F>
F fceil(F a) {
  return numerics::quiet(std::ceil(a));
}
template <class F>
F ffloor(F a) {
  return numerics::quiet(std::floor(a));
}
template <class F>
F ftrunc(F a) {
  return numerics::quiet(std::trunc(a));
}
template <class F>
F fnearest(F a) {
  return numerics::quiet(std::nearbyint(a));
}
template <class F>
F fadd(F a, F b) {
  return a + b;
}
template <class F>
F fsub(F a, F b) {
  return a - b;
}
template <class F>
F fmul(F a, F b) {
  return a * b;
}
template <class F>
F fdiv(F a, F b) {
  return a / b;
}
template <class F>
F pmin(F a, F b) {
  return b < a ? b : a;
}
template <class F>
F pmax(F a, F b) {
  return a < b ? b : a;
}
template <class I, class F>
F convert(I a) {
  return static_cast<F>(a);
}

// Width changes.

template <class From, class To>
void narrow(u64* top, const u64*) {
  const Lanes<From> a = get<From>(top);
  const Lanes<From> b = get<From>(top + 2);
  Lanes<To> r;
  for (std::size_t i = 0; i < a.size(); ++i) {
    r[i] = clamp<To>(a[i]);
    r[i + a.size()] = clamp<To>(b[i]);
  }
  put(top, r);
}

// Half 0 takes the low lanes, half 1 the high ones.
template <class From, class To, std::size_t Half>
void extend(u64* top, const u64*) {
  const Lanes<From> a = get<From>(top);
  Lanes<To> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<To>(a[i + Half * r.size()]);
  put(top, r);
}

template <class From, class To, std::size_t Half>
void extmul(u64* top, const u64*) {
  // Both factors fit half the result's width, so the product is exact in 64 bits.
  using Wide = std::conditional_t<std::is_signed_v<From>, i64, u64>;
  const Lanes<From> a = get<From>(top);
  const Lanes<From> b = get<From>(top + 2);
  Lanes<To> r;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::size_t k = i + Half * r.size();
    r[i] = static_cast<To>(static_cast<Wide>(a[k]) * static_cast<Wide>(b[k]));
  }
  put(top, r);
}

template <class From, class To>
void extadd_pairwise(u64* top, const u64*) {
  const Lanes<From> a = get<From>(top);
  Lanes<To> r;
  for (std::size_t i = 0; i < r.size(); ++i) {
    r[i] = static_cast<To>(static_cast<i32>(a[2 * i]) + static_cast<i32>(a[2 * i + 1]));
  }
  put(top, r);
}

void dot_i16x8(u64* top, const u64*) {
  const Lanes<i16> a = get<i16>(top);
  const Lanes<i16> b = get<i16>(top + 2);
  Lanes<u32> r;
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Two products of -32768 squared exceed i32: the sum wraps, as the instruction defines.
    const i64 sum = i64{a[2 * i]} * b[2 * i] + i64{a[2 * i + 1]} * b[2 * i + 1];
    r[i] = static_cast<u32>(sum);
  }
  put(top, r);
}

template <class I>
void trunc_sat_f64x2_zero(u64* top, const u64*) {
  const Lanes<double> a = get<double>(top);
  Lanes<I> r{};
  r[0] = numerics::saturate<I>(a[0]);
  r[1] = numerics::saturate<I>(a[1]);
  put(top, r);
}

template <class I>
void convert_low(u64* top, const u64*) {
  const Lanes<I> a = get<I>(top);
  const Lanes<double> r{static_cast<double>(a[0]), static_cast<double>(a[1])};
  put(top, r);
}

void demote_zero(u64* top, const u64*) {
  const Lanes<double> a = get<double>(top);
  Lanes<float> r{};
  r[0] = static_cast<float>(a[0]);
  r[1] = static_cast<float>(a[1]);
  put(top, r);
}

void promote_low(u64* top, const u64*) {
  const Lanes<float> a = get<float>(top);
  const Lanes<double> r{static_cast<double>(a[0]), static_cast<double>(a[1])};
  put(top, r);
}

// Memory. The effective address is the i32 address plus the offset; nothing is read or
// written unless the whole access lies inside the memory.

bool address(u64 slot, u64 offset, u64 size, u64 memory_size, u64& ea) {
  ea = u64{static_cast<u32>(slot)} + offset;
  return ea <= memory_size && size <= memory_size - ea;
}

bool load(u64* top, u8* memory, u64 memory_size, u64 offset, u64) {
  u64 ea = 0;
  if (!address(top[0], offset, 16, memory_size, ea)) return false;
  std::memcpy(top, memory + ea, 16);
  return true;
}

template <class From, class To>
bool load_extend(u64* top, u8* memory, u64 memory_size, u64 offset, u64) {
  u64 ea = 0;
  if (!address(top[0], offset, 8, memory_size, ea)) return false;
  std::array<From, 8 / sizeof(From)> half;
  std::memcpy(half.data(), memory + ea, 8);
  Lanes<To> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<To>(half[i]);
  put(top, r);
  return true;
}

template <class T>
bool load_splat(u64* top, u8* memory, u64 memory_size, u64 offset, u64) {
  u64 ea = 0;
  if (!address(top[0], offset, sizeof(T), memory_size, ea)) return false;
  T x;
  std::memcpy(&x, memory + ea, sizeof(T));
  Lanes<T> r;
  r.fill(x);
  put(top, r);
  return true;
}

template <class T>
bool load_zero(u64* top, u8* memory, u64 memory_size, u64 offset, u64) {
  u64 ea = 0;
  if (!address(top[0], offset, sizeof(T), memory_size, ea)) return false;
  Lanes<T> r{};
  std::memcpy(r.data(), memory + ea, sizeof(T));
  put(top, r);
  return true;
}

template <class T>
bool load_lane(u64* top, u8* memory, u64 memory_size, u64 offset, u64 lane) {
  u64 ea = 0;
  if (!address(top[0], offset, sizeof(T), memory_size, ea)) return false;
  Lanes<T> v = get<T>(top + 1);
  std::memcpy(&v[lane], memory + ea, sizeof(T));
  put(top, v);
  return true;
}

bool store(u64* top, u8* memory, u64 memory_size, u64 offset, u64) {
  u64 ea = 0;
  if (!address(top[0], offset, 16, memory_size, ea)) return false;
  std::memcpy(memory + ea, top + 1, 16);
  return true;
}

template <class T>
bool store_lane(u64* top, u8* memory, u64 memory_size, u64 offset, u64 lane) {
  u64 ea = 0;
  if (!address(top[0], offset, sizeof(T), memory_size, ea)) return false;
  const Lanes<T> v = get<T>(top + 1);
  std::memcpy(memory + ea, &v[lane], sizeof(T));
  return true;
}

using Table = std::array<Operation, kSubOpcodeCount>;

struct Builder {
  Table t{};

  constexpr void pure(std::uint32_t sub, std::uint8_t operands, std::uint8_t results, PureFn f,
                      std::uint8_t immediates = 0) {
    t[sub] = Operation{Kind::Pure, operands, results, immediates, f, nullptr};
  }
  constexpr void unary(std::uint32_t sub, PureFn f) { pure(sub, 2, 2, f); }
  constexpr void binary(std::uint32_t sub, PureFn f) { pure(sub, 4, 2, f); }
  constexpr void test(std::uint32_t sub, PureFn f) { pure(sub, 2, 1, f); }
  constexpr void mem(std::uint32_t sub, std::uint8_t operands, std::uint8_t results, MemoryFn f) {
    t[sub] = Operation{Kind::Memory, operands, results, 0, nullptr, f};
  }
  constexpr void load(std::uint32_t sub, MemoryFn f) { mem(sub, 1, 2, f); }
  // Consecutive codes from `first` of one shape, giving a v128.
  constexpr void series(std::uint32_t first, std::uint8_t operands,
                        std::initializer_list<PureFn> fs) {
    for (PureFn f : fs) pure(first++, operands, 2, f);
  }
  // i8x16, i16x8 and i32x4 comparisons: eq, ne, lt_s, lt_u, gt_s, gt_u, le_s, le_u, ge_s, ge_u.
  template <class S>
  constexpr void int_compares(std::uint32_t first) {
    using U = Bits<S>;
    series(first, 4,
           {compare<U, eq<U>>, compare<U, ne<U>>, compare<S, lt<S>>, compare<U, lt<U>>,
            compare<S, gt<S>>, compare<U, gt<U>>, compare<S, le<S>>, compare<U, le<U>>,
            compare<S, ge<S>>, compare<U, ge<U>>});
  }
  // f32x4 and f64x2 comparisons: eq, ne, lt, gt, le, ge.
  template <class F>
  constexpr void float_compares(std::uint32_t first) {
    series(first, 4,
           {compare<F, eq<F>>, compare<F, ne<F>>, compare<F, lt<F>>, compare<F, gt<F>>,
            compare<F, le<F>>, compare<F, ge<F>>});
  }
  // abs, neg, an unassigned code, sqrt, then add, sub, mul, div, min, max, pmin, pmax.
  template <class F>
  constexpr void float_arith(std::uint32_t first) {
    using U = Bits<F>;
    series(first, 2, {map1<U, U, fabs_bits<U>>, map1<U, U, fneg_bits<U>>});
    series(first + 3, 2, {map1<F, F, fsqrt<F>>});
    series(first + 4, 4,
           {map2<F, fadd<F>>, map2<F, fsub<F>>, map2<F, fmul<F>>, map2<F, fdiv<F>>,
            map2<F, numerics::wasm_min<F>>, map2<F, numerics::wasm_max<F>>, map2<F, pmin<F>>,
            map2<F, pmax<F>>});
  }
  // extend_low_s, extend_high_s, extend_low_u, extend_high_u.
  template <class S, class WideS>
  constexpr void extends(std::uint32_t first) {
    using U = Bits<S>;
    using WideU = Bits<WideS>;
    series(first, 2,
           {extend<S, WideS, 0>, extend<S, WideS, 1>, extend<U, WideU, 0>, extend<U, WideU, 1>});
  }
  // extmul_low_s, extmul_high_s, extmul_low_u, extmul_high_u.
  template <class S, class WideS>
  constexpr void extmuls(std::uint32_t first) {
    using U = Bits<S>;
    using WideU = Bits<WideS>;
    series(first, 4,
           {extmul<S, WideS, 0>, extmul<S, WideS, 1>, extmul<U, WideU, 0>, extmul<U, WideU, 1>});
  }
  // shl, shr_s, shr_u.
  template <class S>
  constexpr void shifts(std::uint32_t first) {
    using U = Bits<S>;
    series(first, 3, {shift<U, shl<U>>, shift<S, shr<S>>, shift<U, shr<U>>});
  }
  // abs and neg.
  template <class S>
  constexpr void abs_neg(std::uint32_t first) {
    series(first, 2, {map1<S, S, simd::abs<S>>, map1<S, S, neg<S>>});
  }
  // add, add_sat_s, add_sat_u, sub, sub_sat_s, sub_sat_u (i8x16 and i16x8).
  template <class S>
  constexpr void add_sub_sat(std::uint32_t first) {
    using U = Bits<S>;
    series(first, 4,
           {map2<U, add<U>>, map2<S, add_sat<S>>, map2<U, add_sat<U>>, map2<U, sub<U>>,
            map2<S, sub_sat<S>>, map2<U, sub_sat<U>>});
  }
  // min_s, min_u, max_s, max_u.
  template <class S>
  constexpr void min_max(std::uint32_t first) {
    using U = Bits<S>;
    series(first, 4, {map2<S, min<S>>, map2<U, min<U>>, map2<S, max<S>>, map2<U, max<U>>});
  }
};

constexpr Table build() {
  Builder b;

  b.load(0, simd::load);
  b.load(1, load_extend<i8, i16>);
  b.load(2, load_extend<u8, u16>);
  b.load(3, load_extend<i16, i32>);
  b.load(4, load_extend<u16, u32>);
  b.load(5, load_extend<i32, i64>);
  b.load(6, load_extend<u32, u64>);
  b.load(7, load_splat<u8>);
  b.load(8, load_splat<u16>);
  b.load(9, load_splat<u32>);
  b.load(10, load_splat<u64>);
  b.mem(11, 3, 0, simd::store);
  b.t[12] = Operation{Kind::Const, 0, 2, 2, v128_const, nullptr};
  b.pure(13, 4, 2, shuffle, 2);
  b.binary(14, swizzle);
  b.pure(15, 1, 2, splat<u8>);
  b.pure(16, 1, 2, splat<u16>);
  b.pure(17, 1, 2, splat<u32>);
  b.pure(18, 1, 2, splat<u64>);
  b.pure(19, 1, 2, splat<u32>);
  b.pure(20, 1, 2, splat<u64>);

  // extract_lane and replace_lane; f32 and f64 lanes move as their bits.
  b.pure(21, 2, 1, extract<i8>, 1);
  b.pure(22, 2, 1, extract<u8>, 1);
  b.pure(23, 3, 2, replace<u8>, 1);
  b.pure(24, 2, 1, extract<i16>, 1);
  b.pure(25, 2, 1, extract<u16>, 1);
  b.pure(26, 3, 2, replace<u16>, 1);
  b.pure(27, 2, 1, extract<u32>, 1);
  b.pure(28, 3, 2, replace<u32>, 1);
  b.pure(29, 2, 1, extract<u64>, 1);
  b.pure(30, 3, 2, replace<u64>, 1);
  b.pure(31, 2, 1, extract<u32>, 1);
  b.pure(32, 3, 2, replace<u32>, 1);
  b.pure(33, 2, 1, extract<u64>, 1);
  b.pure(34, 3, 2, replace<u64>, 1);

  b.int_compares<i8>(35);
  b.int_compares<i16>(45);
  b.int_compares<i32>(55);
  b.float_compares<float>(65);
  b.float_compares<double>(71);

  b.unary(77, v128_not);
  b.binary(78, v128_and);
  b.binary(79, v128_andnot);
  b.binary(80, v128_or);
  b.binary(81, v128_xor);
  b.pure(82, 6, 2, bitselect);
  b.test(83, any_true);

  b.mem(84, 3, 2, load_lane<u8>);
  b.mem(85, 3, 2, load_lane<u16>);
  b.mem(86, 3, 2, load_lane<u32>);
  b.mem(87, 3, 2, load_lane<u64>);
  b.mem(88, 3, 0, store_lane<u8>);
  b.mem(89, 3, 0, store_lane<u16>);
  b.mem(90, 3, 0, store_lane<u32>);
  b.mem(91, 3, 0, store_lane<u64>);
  b.load(92, load_zero<u32>);
  b.load(93, load_zero<u64>);
  b.unary(94, demote_zero);
  b.unary(95, promote_low);

  // i8x16.
  b.abs_neg<i8>(96);
  b.unary(98, map1<u8, u8, popcnt>);
  b.test(99, all_true<u8>);
  b.test(100, bitmask<i8>);
  b.binary(101, narrow<i16, i8>);
  b.binary(102, narrow<i16, u8>);
  b.shifts<i8>(107);
  b.add_sub_sat<i8>(110);
  b.min_max<i8>(118);
  b.binary(123, map2<u8, avgr<u8>>);

  // Float rounding, interleaved with the integer codes.
  b.unary(103, map1<float, float, fceil<float>>);
  b.unary(104, map1<float, float, ffloor<float>>);
  b.unary(105, map1<float, float, ftrunc<float>>);
  b.unary(106, map1<float, float, fnearest<float>>);
  b.unary(116, map1<double, double, fceil<double>>);
  b.unary(117, map1<double, double, ffloor<double>>);
  b.unary(122, map1<double, double, ftrunc<double>>);
  b.unary(148, map1<double, double, fnearest<double>>);

  b.unary(124, extadd_pairwise<i8, i16>);
  b.unary(125, extadd_pairwise<u8, u16>);
  b.unary(126, extadd_pairwise<i16, i32>);
  b.unary(127, extadd_pairwise<u16, u32>);

  // i16x8.
  b.abs_neg<i16>(128);
  b.binary(130, map2<i16, q15mulr_sat>);
  b.test(131, all_true<u16>);
  b.test(132, bitmask<i16>);
  b.binary(133, narrow<i32, i16>);
  b.binary(134, narrow<i32, u16>);
  b.extends<i8, i16>(135);
  b.shifts<i16>(139);
  b.add_sub_sat<i16>(142);
  b.binary(149, map2<u16, mul<u16>>);
  b.min_max<i16>(150);
  b.binary(155, map2<u16, avgr<u16>>);
  b.extmuls<i8, i16>(156);

  // i32x4.
  b.abs_neg<i32>(160);
  b.test(163, all_true<u32>);
  b.test(164, bitmask<i32>);
  b.extends<i16, i32>(167);
  b.shifts<i32>(171);
  b.binary(174, map2<u32, add<u32>>);
  b.binary(177, map2<u32, sub<u32>>);
  b.binary(181, map2<u32, mul<u32>>);
  b.min_max<i32>(182);
  b.binary(186, dot_i16x8);
  b.extmuls<i16, i32>(188);

  // i64x2.
  b.abs_neg<i64>(192);
  b.test(195, all_true<u64>);
  b.test(196, bitmask<i64>);
  b.extends<i32, i64>(199);
  b.shifts<i64>(203);
  b.binary(206, map2<u64, add<u64>>);
  b.binary(209, map2<u64, sub<u64>>);
  b.binary(213, map2<u64, mul<u64>>);
  b.series(214, 4,  // eq, ne, lt_s, gt_s, le_s, ge_s
           {compare<u64, eq<u64>>, compare<u64, ne<u64>>, compare<i64, lt<i64>>,
            compare<i64, gt<i64>>, compare<i64, le<i64>>, compare<i64, ge<i64>>});
  b.extmuls<i32, i64>(220);

  b.float_arith<float>(224);
  b.float_arith<double>(236);

  b.unary(248, map1<float, i32, numerics::saturate<i32, float>>);
  b.unary(249, map1<float, u32, numerics::saturate<u32, float>>);
  b.unary(250, map1<i32, float, convert<i32, float>>);
  b.unary(251, map1<u32, float, convert<u32, float>>);
  b.unary(252, trunc_sat_f64x2_zero<i32>);
  b.unary(253, trunc_sat_f64x2_zero<u32>);
  b.unary(254, convert_low<i32>);
  b.unary(255, convert_low<u32>);
  return b.t;
}

constexpr Table kTable = build();
constexpr Operation kUnassigned{};

}  // namespace

const Operation& operation(std::uint32_t sub_opcode) {
  return sub_opcode < kSubOpcodeCount ? kTable[sub_opcode] : kUnassigned;
}

}  // namespace kelvo_wasm::simd
