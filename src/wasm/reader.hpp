#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "wasm/errors.hpp"

namespace kelvo_wasm {

// A cursor over a bounded window of the module's bytes. The first failure sticks; every read
// after it fails too, so callers may check once after a group of reads.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end,
         DecodeError end_error = DecodeError::UnexpectedEnd)
      : base_(bytes.data()), cur_(base_ + begin), end_(base_ + end), end_error_(end_error) {}

  std::size_t pos() const { return static_cast<std::size_t>(cur_ - base_); }
  std::size_t end() const { return static_cast<std::size_t>(end_ - base_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }
  bool at_end() const { return cur_ == end_; }
  bool failed() const { return failed_; }
  DecodeFailure failure() const { return {error_, error_offset_}; }

  bool fail(DecodeError error) { return fail(error, pos()); }
  bool fail(DecodeError error, std::size_t offset) {
    if (!failed_) {
      failed_ = true;
      error_ = error;
      error_offset_ = offset;
    }
    cur_ = end_;
    return false;
  }

  bool byte(std::uint8_t& out) {
    if (cur_ == end_) return fail(end_error_);
    out = *cur_++;
    return true;
  }

  bool peek(std::uint8_t& out) const {
    if (cur_ == end_) return false;
    out = *cur_;
    return true;
  }

  bool skip(std::size_t count) {
    if (count > remaining()) return fail(end_error_);
    cur_ += count;
    return true;
  }

  // `count` raw bytes, little-endian, into a 64-bit value (count <= 8).
  bool fixed(std::size_t count, std::uint64_t& out) {
    if (count > remaining()) return fail(end_error_);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{cur_[i]} << (8 * i);
    cur_ += count;
    out = value;
    return true;
  }

  bool u32(std::uint32_t& out) {
    if (cur_ != end_ && *cur_ < 0x80) {
      out = *cur_++;
      return true;
    }
    return u32_slow(out);
  }

  bool s32(std::int32_t& out) {
    std::int64_t wide = 0;
    if (!signed_leb(5, 32, wide)) return false;
    out = static_cast<std::int32_t>(wide);
    return true;
  }

  // Block types: a signed 33-bit value so that every u32 type index fits.
  bool s33(std::int64_t& out) { return signed_leb(5, 33, out); }

  bool s64(std::int64_t& out) { return signed_leb(10, 64, out); }

  // A vector's element count, refused before anyone reserves when the remaining bytes cannot
  // hold that many elements of at least `min_element_size` bytes.
  bool count(std::uint32_t& out, std::size_t min_element_size = 1) {
    const std::size_t at = pos();
    if (!u32(out)) return false;
    if (static_cast<std::uint64_t>(out) * min_element_size > remaining()) {
      return fail(DecodeError::LengthOutOfBounds, at);
    }
    return true;
  }

 private:
  bool u32_slow(std::uint32_t& out) {
    const std::size_t at = pos();
    std::uint32_t result = 0;
    for (unsigned i = 0; i < 5; ++i) {
      if (cur_ == end_) return fail(end_error_);
      const std::uint8_t b = *cur_++;
      if (i == 4) {
        if (b & 0x80) return fail(DecodeError::IntegerRepresentationTooLong, at);
        if (b & 0x70) return fail(DecodeError::IntegerTooLarge, at);
      }
      result |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    out = result;
    return true;
  }

  // Reads at most `max_bytes`; the bits of the last byte above `bits` must copy the sign bit.
  bool signed_leb(unsigned max_bytes, unsigned bits, std::int64_t& out) {
    const std::size_t at = pos();
    std::uint64_t result = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (cur_ == end_) return fail(end_error_);
      b = *cur_++;
      if (i == max_bytes - 1) {
        if (b & 0x80) return fail(DecodeError::IntegerRepresentationTooLong, at);
        // Bits of this byte at or above the sign bit's position must all be equal.
        const unsigned sign_pos = bits - 1 - shift;  // 0..6
        const std::uint8_t high = static_cast<std::uint8_t>((0x7F >> sign_pos) << sign_pos);
        const std::uint8_t upper = b & high;
        if (upper != 0 && upper != high) return fail(DecodeError::IntegerTooLarge, at);
      }
      result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    if (shift < 64 && (b & 0x40)) result |= ~std::uint64_t{0} << shift;
    out = static_cast<std::int64_t>(result);
    return true;
  }

  const std::uint8_t* base_;
  const std::uint8_t* cur_;
  const std::uint8_t* end_;
  DecodeError end_error_;
  bool failed_ = false;
  DecodeError error_ = DecodeError::UnexpectedEnd;
  std::size_t error_offset_ = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> text);

}  // namespace kelvo_wasm
