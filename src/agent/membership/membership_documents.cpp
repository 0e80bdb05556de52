#include "agent/membership/membership_documents.hpp"

#include <algorithm>
#include <array>

#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::membership {
namespace {

namespace bj = boost::json;

struct JoinDocument {
  std::string schema_version;
  std::string ring;
  std::string join_code;
  kelvo_support::Uuid pool_id;
  std::string hub_origin;
  bool ca_pinned = false;
  std::uint64_t max_uses = 0;
  std::string minted_at;
  std::string expires_at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JoinDocument;
    return record<R>("JoinDocument", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("ring", &R::ring),
                     required("joinCode", &R::join_code), required("poolId", &R::pool_id),
                     required("hubOrigin", &R::hub_origin), required("caPinned", &R::ca_pinned),
                     required("maxUses", &R::max_uses), required("mintedAt", &R::minted_at),
                     required("expiresAt", &R::expires_at));
  }
};

struct FailureAnswer {
  std::string_view status;
  std::string_view sentence;
};

FailureAnswer failure_answer(LaneFailureKind kind) {
  switch (kind) {
    case LaneFailureKind::Unconfigured:
      return {"unconfigured",
              "This install cannot reach did erazed arer: its package names no lane to read the "
              "pool's signed invitation from."};
    case LaneFailureKind::Absent:
      return {"not-open", "Did erazed arer has not opened yet."};
    case LaneFailureKind::Failed:
      break;
  }
  return {"unreachable", "Did erazed arer's invitation could not be read from the lane just now."};
}

bj::object join_refusal(std::string_view cause) {
  bj::object answer = control::error_response_with_cause("commons_join_document_invalid", cause);
  answer["sentence"] =
      "Did erazed arer's signed invitation is not one this version of Lumaveste can read.";
  return answer;
}

constexpr std::uint64_t kRuntimeCap = 600;
constexpr std::uint64_t kMemoryCap = 536870912;
constexpr std::uint64_t kInputCap = 8388608;
constexpr std::uint64_t kModuleCap = 16777216;

struct CapCheck {
  std::uint64_t CuratedWorkload::*field;
  std::uint64_t cap;
  std::string_view what;
};
constexpr std::array<CapCheck, 4> kCapChecks = {{
    {&CuratedWorkload::max_runtime_seconds, kRuntimeCap, "runtime"},
    {&CuratedWorkload::memory_bytes, kMemoryCap, "memory"},
    {&CuratedWorkload::max_input_bytes, kInputCap, "input"},
    {&CuratedWorkload::module_size_bytes, kModuleCap, "module"},
}};

LaneFailureKind failure_kind(lane_documents::LaneErrorKind kind) {
  switch (kind) {
    case lane_documents::LaneErrorKind::Unconfigured:
      return LaneFailureKind::Unconfigured;
    case lane_documents::LaneErrorKind::Absent:
      return LaneFailureKind::Absent;
    case lane_documents::LaneErrorKind::Failed:
      break;
  }
  return LaneFailureKind::Failed;
}

}  // namespace

LaneReader lane_reader(lane_documents::LaneSources sources,
                       std::shared_ptr<const std::atomic<bool>> abandon) {
  return [sources = std::move(sources), abandon = std::move(abandon)](
             const std::filesystem::path& directory, std::string_view target) -> LaneOutcome {
    auto bytes = lane_documents::fetch_lane_document(directory, target, sources, abandon.get());
    if (bytes) return std::move(*bytes);
    return std::unexpected(
        LaneFailure{failure_kind(bytes.error().kind), std::move(bytes.error().message)});
  };
}

LaneOutcome fetch_lane_target(const LaneReader& reader, const std::filesystem::path& state_dir,
                              std::string_view target,
                              const kelvo_support::environment::EnvLookup& env) {
  if (reader) return reader(state_dir, target);
  return lane_reader({.environment = env})(state_dir, target);
}

std::string update_ring(const kelvo_support::environment::EnvLookup& env) {
  const std::optional<std::string> ring = env("KELVO_UPDATE_RING");
  if (ring && kelvo_support::text::valid_utf8(*ring)) return *ring;
  return "pilot";
}

std::string lane_target(std::string_view ring, std::string_view document) {
  return "channels/" + std::string(ring) + "/all/all/" + std::string(document);
}

bj::object join_document_answer(std::string_view target, const LaneOutcome& outcome) {
  if (!outcome) {
    const FailureAnswer failure = failure_answer(outcome.error().kind);
    return bj::object{{"schemaVersion", "kelvo.agent-control/1"},
                      {"status", failure.status},
                      {"cause", kelvo_support::text::first_chars(outcome.error().message,
                                                                 control::kCauseMaxChars)},
                      {"target", target},
                      {"sentence", failure.sentence}};
  }
  auto document = kelvo_support::json::read<JoinDocument>(*outcome);
  if (!document) return join_refusal("the join document is not an kelvo.commons-join/1 record");
  if (document->schema_version != "kelvo.commons-join/1") {
    return join_refusal("the join document declares an unsupported schema version");
  }
  if (document->join_code.size() < 16 || document->join_code.size() > 8192) {
    return join_refusal("the join document's code is malformed");
  }
  return bj::object{{"schemaVersion", "kelvo.agent-control/1"},
                    {"status", "available"},
                    {"joinCode", document->join_code},
                    {"poolId", document->pool_id.to_string()},
                    {"hubOrigin", document->hub_origin},
                    {"caPinned", document->ca_pinned},
                    {"expiresAt", document->expires_at},
                    {"maxUses", document->max_uses},
                    {"ring", document->ring},
                    {"target", target},
                    {"joinCodePrinted", false}};
}

bj::object respond(std::string_view verb, const std::filesystem::path& state_dir,
                   const LaneReader& reader, const kelvo_support::environment::EnvLookup& env) {
  if (verb != "membership-join-document") return control::error_response("unknown_control_verb");
  const std::string target = lane_target(update_ring(env), "commons.json");
  return join_document_answer(target, fetch_lane_target(reader, state_dir, target, env));
}

std::expected<CuratedManifest, std::string> parse_curated_manifest(std::string_view bytes) {
  auto manifest = kelvo_support::json::read<CuratedManifest>(bytes);
  if (!manifest) {
    return std::unexpected(
        std::string("the curated workloads manifest is not an kelvo.commons-workloads/1 record"));
  }
  if (manifest->schema_version != "kelvo.commons-workloads/1") {
    return std::unexpected(
        std::string("the curated workloads manifest declares an unsupported schema version"));
  }
  if (manifest->workloads.size() > 64) {
    return std::unexpected(
        std::string("the curated workloads manifest names more than sixty-four workloads"));
  }
  for (const CuratedWorkload& workload : manifest->workloads) {
    if (workload.module_digest.size() != 71 || !workload.module_digest.starts_with("sha256:")) {
      return std::unexpected("curated workload " + workload.name +
                             " carries a malformed module digest");
    }
    for (const CapCheck& check : kCapChecks) {
      const std::uint64_t value = workload.*check.field;
      if (value == 0 || value > check.cap) {
        return std::unexpected("curated workload " + workload.name + " exceeds the worker " +
                               std::string(check.what) + " cap");
      }
    }
  }
  return std::move(*manifest);
}

WorkerBoundary worker_boundary_for(Citizenship citizenship, const std::optional<CuratedSet>& set,
                                   const kelvo_agent_core::protocol::AssignmentGrant& grant) {
  if (citizenship != Citizenship::Worker) return NotAWorker{};
  if (!set) return Refused{"curated-manifest-unavailable"};
  if (!grant.wasm_module_digest) return Refused{"grant-names-no-module"};
  const auto& workloads = set->manifest.workloads;
  const auto found =
      std::ranges::find(workloads, *grant.wasm_module_digest, &CuratedWorkload::module_digest);
  if (found == workloads.end()) return Refused{"module-not-in-the-curated-manifest"};
  if (grant.wasm_module_size_bytes != found->module_size_bytes) {
    return Refused{"module-size-disagrees-with-the-curated-manifest"};
  }
  return WorkerCaps{.max_runtime_seconds = std::min(found->max_runtime_seconds, kRuntimeCap),
                    .memory_bytes = std::min(found->memory_bytes, kMemoryCap),
                    .max_input_bytes = std::min(found->max_input_bytes, kInputCap),
                    .module_bytes = std::min(*grant.wasm_module_size_bytes, kModuleCap)};
}

bool membership_facts_due(Citizenship citizenship, bool checked_before,
                          std::uint8_t post_work_countdown, std::uint64_t cycle) {
  if (citizenship != Citizenship::Worker) return false;
  return !checked_before || post_work_countdown != 0 || cycle % 5 == 0;
}

// Only a home daemon gets past the router's gate with this family. The lane fetch blocks on the
// network, so it runs on the lane pool; the other verbs answer at once.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "membership-",
           .match = control::VerbMatch::Prefix,
           .pool = std::nullopt,
           .handler = [](control::VerbCall& call) -> control::Routed {
             return respond(call.verb, call.state.state_dir(), call.state.lane_reader());
           }},
          {.verb = "membership-join-document",
           .match = control::VerbMatch::Exact,
           .pool = control::VerbFamily::Lane,
           .handler = [](control::VerbCall& call) -> control::Routed {
             return control::pooled_work(
                 [shared = call.state.shared_from_this(), verb = std::string(call.verb)] {
                   // Reading a document changes nothing the owner asked for: the metadata the
                   // lane verified is kept, as the update workflow has it, however late.
                   const kelvo_support::private_file::CommitDeadline kept(std::nullopt);
                   // A lane client that throws is a lane that could not be read, not a failed verb.
                   const LaneReader guarded = [shared](const std::filesystem::path& dir,
                                                       std::string_view target) -> LaneOutcome {
                     try {
                       return fetch_lane_target(shared->lane_reader(), dir, target);
                     } catch (const std::exception& error) {
                       return std::unexpected(LaneFailure{LaneFailureKind::Failed, error.what()});
                     }
                   };
                   return respond(verb, shared->state_dir(), guarded);
                 });
           }}};
}

}  // namespace kelvo_agent::membership
