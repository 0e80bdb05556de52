#pragma once

// The durable record of the one assignment a node has in flight: the accepted grant, and once the
// work is done, its result waiting for the hub under the completion key.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/runners/collection_embed_runner.hpp"
#include "agent_core/runners/embed_serve_runner.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "agent_core/runners/llm_generate_runner.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/inner_results.hpp"
#include "agent_core/protocol/metering.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::journal {

namespace protocol = kelvo_agent_core::protocol;
namespace collection_embed_runner = kelvo_agent_core::collection_embed_runner;
namespace embed_serve_runner = kelvo_agent_core::embed_serve_runner;
namespace llm_engine_runner = kelvo_agent_core::llm_engine_runner;
namespace llm_generate_runner = kelvo_agent_core::llm_generate_runner;

inline constexpr std::string_view kWorkJournalSchemaVersion = "kelvo.agent-work-journal/1";

// Phase objects keep their snake_case keys. Each one skips keys it does not have ("state" among
// them, which the tagged form reads), while the nested records refuse theirs.
struct OfferedPhase {
  protocol::AssignmentGrant grant;

  friend bool operator==(const OfferedPhase&, const OfferedPhase&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<OfferedPhase>("OfferedPhase", UnknownKeys::Ignore,
                                required("grant", &OfferedPhase::grant));
  }
};

template <class Result, class Metering>
struct ReadyPhase {
  protocol::AssignmentGrant grant;
  std::string completion_idempotency_key;
  Result result;
  Metering metering;

  friend bool operator==(const ReadyPhase&, const ReadyPhase&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ReadyPhase;
    return record<R>("ReadyPhase", UnknownKeys::Ignore, required("grant", &R::grant),
                     required("completion_idempotency_key", &R::completion_idempotency_key),
                     required("result", &R::result), required("metering", &R::metering));
  }
};

// A ready phase that also keeps the work's output as the base64 text it will be sent as.
template <class Result, class Metering>
struct OutputReadyPhase {
  protocol::AssignmentGrant grant;
  std::string completion_idempotency_key;
  Result result;
  std::string output_base64;
  Metering metering;

  friend bool operator==(const OutputReadyPhase&, const OutputReadyPhase&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = OutputReadyPhase;
    return record<R>("OutputReadyPhase", UnknownKeys::Ignore, required("grant", &R::grant),
                     required("completion_idempotency_key", &R::completion_idempotency_key),
                     required("result", &R::result), required("output_base64", &R::output_base64),
                     required("metering", &R::metering));
  }
};

struct CollectionReadyPhase {
  protocol::AssignmentGrant grant;
  std::string completion_idempotency_key;
  collection_embed_runner::CollectionShardResult result;
  std::optional<collection_embed_runner::CollectionShardHolding> holding;  // null when none
  protocol::CandidateMetering metering;

  friend bool operator==(const CollectionReadyPhase&, const CollectionReadyPhase&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionReadyPhase;
    return record<R>("CollectionReadyPhase", UnknownKeys::Ignore, required("grant", &R::grant),
                     required("completion_idempotency_key", &R::completion_idempotency_key),
                     required("result", &R::result),
                     optional("holding", &R::holding, WhenNone::Null),
                     required("metering", &R::metering));
  }
};

using ManifestReadyPhase = ReadyPhase<protocol::Sha256ManifestResult, protocol::CandidateMetering>;
using WasmReadyPhase = OutputReadyPhase<protocol::WasmBatchResult, protocol::WasmCandidateMetering>;
using NativeReadyPhase =
    OutputReadyPhase<protocol::NativeBatchResult, protocol::NativeCandidateMetering>;
using LlmReadyPhase =
    ReadyPhase<llm_generate_runner::LlmGeneratedResult, protocol::CandidateMetering>;
using EngineReadyPhase =
    ReadyPhase<llm_engine_runner::LlmEngineGeneratedResult, protocol::CandidateMetering>;
using EmbedReadyPhase =
    OutputReadyPhase<embed_serve_runner::EmbedServeResult, protocol::CandidateMetering>;
using LlmSealedReadyPhase =
    ReadyPhase<protocol::LlmSealedGeneratedResult, protocol::CandidateMetering>;
using EmbedSealedReadyPhase =
    OutputReadyPhase<protocol::EmbedServeSealedResult, protocol::CandidateMetering>;

// Alternatives in tag order; every phase holds the grant.
using WorkJournalPhase =
    std::variant<OfferedPhase, ManifestReadyPhase, WasmReadyPhase, NativeReadyPhase, LlmReadyPhase,
                 EngineReadyPhase, CollectionReadyPhase, EmbedReadyPhase, LlmSealedReadyPhase,
                 EmbedSealedReadyPhase>;

inline constexpr std::array<std::string_view, std::variant_size_v<WorkJournalPhase>> kPhaseTags = {
    "offered",
    "ready_to_submit",
    "wasm_ready_to_submit",
    "native_ready_to_submit",
    "llm_ready_to_submit",
    "engine_ready_to_submit",
    "collection_ready_to_submit",
    "embed_ready_to_submit",
    "llm_sealed_ready_to_submit",
    "embed_sealed_ready_to_submit",
};

// The value of "state".
std::string_view phase_tag(const WorkJournalPhase& phase);

// The phase object: "state" first when written, found wherever it stands when read.
struct PhaseForm {
  static kelvo_support::json::ReadStatus read(kelvo_support::json::Value value,
                                              WorkJournalPhase& out);
  static void write(kelvo_support::json::Writer& writer, const WorkJournalPhase& phase);
};

struct WorkJournal {
  std::string schema_version{kWorkJournalSchemaVersion};
  kelvo_support::Uuid node_id;
  WorkJournalPhase phase;

  // A fresh journal in the offered phase; checks nothing.
  static WorkJournal offered(const kelvo_support::Uuid& node_id, protocol::AssignmentGrant grant);

  // The grant of the current phase, whichever that is.
  const protocol::AssignmentGrant& grant() const;

  friend bool operator==(const WorkJournal&, const WorkJournal&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<WorkJournal>("WorkJournal", UnknownKeys::Refuse,
                               required("schemaVersion", &WorkJournal::schema_version),
                               required("nodeId", &WorkJournal::node_id),
                               required<PhaseForm>("phase", &WorkJournal::phase));
  }
};

}  // namespace kelvo_agent::journal
