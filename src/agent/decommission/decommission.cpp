#include "agent/decommission/decommission.hpp"

#include <boost/json/object.hpp>
#include <csignal>
#include <ostream>

#include "agent/agents/telegram_bridge.hpp"
#include "agent/app_operations/app_operation_persistence.hpp"
#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/base/daemon_receipt.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/linux_state/credential_lifecycle.hpp"
#include "agent/seal/seal_keyring.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::decommission {
namespace {

namespace fs = std::filesystem;
using Kind = DecommissionErrorKind;

std::unexpected<DecommissionError> refuse(Kind kind) {
  return std::unexpected(DecommissionError{kind, std::string(message(kind))});
}

std::unexpected<DecommissionError> pass_on(Kind kind, std::string text) {
  return std::unexpected(DecommissionError{kind, std::move(text)});
}

std::unexpected<DecommissionError> custody_failure(linux_state::CustodyError error) {
  return pass_on(Kind::Custody, std::string(linux_state::message(error)));
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Refuses while the daemon holds the journal; a crash mid-way is finished by the next run.
Result<void> retire_app_operations(const fs::path& directory, const Uuid& node) {
  auto forgotten = app_operation_persistence::forget(directory, node);
  if (!forgotten) return pass_on(Kind::Retirement, std::string(forgotten.error()));
  return {};
}
Result<void> forget_bridge_token(const fs::path& directory) {
  auto forgotten = telegram_bridge::forget(directory);
  if (!forgotten) return pass_on(Kind::Retirement, forgotten.error().message());
  return {};
}

// The pool key is a secret: a failure keeps the marker so the next run tries again.
Result<void> forget_pool_keyring(const fs::path& directory) {
  auto forgotten = seal_keyring::forget(directory);
  if (!forgotten) return pass_on(Kind::Retirement, std::move(forgotten.error().message));
  return {};
}
bool bridge_registry_readable(const fs::path& directory) {
  return telegram_bridge::read_registry(directory).has_value();
}

bool attestation_custody_present(const fs::path& directory) {
  auto pointer = attestation_lifecycle::read_pointer(directory);
  return pointer && pointer->has_value();
}

// A private key left behind would outlive the node it speaks for, so unlike the other
// retirements a failure here stops the run while the marker can still resume it.
Result<void> remove_attestation_custody(const fs::path& directory) {
  auto removed = attestation_lifecycle::remove_custody(directory);
  if (!removed) return pass_on(Kind::Retirement, removed.error().text);
  return {};
}

void checkpoint_at(const StepCheckpoint& checkpoint, int step) {
  if (checkpoint) checkpoint(step);
}

// What the journal at the path says before anything is removed.
struct JournalFinding {
  bool pending = false;
  // Unreadable, and given up: the identity is already on its way out and the owner allowed
  // pending work to go.
  bool unreadable = false;
};

Result<JournalFinding> inspect_journal(const fs::path& journal_path, bool marker_exists,
                                       bool allow_discard, const Uuid& node) {
  auto loaded = journal::load(journal_path);
  if (!loaded) {
    if (!marker_exists || !allow_discard) {
      return pass_on(Kind::Journal, loaded.error().message());
    }
    return JournalFinding{false, true};
  }
  if (!*loaded) return JournalFinding{};
  if (!allow_discard) return refuse(Kind::PendingJournal);
  if ((*loaded)->node_id != node) return refuse(Kind::JournalOtherNode);
  return JournalFinding{true, false};
}

Result<Uuid> confirmed_node(std::string_view node_confirmation,
                            std::string_view revoked_node_confirmation) {
  const auto node = Uuid::parse(node_confirmation);
  if (!node) return refuse(Kind::NodeConfirmationNotUuid);
  const auto revoked = Uuid::parse(revoked_node_confirmation);
  if (!revoked) return refuse(Kind::RevokedConfirmationNotUuid);
  if (*node != *revoked) return refuse(Kind::ConfirmationsDiffer);
  return *node;
}

}  // namespace

std::string_view message(DecommissionErrorKind kind) {
  switch (kind) {
    case Kind::NotAllowed:
      return "local decommission requires KELVO_ALLOW_LOCAL_DECOMMISSION=1";
    case Kind::PathsNotDistinct:
      return "decommission paths must be distinct absolute paths";
    case Kind::NodeConfirmationNotUuid:
      return "decommission node confirmation must be a UUID";
    case Kind::RevokedConfirmationNotUuid:
      return "revoked-node confirmation must be a UUID";
    case Kind::ConfirmationsDiffer:
      return "local and server-revocation node confirmations differ";
    case Kind::MarkerOtherNode:
      return "decommission marker does not match the confirmed node";
    case Kind::UnsupportedMarkerVersion:
      return "unsupported decommission marker version";
    case Kind::PendingJournal:
      return "refusing local decommission while a work journal is pending";
    case Kind::JournalOtherNode:
      return "pending work journal belongs to another node";
    case Kind::StateParentAbsent:
      return "identity state parent is absent";
    case Kind::StateRead:
    case Kind::MarkerUnreadable:
    case Kind::Journal:
    case Kind::Custody:
    case Kind::Retirement:
      break;
  }
  return {};
}

CustodySteps custody_steps(std::ostream& events, const linux_state::CustodyContext& context) {
  CustodySteps steps;
  steps.prepare = [&events, context](const fs::path& state_path,
                                     const Uuid& node) -> Result<DecommissionMarker> {
    auto prepared = linux_state::prepare_decommission(state_path, node, std::nullopt, context);
    if (!prepared) return custody_failure(prepared.error());
    if (prepared->item_absent) {
      const auto& reference = prepared->marker.state_reference;
      boost::json::object fields{
          {"node", node.to_string()},
          {"stateReference",
           reference ? boost::json::value(reference->to_string()) : boost::json::value(nullptr)},
          {"basis", "authenticated-selected-secret-service-lookup"},
          {"credentialPrinted", false}};
      kelvo_agent::daemon_receipt("linux-custody-absence-confirmed", fields, events);
    }
    return std::move(prepared->marker);
  };
  steps.finish = [context](const fs::path& state_path,
                           const DecommissionMarker& marker) -> Result<void> {
    const linux_state::PreparedDecommission prepared{marker, false};
    if (auto done = linux_state::finish_decommission(state_path, prepared, context); !done) {
      return custody_failure(done.error());
    }
    return {};
  };
  return steps;
}

Result<std::optional<DecommissionMarker>> try_load_decommission_marker(
    const fs::path& state_path, const linux_state::CustodyContext& context) {
  auto bytes = identity::read_identity_state_bytes(state_path, context);
  if (!bytes) return pass_on(Kind::StateRead, bytes.error().message());
  const std::string_view text = text_of(bytes->span());
  auto probe = identity::read_state_version(text);
  if (!probe || probe->schema_version != identity::kDecommissionMarkerTag) {
    return std::optional<DecommissionMarker>{};
  }
  auto marker = identity::read_decommission_marker(text);
  if (!marker) return pass_on(Kind::MarkerUnreadable, marker.error().to_string());
  if (auto valid = validate_decommission_marker(marker->schema_version); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::optional<DecommissionMarker>(std::move(*marker));
}

Result<void> validate_decommission_marker(std::string_view schema_version) {
  if (schema_version != identity::kDecommissionMarkerTag) {
    return refuse(Kind::UnsupportedMarkerVersion);
  }
  return {};
}

namespace {

// Everything a removal checks before it changes anything.
struct Checked {
  Uuid node;
  std::optional<DecommissionMarker> existing;
  JournalFinding journal;
};

Result<Checked> check_all(const fs::path& state_path, const fs::path& journal_path,
                          bool allow_local_decommission, bool allow_pending_work_discard,
                          std::string_view node_confirmation,
                          std::string_view revoked_node_confirmation,
                          const linux_state::CustodyContext& context) {
  if (!allow_local_decommission) return refuse(Kind::NotAllowed);
  if (!state_path.is_absolute() || !journal_path.is_absolute() || state_path == journal_path) {
    return refuse(Kind::PathsNotDistinct);
  }
  auto node = confirmed_node(node_confirmation, revoked_node_confirmation);
  if (!node) return std::unexpected(std::move(node.error()));

  auto existing = try_load_decommission_marker(state_path, context);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing && (*existing)->node_id != *node) return refuse(Kind::MarkerOtherNode);

  auto journal =
      inspect_journal(journal_path, existing->has_value(), allow_pending_work_discard, *node);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return Checked{*node, std::move(*existing), *journal};
}

}  // namespace

std::expected<linux_state::StateHold, std::string> hold_for_removal(const fs::path& state_path) {
  auto held = linux_state::StateHold::for_removal(state_path);
  if (held) return std::move(*held);
  if (held.error().held_elsewhere) {
    return std::unexpected("the node's state at " + state_path.string() + " is held by " +
                           linux_state::holder_text(held.error().holder) +
                           ": it must end first, as the removal would pull the identity and "
                           "journal from under it; nothing was changed");
  }
  return std::unexpected("the node's state at " + state_path.string() +
                         " cannot be held for its removal: " + held.error().file.string() + ": " +
                         held.error().reason + "; nothing was changed");
}

Result<void> check_local_state(const linux_state::StateHold& removal, const fs::path& journal_path,
                               bool allow_local_decommission, bool allow_pending_work_discard,
                               std::string_view node_confirmation,
                               std::string_view revoked_node_confirmation,
                               const linux_state::CustodyContext& context) {
  auto checked =
      check_all(removal.state_path(), journal_path, allow_local_decommission,
                allow_pending_work_discard, node_confirmation, revoked_node_confirmation, context);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

Result<DecommissionFacts> decommission_local_state_at(
    const linux_state::StateHold& removal, const fs::path& journal_path,
    bool allow_local_decommission, bool allow_pending_work_discard,
    std::string_view node_confirmation, std::string_view revoked_node_confirmation,
    const PrepareStep& prepare, const FinishStep& finish, const StepCheckpoint& checkpoint,
    const linux_state::CustodyContext& context) {
  const fs::path& state_path = removal.state_path();
  auto checked =
      check_all(state_path, journal_path, allow_local_decommission, allow_pending_work_discard,
                node_confirmation, revoked_node_confirmation, context);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const Uuid& node = checked->node;
  auto& existing = checked->existing;
  const JournalFinding& journal = checked->journal;
  bool discarded = false;
  if (journal.unreadable) {
    if (auto cleared = journal::clear(journal_path); !cleared) {
      return pass_on(Kind::Journal, cleared.error().message());
    }
    discarded = true;
  }
  checkpoint_at(checkpoint, 7);

  DecommissionMarker marker;
  if (existing) {
    marker = std::move(*existing);
  } else {
    auto prepared = prepare(state_path, node);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    marker = std::move(*prepared);
  }
  checkpoint_at(checkpoint, 8);

  if (auto valid = validate_decommission_marker(marker.schema_version); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (marker.node_id != node) return refuse(Kind::MarkerOtherNode);

  const fs::path directory = state_path.parent_path();
  if (directory.empty() || state_path.relative_path().empty()) {
    return refuse(Kind::StateParentAbsent);
  }
  if (auto retired = retire_app_operations(directory, node); !retired) {
    return std::unexpected(std::move(retired.error()));
  }
  checkpoint_at(checkpoint, 10);

  if (journal.pending) {
    if (auto cleared = journal::clear(journal_path); !cleared) {
      return pass_on(Kind::Journal, cleared.error().message());
    }
    discarded = true;
  }
  checkpoint_at(checkpoint, 11);

  // Custody keeps the alternate beside the identity, so once the marker stands this finds
  // nothing; the finish step removes what is left of it.
  (void)credential_lifecycle::delete_alternate(state_path, context);
  checkpoint_at(checkpoint, 12);

  if (auto removed = remove_attestation_custody(directory); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  checkpoint_at(checkpoint, 13);

  if (auto forgotten = forget_pool_keyring(directory); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  checkpoint_at(checkpoint, 14);

  // The bot token is a secret too: a failure keeps the marker so the next run tries again.
  if (auto forgotten = forget_bridge_token(directory); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  checkpoint_at(checkpoint, 15);

  if (auto finished = finish(state_path, marker); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  checkpoint_at(checkpoint, 16);
  return DecommissionFacts{node, discarded};
}

std::expected<void, std::string> decommission_local_state(
    std::ostream& out, const kelvo_support::environment::EnvLookup& env,
    const linux_state::CustodyContext& context) {
  constexpr std::string_view kRequired[] = {"KELVO_AGENT_STATE_PATH", "KELVO_AGENT_JOURNAL_PATH",
                                            "KELVO_DECOMMISSION_CONFIRM_NODE_ID",
                                            "KELVO_CONFIRMED_REVOKED_NODE_ID"};
  std::string values[std::size(kRequired)];
  for (std::size_t i = 0; i < std::size(kRequired); ++i) {
    auto value = env(kRequired[i]);
    if (!value || !kelvo_support::text::valid_utf8(*value)) {
      return std::unexpected("required environment variable is absent: " +
                             std::string(kRequired[i]));
    }
    values[i] = std::move(*value);
  }
  const bool allow =
      kelvo_support::environment::switch_enabled("KELVO_ALLOW_LOCAL_DECOMMISSION", env);
  const bool discard =
      kelvo_support::environment::switch_enabled("KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD", env);

  const fs::path state_path(values[0]);
  auto removal = hold_for_removal(state_path);
  if (!removal) return std::unexpected(std::move(removal.error()));
  const fs::path directory = state_path.parent_path();
  const bool attestation_before = attestation_custody_present(directory);
  const bool bridge_before = bridge_registry_readable(directory);

  StepCheckpoint checkpoint;
#ifdef KELVO_TEST_HOOKS
  // Lets the integration tests cut a run after a chosen step, as a crash would.
  if (auto cut = env("KELVO_TEST_DECOMMISSION_KILL_AFTER_STEP"); cut && !cut->empty()) {
    checkpoint = [step_text = *cut](int step) {
      if (std::to_string(step) == step_text) std::raise(SIGKILL);
    };
  }
#endif
  const CustodySteps steps = custody_steps(out, context);
  auto facts =
      decommission_local_state_at(*removal, fs::path(values[1]), allow, discard, values[2],
                                  values[3], steps.prepare, steps.finish, checkpoint, context);
  if (!facts) return std::unexpected(std::move(facts.error().text));

  const bool attestation_after = attestation_custody_present(directory);
  const bool bridge_after = bridge_registry_readable(directory);
  const boost::json::object record{
      {"appOperationsRetired", true},
      {"attestationCustodyRemoved", attestation_before && !attestation_after},
      {"bridgeTokenRemoved", bridge_before && !bridge_after},
      {"credentialPrinted", false},
      {"identityRemoved", true},
      {"node", facts->node.to_string()},
      {"pendingWorkDiscarded", facts->pending_work_discarded},
      {"serverRevocationPerformed", false},
      {"status", "local-state-decommissioned"},
      {"workJournalPresent", false}};
  out << kelvo_support::json::write_sorted(record) << '\n';
  out.flush();
  return {};
}

std::expected<void, linux_state::CustodyError> retire_rejected_join_identity(
    const std::filesystem::path& state_path, const kelvo_support::Uuid& organization_id,
    const kelvo_support::Uuid& pool_id, const kelvo_support::Uuid& node_id,
    const linux_state::CustodyContext& context) {
  const linux_state::ExpectedScope scope{organization_id, pool_id};
  auto prepared = linux_state::prepare_decommission(state_path, node_id, scope, context);
  if (!prepared) return std::unexpected(prepared.error());
  return linux_state::finish_decommission(state_path, *prepared, context);
}

}  // namespace kelvo_agent::decommission
