#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/base/daemon_emit.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_request.hpp"
#include "agent/host/contribution.hpp"
#include "support/unique_fd.hpp"

// The owner's policy through the control door: its rendering with a revision, and guarded
// writes that replace the file whole.
namespace kelvo_agent::control {

// The revision of a policy file that does not exist.
inline constexpr std::string_view kMissingPolicyRevision = "missing";

// Every field as written (null when absent) and as effective, and "revision": the lowercase
// hexadecimal SHA-256 of the compact, key-sorted view without it.
boost::json::object policy_json(const contribution::ContributionPolicy& policy);

enum class PolicyDocumentFault {
  InboundRail,
  LockNotCanonical,
  LockNotPrivate,
  Busy,
  IdentityRequired,
  IdentityChanged,
  RevisionRequired,
  RevisionConflict,
  ParentUnavailable,
  ChangedDuringReadback,
  UnknownDoor,
  DoorNeedsHome,
  // Failures of other layers, passed on with their own text in `detail`.
  Policy,
  File,
  System,
};

struct PolicyDocumentError {
  PolicyDocumentFault fault;
  std::string detail;

  std::string message() const;
};

template <class T>
using PolicyDocumentResult = std::expected<T, PolicyDocumentError>;

// The held advisory lock on the policy's lock file; released when dropped.
class PolicyFileLock {
 public:
  explicit PolicyFileLock(kelvo_support::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  kelvo_support::UniqueFd fd_;
};

// The policy path with its extension replaced by "policy-lock".
std::filesystem::path policy_lock_path(const std::filesystem::path& policy_path);

// Opens (creating) the private lock file and tries its exclusive lock once: Busy while another
// holder has it.
PolicyDocumentResult<PolicyFileLock> try_policy_file_lock(const std::filesystem::path& policy_path);

// A policy transaction's turn: this daemon's gate, then the lock file; both given back when it
// is dropped.
class PolicyTurn {
 public:
  PolicyTurn(PolicyGate& gate, PolicyFileLock lock) : gate_(&gate), lock_(std::move(lock)) {}
  PolicyTurn(PolicyTurn&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)), lock_(std::move(other.lock_)) {}
  PolicyTurn& operator=(PolicyTurn&&) = delete;
  PolicyTurn(const PolicyTurn&) = delete;
  PolicyTurn& operator=(const PolicyTurn&) = delete;
  ~PolicyTurn() {
    if (gate_ != nullptr) gate_->leave();
  }

 private:
  PolicyGate* gate_;
  PolicyFileLock lock_;
};

// When a policy transaction stops waiting: for this daemon's gate, `patience` after it was
// asked for; for the lock file, `patience` after the first try.
inline constexpr std::chrono::milliseconds kPolicyPatience{1000};

// Takes the gate, then the lock file, retrying it every 10 ms; blocking, so it runs on the policy
// pool. Either wait past its patience is "policy transaction busy".
PolicyDocumentResult<PolicyTurn> take_policy_turn(
    const std::filesystem::path& policy_path, PolicyGate& gate,
    std::chrono::milliseconds patience = kPolicyPatience,
    std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());

// The revision of the file as it is now, parsed for `membership`; "missing" when there is none.
PolicyDocumentResult<std::string> current_policy_revision(const std::filesystem::path& policy_path,
                                                          Membership membership);

// Validates `document` for `membership`, writes it as indented JSON through the private-file
// writer and reads it back. Nothing is touched when the document does not validate. A new file
// whose directory could not be synced is written; `emit` hears of it.
PolicyDocumentResult<contribution::ContributionPolicy> persist_policy_document(
    const std::filesystem::path& policy_path, const boost::json::value& document,
    Membership membership, const Emit& emit = {});

// Replaces the whole policy with the body's, when the body names this node and the revision
// on disk. Blocking.
PolicyDocumentResult<contribution::ContributionPolicy> write_policy_atomically(
    const std::filesystem::path& policy_path, const PolicyWriteBody& body, ControlState& state,
    std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());

// Turns off the settings behind one machine door, keeping every other member of the file.
// Blocking.
PolicyDocumentResult<contribution::ContributionPolicy> disable_policy_door(
    const std::filesystem::path& policy_path, const std::string& door, Membership membership,
    PolicyGate& transaction,
    std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());

// The three policy verbs.
boost::json::object policy_read(ControlState& state, const std::filesystem::path& policy_path);
BlockingAnswer policy_write(const ControlRequest& request, ControlState& state,
                            const std::filesystem::path& policy_path);
BlockingAnswer policy_disable_door(const ControlRequest& request, ControlState& state,
                                   const std::filesystem::path& policy_path);

// The policy verbs, registered with the control router.
struct VerbRow;
std::vector<VerbRow> policy_verb_rows();

}  // namespace kelvo_agent::control
