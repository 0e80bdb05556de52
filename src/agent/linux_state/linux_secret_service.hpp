#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "support/environment.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"

// The custody envelope as the secret of one item of the desktop Secret Service, reached over
// the user's own session bus. Every operation runs on a thread of its own with its own bus
// connection and session, within a time limit, and confirms each change by reading it back.
namespace kelvo_agent::linux_secret_service {

using kelvo_support::SecretBytes;
using kelvo_support::Uuid;
using linux_state::CustodyError;

inline constexpr std::string_view kItemLabel = "Kelvo Compute Agent device identity";
inline constexpr std::string_view kContentType = "application/json";

// The label and namespace attribute of the items an operation works on.
struct ItemName {
  std::string_view label = kItemLabel;
  std::string_view item_namespace = "device-identity";
};

// Where the bus is looked for and how long an operation may take.
struct BusSettings {
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  std::filesystem::path runtime_root = "/run/user";  // the bus is <root>/<euid>/bus
  std::chrono::milliseconds limit{5000};
  ItemName item;
};

enum class OperationKind : std::uint8_t { Read, Create, Replace, Delete };

// The caller keeps the secret alive and wipes it; `run` waits for the worker, so it may.
struct SecretOperation {
  OperationKind kind = OperationKind::Read;
  std::span<const std::uint8_t> secret;
};

// The three attributes that name the device identity item of a state reference.
std::map<std::string, std::string> attributes(std::string_view state_reference);
// The same three attributes for an item of another namespace.
std::map<std::string, std::string> attributes(std::string_view state_reference,
                                              std::string_view item_namespace);

// Prompts are never followed: any prompt is refused, and no prompt with no object is a doubt.
std::expected<void, CustodyError> require_no_prompt(std::string_view object_path,
                                                    std::string_view prompt_path);

// Runs one operation on its own thread and waits for it. The bytes are the item's secret for
// Read and empty otherwise.
std::expected<SecretBytes, CustodyError> run(const Uuid& reference,
                                             const SecretOperation& operation,
                                             const BusSettings& settings = {});

class SecretServiceStore final : public linux_state::DeviceSecretStore {
 public:
  SecretServiceStore() = default;
  explicit SecretServiceStore(BusSettings settings) : settings_(std::move(settings)) {}

  std::expected<void, CustodyError> create(const Uuid& reference,
                                           std::span<const std::uint8_t> secret) const override;
  std::expected<void, CustodyError> delete_item(const Uuid& reference) const override;
  std::expected<SecretBytes, CustodyError> read(const Uuid& reference) const override;
  std::expected<void, CustodyError> replace(const Uuid& reference,
                                            std::span<const std::uint8_t> secret) const override;
  std::string sought_at() const override;

 private:
  BusSettings settings_;
};

}  // namespace kelvo_agent::linux_secret_service
