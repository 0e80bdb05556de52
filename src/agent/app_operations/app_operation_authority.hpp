#pragma once

// Whether an app token may act: the app registry mints and revokes tokens, the journal records
// the tokens that own operations and the revocations that must reach them. Revocation is
// journal first.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/app_operations/app_operations_owner.hpp"

namespace kelvo_agent::app_operation_authority {

using app_operations::AppOperations;
using app_operations::CancelWork;
using app_operations::JournalError;
using kelvo_support::Uuid;

struct RegistryActive {
  std::vector<std::string> scopes;
};
struct RegistryRevoked {};
struct RegistryAbsent {};
struct RegistryUnavailable {};
using RegistryTokenState =
    std::variant<RegistryActive, RegistryRevoked, RegistryAbsent, RegistryUnavailable>;

// Both lists ascending by identifier bytes.
struct RegistrySnapshot {
  std::vector<Uuid> live;
  std::vector<Uuid> asked;
};

// What the authority uses of the app registry.
class AppRegistry {
 public:
  virtual ~AppRegistry() = default;
  virtual RegistryTokenState token_state(const Uuid& token_id) = 0;
  // None when the registry cannot be read.
  virtual std::optional<RegistrySnapshot> token_snapshot() = 0;
  // The app name of the revoked row, or the registry's refusal code.
  virtual std::expected<std::string, std::string> revoke(const Uuid& token_id) = 0;
};

struct RevocationReceipt {
  std::vector<CancelWork> cancel_work;
  std::optional<std::string> app_name;
};

class AppOperationAuthority {
 public:
  // Never fails: a journal that does not open is kept closed with its code.
  static std::unique_ptr<AppOperationAuthority> load(
      const Uuid& node_id,
      std::shared_ptr<app_operation_persistence::OperationPersistence> persistence,
      std::shared_ptr<const app_operations::PreparedRequestRules> rules, AppRegistry& registry);

  std::expected<void, std::string> synchronize_registry(AppRegistry& registry);
  std::expected<void, std::string> authorize(AppRegistry& registry, const Uuid& token_id,
                                             std::optional<std::string_view> scope);
  std::expected<RevocationReceipt, std::string> revoke(AppRegistry& registry, const Uuid& token_id,
                                                       std::uint64_t now_ms);

  // The open journal, or the code it was closed with.
  std::expected<std::shared_ptr<AppOperations>, JournalError> operations() const;
  // The journal's token records are in step with the registry: the first synchronisation
  // succeeded and none failed since. One that waits behind another writer changes nothing, so a
  // pass that ends busy leaves this as it was.
  bool synchronized() const { return sync_.load() == Sync::InStep; }
  // Why the journal is closed: it did not open, or it closed while open (a write the store refused
  // or left in doubt). Names its file; none while it is open.
  std::optional<app_operations::JournalClosing> closing() const;
  std::optional<std::string> closed_cause() const;

 private:
  AppOperationAuthority(
      std::shared_ptr<app_operation_persistence::OperationPersistence> persistence,
      std::expected<std::shared_ptr<AppOperations>, JournalError> operations,
      std::optional<std::string> closed_cause)
      : persistence_(std::move(persistence)),
        operations_(std::move(operations)),
        closed_cause_(std::move(closed_cause)) {}

  std::shared_ptr<app_operation_persistence::OperationPersistence> persistence_;
  std::expected<std::shared_ptr<AppOperations>, JournalError> operations_;
  std::optional<std::string> closed_cause_;
  // Due: no pass has succeeded or failed yet (or the only ones ended busy), so an app is told to
  // ask again soon; Failed: the last pass failed, and every app is refused until one succeeds.
  enum class Sync : std::uint8_t { Due, InStep, Failed };
  std::atomic<Sync> sync_{Sync::Due};
};

// Whether the registry no longer holds the token as usable; a registry that cannot be read
// answers "app_revocation_pending".
std::expected<bool, std::string> registry_confirms_dead(AppRegistry& registry,
                                                        const Uuid& token_id);

}  // namespace kelvo_agent::app_operation_authority
