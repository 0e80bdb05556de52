#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/state_hold.hpp"
#include "support/environment.hpp"
#include "support/uuid.hpp"

// Removing the node's local state.
namespace kelvo_agent::decommission {

using identity::DecommissionMarker;
using kelvo_support::Uuid;

enum class DecommissionErrorKind : std::uint8_t {
  NotAllowed,
  PathsNotDistinct,
  NodeConfirmationNotUuid,
  RevokedConfirmationNotUuid,
  ConfirmationsDiffer,
  MarkerOtherNode,
  UnsupportedMarkerVersion,
  PendingJournal,
  JournalOtherNode,
  StateParentAbsent,
  // The kinds below carry the text of the failure they pass on.
  StateRead,
  MarkerUnreadable,
  Journal,
  Custody,
  Retirement,
};

// The fixed sentence of a refusal; empty for the kinds that pass another text on.
std::string_view message(DecommissionErrorKind kind);

struct DecommissionError {
  DecommissionErrorKind kind;
  std::string text;
};

template <class T>
using Result = std::expected<T, DecommissionError>;

struct DecommissionFacts {
  Uuid node;
  bool pending_work_discarded = false;
};

// The two custody moves, given to the removal so the command, `leave` and the Home leave can
// each bring their own.
using PrepareStep = std::function<Result<DecommissionMarker>(
    const std::filesystem::path& state_path, const Uuid& node)>;
using FinishStep = std::function<Result<void>(const std::filesystem::path& state_path,
                                              const DecommissionMarker& marker)>;
// Told the number of each step once it is done; lets a test cut the run there.
using StepCheckpoint = std::function<void(int step)>;

struct CustodySteps {
  PrepareStep prepare;
  FinishStep finish;
};

// Custody's prepare and finish. When the Secret Service item was already gone, the prepare step
// says so on `events` as a daemon event line.
CustodySteps custody_steps(std::ostream& events, const linux_state::CustodyContext& context =
                                                     linux_state::CustodyContext::production());

// The marker at the state path, none when the state file holds anything else.
Result<std::optional<DecommissionMarker>> try_load_decommission_marker(
    const std::filesystem::path& state_path,
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

Result<void> validate_decommission_marker(std::string_view schema_version);

// The removal's hold on the state at `state_path`, or the sentence that tells the owner why it
// cannot be had: a running daemon (or another removal) holds the state, or its directory is
// unusable. Nothing has changed when it fails.
std::expected<linux_state::StateHold, std::string> hold_for_removal(
    const std::filesystem::path& state_path);

// Checks everything first, then marker, retirements, and custody last; a run cut anywhere after
// the marker is resumed by the next run for the same node. The state is the hold's: no daemon
// runs on it while the removal works.
Result<DecommissionFacts> decommission_local_state_at(
    const linux_state::StateHold& removal, const std::filesystem::path& journal_path,
    bool allow_local_decommission, bool allow_pending_work_discard,
    std::string_view node_confirmation, std::string_view revoked_node_confirmation,
    const PrepareStep& prepare, const FinishStep& finish, const StepCheckpoint& checkpoint = {},
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

// Only the checks of `decommission_local_state_at`, changing nothing: whether the removal would
// start, for a caller that must know before it acts elsewhere first (`leave`, before the hub).
Result<void> check_local_state(
    const linux_state::StateHold& removal, const std::filesystem::path& journal_path,
    bool allow_local_decommission, bool allow_pending_work_discard,
    std::string_view node_confirmation, std::string_view revoked_node_confirmation,
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

// `decommission-local-state`: inputs from the environment, the record on `out`. Fails with the
// text to show.
std::expected<void, std::string> decommission_local_state(
    std::ostream& out,
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment(),
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

// Removes an identity a join has just stored and the hub has withdrawn: marker first, then the
// custody, both bound to the enrolment's scope.
std::expected<void, linux_state::CustodyError> retire_rejected_join_identity(
    const std::filesystem::path& state_path, const kelvo_support::Uuid& organization_id,
    const kelvo_support::Uuid& pool_id, const kelvo_support::Uuid& node_id,
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

}  // namespace kelvo_agent::decommission
