#pragma once

// What a test of the provider call path needs beside the fake hub: a key store in memory, the
// fake provider's test CA as DER roots, and a hub client with a device credential.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/collections/provider_keys.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/base64.hpp"
#include "support/hub_access.hpp"

namespace kelvo_test {

// Holds one key for every connection; stores and deletes succeed without keeping anything.
class MemoryKeyStore final : public kelvo_agent::provider_keys::ProviderKeyStore {
 public:
  explicit MemoryKeyStore(std::string key) : key_(std::move(key)) {}

  std::expected<kelvo_agent_core::protocol::ProviderStoreKind,
                kelvo_agent::provider_keys::KeyCustodyError>
  kind() const override {
    return kelvo_agent_core::protocol::ProviderStoreKind::MacosKeychain;
  }
  std::expected<void, kelvo_agent::provider_keys::KeyCustodyError> create(
      kelvo_agent::provider_keys::KeyItem, const kelvo_support::Uuid&,
      const kelvo_agent::provider_keys::ProviderKey&) override {
    return {};
  }
  std::expected<kelvo_agent::provider_keys::ProviderKey,
                kelvo_agent::provider_keys::KeyCustodyError>
  load(kelvo_agent::provider_keys::KeyItem, const kelvo_support::Uuid&) override {
    return kelvo_agent::provider_keys::ProviderKey::copy_of(key_);
  }
  std::expected<void, kelvo_agent::provider_keys::KeyCustodyError> erase(
      kelvo_agent::provider_keys::KeyItem, const kelvo_support::Uuid&) override {
    return {};
  }

 private:
  std::string key_;
};

// The certificates of a PEM bundle, each as DER.
inline std::vector<std::vector<std::uint8_t>> der_roots(const std::string& pem) {
  std::vector<std::vector<std::uint8_t>> roots;
  std::size_t at = 0;
  while ((at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
    const auto start = pem.find('\n', at) + 1;
    const auto end = pem.find("-----END CERTIFICATE-----", start);
    std::string body;
    for (char c : pem.substr(start, end - start)) {
      if (c != '\n' && c != '\r') body.push_back(c);
    }
    roots.push_back(*kelvo_support::base64::decode_standard(body));
    at = end;
  }
  return roots;
}

// A hub client of the hub at `base_url`, trusting only `ca_pem`, with a well-formed device
// credential and no proxy.
inline std::shared_ptr<kelvo_agent::control::HubAccessCell> test_hub_access(
    const std::string& base_url, const std::string& ca_pem) {
  kelvo_agent_core::client::ClientOptions options;
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto client =
      kelvo_agent_core::client::AgentClient::new_with_ca_bundle(base_url, false, ca_pem, options);
  if (!client) throw std::runtime_error("the test hub client cannot be built");
  namespace checksum = kelvo_agent_core::protocol::credential_checksum;
  const std::string body =
      std::string(checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return hub_access(std::move(*client), body + "." + checksum::checksum_of(body));
}

}  // namespace kelvo_test
