#include "agent/home_leave/home_leave.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <iostream>
#include <map>
#include <set>

#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/decommission/decommission.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/linux_state/linux_state_directory.hpp"
#include "agent/membership/membership_record.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace kelvo_agent::home_leave {
namespace {

namespace bj = boost::json;
namespace file_access = kelvo_support::file_access;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The system's own text where there is one, as these commands have always shown it.
std::unexpected<std::string> fail(const file_access::FileFailure& failure) {
  if (failure.sys_errno != 0) return fail(std::generic_category().message(failure.sys_errno));
  return fail(file_access::describe(failure));
}

Result<std::string> required(std::string_view name, const HomeLeaveHost& host) {
  auto value = host.env(name);
  if (!value || !kelvo_support::text::valid_utf8(*value)) {
    return std::unexpected("required environment variable is absent: " + std::string(name));
  }
  return std::move(*value);
}

bool hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The identity file, in whatever custody form, within the custody store's own bound.
Result<std::string> file_digest(const fs::path& path) {
  auto read = file_access::read_file(path, {.max_bytes = linux_state::kMaxCustodyFile});
  if (!read) return fail(read.error());
  const std::string& bytes = *read;
  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return kelvo_support::hex::encode(digest);
}

std::string legacy_operation_name() { return "home-leave-revocation.json"; }

// The operation each record name stands for, none for names that are not records.
Result<std::optional<std::string>> operation_of(std::string_view name) {
  static constexpr std::string_view kLegacy[] = {"home-leave-revocation.json",
                                                 "home-leave-revocation.attempt.json",
                                                 "home-leave-revocation.completed.json"};
  if (std::ranges::find(kLegacy, name) != std::end(kLegacy)) {
    return std::optional<std::string>(legacy_operation_name());
  }
  constexpr std::string_view kPrefix = "home-leave-revocation-";
  if (!name.starts_with(kPrefix)) return std::optional<std::string>{};
  const std::string_view rest = name.substr(kPrefix.size());
  const std::string_view id = rest.substr(0, rest.find('.'));
  if (!hex64(id)) return fail("Unrecognized Home leave operation record; preserve for recovery");
  const std::string_view suffix = rest.substr(id.size());
  if (suffix != ".json" && suffix != ".attempt.json" && suffix != ".completed.json") {
    return fail("Unrecognized Home leave record suffix");
  }
  return std::optional<std::string>(std::string(kPrefix) + std::string(id) + ".json");
}

bool same_evidence(const std::optional<WorkerEvidence>& recorded, const WorkerEvidence& given) {
  return recorded && *recorded == given;
}

std::string printed_scope_line(bool resumed, const Scope& scope) {
  return kelvo_support::json::write_sorted(
      bj::object{{"resumed", resumed},
                 {"scope", kelvo_support::json::to_value(scope)},
                 {"status", "revocation-confirmed"}});
}

bool state_file_absent(const fs::path& state_path) {
  const auto seen = file_access::status(state_path);
  return !seen && seen.error().kind == file_access::FileError::NotFound;
}

Result<void> remove_membership(const fs::path& state_path) {
  const fs::path directory = state_path.parent_path();
  if (directory.empty()) return fail("Home parent absent");
  if (auto removed = file_access::remove_file(directory / "membership.json"); !removed) {
    return fail(removed.error());
  }
  return {};
}

std::string finish_line(const Scope& scope) {
  return kelvo_support::json::write_sorted(bj::object{{"credentialPrinted", false},
                                                      {"filesAndReceiptsRetained", true},
                                                      {"hubDataRetained", true},
                                                      {"identityRemoved", true},
                                                      {"membershipRecordRemoved", true},
                                                      {"node", scope.node_id.to_string()},
                                                      {"operatorCustodyRetained", true},
                                                      {"revocationConfirmed", true},
                                                      {"status", "home-left"}});
}

Result<void> finish_confirmed(const Proof& proof, const Scope& scope, const fs::path& state_path,
                              const fs::path& journal_path, const HomeLeaveHost& host) {
  if (proof.schema_version != kProofTag || proof.scope != scope ||
      (proof.hub_status != "left" && proof.hub_status != "already-withdrawn")) {
    return fail("Confirmed revocation does not match this Home identity");
  }
  // The decommission removes the state file last; when it is gone only the membership record
  // and the completion remain to be done.
  if (state_file_absent(state_path)) return remove_membership(state_path);
  if (auto done = host.decommission(state_path, journal_path, scope.node_id.to_string()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return remove_membership(state_path);
}

}  // namespace

Result<HomePaths> paths(const std::vector<std::string>& arguments, const HomeLeaveHost& host) {
  if (!arguments.empty()) return fail("Home leave commands accept no arguments");
  auto state_text = required("KELVO_AGENT_STATE_PATH", host);
  if (!state_text) return std::unexpected(std::move(state_text.error()));
  auto journal_text = required("KELVO_AGENT_JOURNAL_PATH", host);
  if (!journal_text) return std::unexpected(std::move(journal_text.error()));
  const fs::path state(*state_text);
  const fs::path journal(*journal_text);
  const fs::path directory = state.parent_path();
  if (directory.empty()) return fail("Home state parent unavailable");
  constexpr std::string_view kCanonical =
      "Home leave requires this Home identity's canonical state and journal";
  if (!state.is_absolute()) return fail(kCanonical);
  const auto resolved = file_access::resolve(directory);
  if (!resolved) return fail(resolved.error());
  if (!std::ranges::equal(*resolved, directory)) return fail(kCanonical);
  if (state.filename() != "identity.json") return fail(kCanonical);
  if (journal != directory / "work-journal.json") return fail(kCanonical);
  auto citizenship = membership::effective_citizenship(directory, host.env);
  if (!citizenship) return std::unexpected(std::move(citizenship.error()));
  if (*citizenship != kelvo_agent::Citizenship::Home) return fail(kCanonical);
  auto operation = select_operation(directory, state, journal, host);
  if (!operation) return std::unexpected(std::move(operation.error()));
  return HomePaths{state, journal, std::move(*operation)};
}

Result<fs::path> select_operation(const fs::path& directory, const fs::path& state_path,
                                  const fs::path& journal_path, const HomeLeaveHost& host) {
  std::set<std::string> operations;
  const auto entries = file_access::list_directory(directory);
  if (!entries) return fail(entries.error());
  for (const file_access::Entry& entry : *entries) {
    if (!kelvo_support::text::valid_utf8(entry.name)) continue;
    auto operation = operation_of(entry.name);
    if (!operation) return std::unexpected(std::move(operation.error()));
    if (*operation) operations.insert(**operation);
  }

  std::optional<fs::path> unfinished;
  for (const std::string& name : operations) {
    const fs::path operation = directory / name;
    auto proof = read_proof(operation);
    if (!proof) return std::unexpected(std::move(proof.error()));
    auto completion = read_proof(completion_path(operation));
    if (!completion) return std::unexpected(std::move(completion.error()));
    bool open = false;
    if (!*proof && *completion) return fail("Completed Home leave history has no original proof");
    if (*proof && *completion) {
      if (stored_form(**proof) != stored_form(**completion)) {
        return fail("Home leave completion does not match its original proof");
      }
    } else if (*proof) {
      open = true;
    } else {
      auto attempt = read_private(attempt_path(operation));
      if (!attempt) return std::unexpected(std::move(attempt.error()));
      if (!*attempt) return fail("Home leave operation is incomplete or unreadable");
      open = true;
    }
    if (!open) continue;
    if (unfinished) return fail("Multiple unfinished Home leave operations require recovery");
    unfinished = operation;
  }
  if (unfinished) return *unfinished;

  auto scope = current_scope(state_path, journal_path, host);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (!hex64(scope->identity_digest)) return fail("Home identity digest is invalid");
  const fs::path operation =
      directory / ("home-leave-revocation-" + scope->identity_digest + ".json");
  auto proof = read_proof(operation);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (*proof) {
    return fail(
        "This identity already completed Home leave; enrollment must create a new identity");
  }
  return operation;
}

Result<Scope> current_scope(const fs::path& state_path, const fs::path& journal_path,
                            const HomeLeaveHost& host) {
  auto identity = host.load_identity(state_path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto hub = required("KELVO_CONTROL_PLANE_URL", host);
  if (!hub) return std::unexpected(std::move(hub.error()));
  auto digest = file_digest(state_path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return Scope{identity->node_id,   identity->pool_id,     std::move(*hub),
               state_path.string(), journal_path.string(), std::move(*digest)};
}

Result<void> expected(const Scope& scope, const HomeLeaveHost& host) {
  const std::pair<std::string_view, std::string> checks[] = {
      {"KELVO_HOME_LEAVE_NODE_ID", scope.node_id.to_string()},
      {"KELVO_HOME_LEAVE_POOL_ID", scope.pool_id.to_string()},
      {"KELVO_HOME_LEAVE_IDENTITY_DIGEST", scope.identity_digest},
  };
  for (const auto& [name, captured] : checks) {
    auto given = required(name, host);
    if (!given) return std::unexpected(std::move(given.error()));
    if (*given != captured)
      return fail("Home leave confirmation does not match the captured identity");
  }
  return {};
}

Result<WorkerEvidence> expected_worker(const HomeLeaveHost& host) {
  auto text = required("KELVO_HOME_LEAVE_WORKER", host);
  if (!text) return std::unexpected(std::move(text.error()));
  auto evidence = kelvo_support::json::read<WorkerEvidence>(*text);
  if (!evidence) return std::unexpected(evidence.error().to_string());
  if (evidence->pid == 0 || kelvo_support::text::trim(evidence->started).empty() ||
      evidence->started.size() > 128) {
    return fail("Original Home worker evidence is invalid");
  }
  return std::move(*evidence);
}

Result<void> validate_scope(const Scope& scope, const fs::path& state_path,
                            const fs::path& journal_path, const HomeLeaveHost& host) {
  if (scope.state_path != state_path.string() || scope.journal_path != journal_path.string()) {
    return fail("Home leave receipt names another destination");
  }
  auto hub = required("KELVO_CONTROL_PLANE_URL", host);
  if (!hub) return std::unexpected(std::move(hub.error()));
  if (*hub != scope.hub_url) return fail("Home leave receipt names another destination");
  // Only a finished decommission removes the state file, after its marker named the node.
  if (state_file_absent(state_path)) return {};
  auto marker = host.marker_node(state_path);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (*marker) {
    if (**marker != scope.node_id) return fail("Home leave marker names another node");
    return {};
  }
  auto identity = host.load_identity(state_path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (identity->node_id != scope.node_id || identity->pool_id != scope.pool_id) {
    return fail("Home identity changed since revocation");
  }
  auto digest = file_digest(state_path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != scope.identity_digest) return fail("Home identity changed since revocation");
  return {};
}

namespace {

// Where a revocation stands once every local check has passed: resumed from a proof, or ready
// to ask the hub.
struct Revocation {
  std::optional<std::string> resumed_line;
  Scope scope;
  WorkerEvidence evidence;
  fs::path operation;
  std::optional<kelvo_agent_core::protocol::DeviceCredential> credential;
  std::optional<kelvo_agent_core::client::AgentClient> client;
};

std::unexpected<CommandError> refused(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

std::expected<Revocation, CommandError> prepare_revocation(
    const std::vector<std::string>& arguments, const HomeLeaveHost& host) {
  auto located = paths(arguments, host);
  if (!located) return refused(std::move(located.error()));
  auto proof = read_proof(located->operation);
  if (!proof) return refused(std::move(proof.error()));
  Revocation revocation;
  revocation.operation = located->operation;
  if (*proof) {
    const Scope& scope = (*proof)->scope;
    if (auto ok = expected(scope, host); !ok) return refused(std::move(ok.error()));
    auto evidence = expected_worker(host);
    if (!evidence) return refused(std::move(evidence.error()));
    if (!same_evidence((*proof)->worker_evidence, *evidence)) {
      return refused("Original Home worker evidence changed");
    }
    if (auto ok = validate_scope(scope, located->state, located->journal, host); !ok) {
      return refused(std::move(ok.error()));
    }
    revocation.resumed_line = printed_scope_line(true, scope);
    return revocation;
  }

  auto scope = current_scope(located->state, located->journal, host);
  if (!scope) return refused(std::move(scope.error()));
  if (auto ok = expected(*scope, host); !ok) return refused(std::move(ok.error()));
  auto evidence = expected_worker(host);
  if (!evidence) return refused(std::move(evidence.error()));
  // Once this exists the hub is never asked again by these commands. One whose durability is in
  // doubt is withdrawn: the hub has not been asked, and a later run may ask it.
  if (auto made = write_record(attempt_path(located->operation), kelvo_support::json::write(*scope),
                               InDoubt::Withdraw);
      !made) {
    return refused(std::move(made.error()));
  }
  auto identity = host.load_identity(located->state);
  if (!identity) return refused(std::move(identity.error()));
  if (identity->node_id != scope->node_id || identity->pool_id != scope->pool_id) {
    return refused("Home identity changed before remote revocation");
  }
  auto credential = kelvo_agent_core::protocol::DeviceCredential::parse(identity->credential);
  if (!credential) {
    return refused(std::string(kelvo_agent_core::protocol::message(credential.error())));
  }
  auto client = host.client();
  if (!client) return std::unexpected(std::move(client.error()));
  revocation.scope = std::move(*scope);
  revocation.evidence = std::move(*evidence);
  revocation.credential.emplace(std::move(*credential));
  revocation.client.emplace(std::move(*client));
  return revocation;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, CommandError>> revoke(
    std::vector<std::string> arguments, HomeLeaveHost host) {
  auto preparing = off_io([&] { return prepare_revocation(arguments, host); });
  auto revocation = co_await std::move(preparing);
  if (!revocation) co_return std::unexpected(std::move(revocation.error()));
  if (revocation->resumed_line) co_return std::move(*revocation->resumed_line);
  auto answer = co_await revocation->client->leave(*revocation->credential);
  if (!answer) {
    co_return std::unexpected(
        CommandError::message(hub_failure_text(*revocation->client, answer.error())));
  }
  auto recording = off_io([&] {
    return record_confirmed(revocation->scope, answer->status, revocation->evidence,
                            revocation->operation, host.now_text);
  });
  if (auto recorded = co_await std::move(recording); !recorded) {
    co_return refused(std::move(recorded.error()));
  }
  co_return printed_scope_line(false, revocation->scope);
}

Result<std::string> finish(const std::vector<std::string>& arguments, const HomeLeaveHost& host) {
  auto located = paths(arguments, host);
  if (!located) return std::unexpected(std::move(located.error()));
  auto proof = read_proof(located->operation);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (!*proof) return fail("Home leave needs a confirmed revocation receipt");
  const Scope& scope = (*proof)->scope;
  if (auto ok = expected(scope, host); !ok) return std::unexpected(std::move(ok.error()));
  auto evidence = expected_worker(host);
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  if (!same_evidence((*proof)->worker_evidence, *evidence)) {
    return fail("Original Home worker evidence changed");
  }
  if (auto ok = validate_scope(scope, located->state, located->journal, host); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto done = finish_confirmed(**proof, scope, located->state, located->journal, host); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto marked = mark_completed(located->operation, **proof); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return finish_line(scope);
}

Result<std::string> inspect(const std::vector<std::string>& arguments, const HomeLeaveHost& host) {
  auto located = paths(arguments, host);
  if (!located) return std::unexpected(std::move(located.error()));
  auto proof = read_proof(located->operation);
  if (!proof) return std::unexpected(std::move(proof.error()));
  Scope scope;
  if (*proof) {
    if (auto ok = validate_scope((*proof)->scope, located->state, located->journal, host); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    scope = (*proof)->scope;
  } else {
    auto current = current_scope(located->state, located->journal, host);
    if (!current) return std::unexpected(std::move(current.error()));
    scope = std::move(*current);
  }
  // Any failure to look counts as no attempt; a link is followed.
  const bool attempted =
      file_access::status(attempt_path(located->operation), file_access::Links::Follow).has_value();
  bj::value evidence = nullptr;
  if (*proof && (*proof)->worker_evidence) {
    evidence = kelvo_support::json::to_value(*(*proof)->worker_evidence);
  }
  return kelvo_support::json::write_sorted(
      bj::object{{"credentialPrinted", false},
                 {"revocationConfirmed", proof->has_value()},
                 {"revocationUncertain", !*proof && attempted},
                 {"schemaVersion", "kelvo.home-leave-inspection/1"},
                 {"scope", kelvo_support::json::to_value(scope)},
                 {"workerEvidence", std::move(evidence)}});
}

HomeLeaveHost HomeLeaveHost::production() {
  HomeLeaveHost host;
  host.load_identity = [](const fs::path& state_path) -> Result<IdentityRecord> {
    auto loaded = identity::load_identity(state_path);
    if (!loaded) return std::unexpected(loaded.error().message());
    return std::move(*loaded);
  };
  host.marker_node = [](const fs::path& state_path) -> Result<std::optional<Uuid>> {
    auto marker = decommission::try_load_decommission_marker(state_path);
    if (!marker) return std::unexpected(std::move(marker.error().text));
    if (!*marker) return std::optional<Uuid>{};
    return std::optional<Uuid>((*marker)->node_id);
  };
  host.decommission = [](const fs::path& state_path, const fs::path& journal_path,
                         const std::string& node_id) -> Result<void> {
    auto removal = decommission::hold_for_removal(state_path);
    if (!removal) return std::unexpected(std::move(removal.error()));
    // The hub has confirmed the revocation, so both permissions are this command's to give.
    const auto steps = decommission::custody_steps(std::cout);
    auto facts = decommission::decommission_local_state_at(
        *removal, journal_path, true, true, node_id, node_id, steps.prepare, steps.finish);
    if (!facts) return std::unexpected(std::move(facts.error().text));
    return {};
  };
  host.client = [] { return client_from_environment(); };
  host.now_text = [] { return kelvo_support::Timestamp::now().to_rfc3339(); };
  return host;
}

}  // namespace kelvo_agent::home_leave
