#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/linux_state/credential_lifecycle.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "support/environment.hpp"
#include "support/secret.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

// Device custody: the only road by which the identity and its alternate credential are read or
// changed on Linux.
namespace kelvo_agent::linux_state {

using credential_lifecycle::AlternateCredential;
using identity::DecommissionMarker;
using identity::IdentityRecord;
using kelvo_support::SecretBytes;
using kelvo_support::Timestamp;
using kelvo_support::Uuid;

// The desktop secret store as custody uses it: one item per state reference, every call
// blocking until it is done and every change confirmed before success.
class DeviceSecretStore {
 public:
  virtual ~DeviceSecretStore() = default;
  virtual std::expected<void, CustodyError> create(const Uuid& reference,
                                                   std::span<const std::uint8_t> secret) const = 0;
  virtual std::expected<void, CustodyError> delete_item(const Uuid& reference) const = 0;
  virtual std::expected<SecretBytes, CustodyError> read(const Uuid& reference) const = 0;
  virtual std::expected<void, CustodyError> replace(const Uuid& reference,
                                                    std::span<const std::uint8_t> secret) const = 0;
  // Where the store is looked for, to tell when it cannot be reached; empty when that says
  // nothing.
  virtual std::string sought_at() const { return {}; }
};

// Points a test can stop a migration at; production never stops.
enum class MigrationStep : std::uint8_t {
  BackupWritten,
  MarkerWritten,
  ItemCreated,
  StateWritten,
  AlternateRemoved,
};

// What custody reads from outside: the environment, the secret store and the clock.
struct CustodyContext {
  kelvo_support::environment::EnvLookup environment;
  const DeviceSecretStore* secrets = nullptr;
  std::function<Timestamp()> now;
  std::function<void(MigrationStep)> migration_checkpoint;

  static CustodyContext production();
};

enum class Backend : std::uint8_t;

// The backend that "KELVO_LINUX_DEVICE_CUSTODY" or the desktop session chooses.
std::expected<Backend, CustodyError> choose_backend(const CustodyContext& context);

std::expected<IdentityRecord, CustodyError> load(
    const std::filesystem::path& state_path,
    const CustodyContext& context = CustodyContext::production());
std::expected<void, CustodyError> store(
    const std::filesystem::path& state_path, const IdentityRecord& identity,
    const CustodyContext& context = CustodyContext::production());
std::expected<void, CustodyError> replace(
    const std::filesystem::path& state_path, const IdentityRecord& identity,
    std::optional<std::string_view> expected_credential,
    const CustodyContext& context = CustodyContext::production());
std::expected<IdentityRecord, CustodyError> swap(
    const std::filesystem::path& state_path, const AlternateCredential& expected,
    const CustodyContext& context = CustodyContext::production());
std::expected<std::optional<AlternateCredential>, CustodyError> load_alternate(
    const std::filesystem::path& state_path,
    const CustodyContext& context = CustodyContext::production());
std::expected<bool, CustodyError> set_alternate_with(
    const std::filesystem::path& state_path, const std::optional<AlternateCredential>& alternate,
    const CustodyContext& context = CustodyContext::production());
std::expected<SecretBytes, CustodyError> read_state_bytes(
    const std::filesystem::path& state_path,
    const CustodyContext& context = CustodyContext::production());

struct PreparedDecommission {
  DecommissionMarker marker;
  bool item_absent = false;
};

struct ExpectedScope {
  Uuid organization_id;
  Uuid pool_id;
};

std::expected<PreparedDecommission, CustodyError> prepare_decommission(
    const std::filesystem::path& state_path, const Uuid& node_id,
    const std::optional<ExpectedScope>& expected,
    const CustodyContext& context = CustodyContext::production());
std::expected<void, CustodyError> finish_decommission(
    const std::filesystem::path& state_path, const PreparedDecommission& prepared,
    const CustodyContext& context = CustodyContext::production());

std::expected<void, CustodyError> create_service_receipt(const std::filesystem::path& receipt_path,
                                                         std::span<const std::uint8_t> bytes);

// The label of a state file that cannot be read.
inline constexpr std::string_view kCustodyUnreadable = "linux-custody-unreadable";

// Names the form of the state file for the status report; never fails.
std::string custody_label(const std::optional<std::filesystem::path>& state_path,
                          const CustodyContext& context = CustodyContext::production());

// The `linux-custody` command's failure: the usage text or a custody error's message, with the
// commands that finish or undo a move the failure left part way.
struct CommandError {
  std::optional<CustodyError> custody;  // none for the usage message
  std::string reconciliation;
  std::string detail;  // what more the error's message needs, such as where a store was sought
  std::string message() const;
};

// What finishes or undoes the move recorded by the migration marker beside `state_path`, in
// commands to run; empty when there is no marker.
std::string reconciliation(const std::filesystem::path& state_path);

// The error's message, and for a marker in the way, what to run to get past it.
std::string refusal(CustodyError error, const std::filesystem::path& state_path);

inline constexpr std::string_view kCustodyUsage =
    "usage: lumaveste-agent linux-custody <migrate|rollback> <absolute-state-path> "
    "<private-recovery-directory>; recovery retains credentials";

// `linux-custody migrate|rollback <state path> <recovery directory>`; on success the output
// line has been written to `out`.
std::expected<void, CommandError> command(
    const std::vector<std::string>& words, const std::function<void(std::string_view)>& out,
    const CustodyContext& context = CustodyContext::production());

}  // namespace kelvo_agent::linux_state
