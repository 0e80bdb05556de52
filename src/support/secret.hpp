#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_support {

// Secret bytes (keys, credentials). The buffer is wiped when the value is destroyed, assigned
// over or moved from. Copies are explicit, and nothing prints the value.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes over the buffer itself, so no unwiped copy is left with the caller.
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes) noexcept;
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  SecretBytes clone() const;

  std::span<const std::uint8_t> span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void wipe() noexcept;

  std::vector<std::uint8_t> bytes_;
};

// Secret text (tokens, join codes) with the same guarantees as SecretBytes. It is kept outside
// std::string because a short string lives inside the object, where a move would copy it.
class SecretText {
 public:
  SecretText() = default;
  // Copies the text in and wipes the caller's string.
  explicit SecretText(std::string&& text);
  static SecretText copy_of(std::string_view text);

  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() = default;

  SecretText clone() const;

  std::string_view view() const;
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  explicit SecretText(SecretBytes bytes) : bytes_(std::move(bytes)) {}

  SecretBytes bytes_;
};

}  // namespace kelvo_support
