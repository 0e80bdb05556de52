#pragma once

// Symmetric sealing under a 32-byte key (AES-256-GCM, a fresh random nonce per call) and the
// digest text of the system.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/secret.hpp"

namespace kelvo_agent_core::seal {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

enum class SealErrorKind : std::uint8_t {
  KeyGeneration,
  Cipher,
  Encrypt,
  Decrypt,
  Bound,
  Decode,
  Version,
};

struct SealError {
  SealErrorKind kind = SealErrorKind::Decrypt;
  // Names the bound or what failed to decode; static text, empty for the other kinds.
  std::string_view detail;

  std::string message() const;
  // The variant's name, with the detail in parentheses for Bound and Decode.
  std::string debug() const;
  friend bool operator==(const SealError&, const SealError&) = default;
};

// The one refusal of folder-sync metadata.
inline constexpr SealError kInvalidFolderMetadata{SealErrorKind::Decode, "invalid folder metadata"};

class SealKey {
 public:
  static std::expected<SealKey, SealError> generate();
  // Nothing when the bytes are not exactly 32.
  static std::expected<SealKey, SealError> from_bytes(std::span<const std::uint8_t> bytes);

  SealKey(const SealKey& other) : bytes_(other.bytes_.clone()) {}
  SealKey& operator=(const SealKey& other) {
    if (this != &other) bytes_ = other.bytes_.clone();
    return *this;
  }
  SealKey(SealKey&&) noexcept = default;
  SealKey& operator=(SealKey&&) noexcept = default;
  ~SealKey() = default;

  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  friend bool operator==(const SealKey& a, const SealKey& b);

 private:
  explicit SealKey(kelvo_support::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  kelvo_support::SecretBytes bytes_;
};

struct SealedBytes {
  std::vector<std::uint8_t> ciphertext;  // followed by the 16-byte tag
  std::array<std::uint8_t, kNonceSize> nonce{};
};

std::expected<SealedBytes, SealError> seal_bytes(const SealKey& key,
                                                 std::span<const std::uint8_t> additional_data,
                                                 std::span<const std::uint8_t> plaintext);

// Every cause of a failed open is the same Decrypt.
std::expected<kelvo_support::SecretBytes, SealError> open_bytes(
    const SealKey& key, std::span<const std::uint8_t> additional_data,
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext);

// "sha256:" and 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

}  // namespace kelvo_agent_core::seal
