#include "support/secret.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace kelvo_support {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

SecretBytes::SecretBytes(std::vector<std::uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return SecretBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // The buffer normally moves with the vector; wiping covers any bytes that stayed behind.
  other.wipe();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes SecretBytes::clone() const { return copy_of(bytes_); }

void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

SecretText::SecretText(std::string&& text) : bytes_(SecretBytes::copy_of(as_bytes(text))) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecretText SecretText::copy_of(std::string_view text) {
  return SecretText(SecretBytes::copy_of(as_bytes(text)));
}

SecretText SecretText::clone() const { return SecretText(bytes_.clone()); }

std::string_view SecretText::view() const {
  const auto bytes = bytes_.span();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kelvo_support
