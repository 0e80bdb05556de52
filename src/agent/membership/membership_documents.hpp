#pragma once

// The two signed lane documents of the public pool: the join invitation a home daemon answers
// with, and the curated workloads that bound what a worker daemon runs.

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/base/membership.hpp"
#include "agent/lanes/lane_documents.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "support/environment.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::membership {

// Reads lane targets through the signed lane that `sources` resolve; blocking. A read in flight
// gives up soon after `abandon` turns true (the daemon's stop), so no stop waits on the lane.
LaneReader lane_reader(lane_documents::LaneSources sources = {},
                       std::shared_ptr<const std::atomic<bool>> abandon = nullptr);
// One target through `reader`, or through the lane `env` resolves when no reader is given.
LaneOutcome fetch_lane_target(const LaneReader& reader, const std::filesystem::path& state_dir,
                              std::string_view target,
                              const kelvo_support::environment::EnvLookup& env =
                                  kelvo_support::environment::process_environment());

// KELVO_UPDATE_RING as it stands when set and text, else "pilot".
std::string update_ring(const kelvo_support::environment::EnvLookup& env =
                            kelvo_support::environment::process_environment());
// "channels/<ring>/all/all/<document>".
std::string lane_target(std::string_view ring, std::string_view document);

boost::json::object join_document_answer(std::string_view target, const LaneOutcome& outcome);

// Answers every "membership-" verb of a home daemon.
boost::json::object respond(std::string_view verb, const std::filesystem::path& state_dir,
                            const LaneReader& reader,
                            const kelvo_support::environment::EnvLookup& env =
                                kelvo_support::environment::process_environment());

struct CuratedWorkload {
  std::string name;
  std::string version;
  std::string module_digest;
  std::uint64_t module_size_bytes = 0;
  std::uint64_t max_runtime_seconds = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t max_input_bytes = 0;
  std::uint64_t replica_count = 2;

  friend bool operator==(const CuratedWorkload&, const CuratedWorkload&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CuratedWorkload;
    return record<R>("CuratedWorkload", UnknownKeys::Ignore, required("name", &R::name),
                     required("version", &R::version), required("moduleDigest", &R::module_digest),
                     required("moduleSizeBytes", &R::module_size_bytes),
                     required("maxRuntimeSeconds", &R::max_runtime_seconds),
                     required("memoryBytes", &R::memory_bytes),
                     required("maxInputBytes", &R::max_input_bytes),
                     defaulted_to("replicaCount", &R::replica_count, std::uint64_t{2}));
  }
};

struct CuratedManifest {
  std::string schema_version;
  std::string ring;
  std::string published_at;
  std::vector<CuratedWorkload> workloads;

  friend bool operator==(const CuratedManifest&, const CuratedManifest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CuratedManifest;
    return record<R>("CuratedManifest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("ring", &R::ring),
                     required("publishedAt", &R::published_at),
                     required("workloads", &R::workloads));
  }
};

// The manifest, or the refusal text of its first failed check.
std::expected<CuratedManifest, std::string> parse_curated_manifest(std::string_view bytes);

struct CuratedSet {
  CuratedManifest manifest;
  std::string manifest_sha256;  // lowercase hex, no prefix
  std::optional<std::string> verified_at;
};

struct WorkerCaps {
  std::uint64_t max_runtime_seconds = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t max_input_bytes = 0;
  std::uint64_t module_bytes = 0;
  friend bool operator==(const WorkerCaps&, const WorkerCaps&) = default;
};
struct NotAWorker {
  friend bool operator==(const NotAWorker&, const NotAWorker&) = default;
};
struct Refused {
  std::string_view reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using WorkerBoundary = std::variant<NotAWorker, WorkerCaps, Refused>;

WorkerBoundary worker_boundary_for(Citizenship citizenship, const std::optional<CuratedSet>& set,
                                   const kelvo_agent_core::protocol::AssignmentGrant& grant);

// Whether the membership facts refresh runs on cycle `cycle` (numbered from 1).
bool membership_facts_due(Citizenship citizenship, bool checked_before,
                          std::uint8_t post_work_countdown, std::uint64_t cycle);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::membership
