#include "support/wipe.hpp"

#include <openssl/crypto.h>

namespace kelvo_support {

void wipe_bytes(std::vector<std::uint8_t>& bytes) noexcept {
  if (bytes.capacity() != 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

void wipe_string(std::string& text) noexcept {
  if (text.capacity() != 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace kelvo_support
