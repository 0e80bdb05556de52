#pragma once

// The app-operation journal's records, their one accepted byte form and the checks every stored
// journal passes. The bounded chat and embedding requests belong to pool consumption: the journal
// keeps their canonical JSON text and reaches their rules through `PreparedRequestRules`.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/consume/consume_prepared.hpp"
#include "agent_core/protocol/consume_attribution.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_operations {

using kelvo_support::Uuid;
using ConsumeAppAttribution = kelvo_agent_core::protocol::ConsumeAppAttribution;

enum class JournalError : std::uint8_t {
  Unavailable,
  Busy,
  Full,
  IdempotencyConflict,
  TokenRevoked,
  Unknown,
  Stale,
  Invalid,
  Unwritable,
  CommitUncertain,
  // Another change was still at work on the journal for as long as the caller waits: nothing was
  // changed, and asking again is safe.
  WriterBusy,
};

// The stable code, e.g. "app_operation_journal_unavailable".
std::string_view journal_error_code(JournalError error);

inline constexpr std::string_view kJournalSchema = "kelvo.app-operations/1";
inline constexpr std::size_t kMaxJournalBytes = 3'144'704;
inline constexpr std::size_t kMaxTokens = 256;
inline constexpr std::size_t kMaxOperations = 256;
inline constexpr std::size_t kMaxChildren = 32;

enum class OperationKind : std::uint8_t { JobGroup, LlmRun, Embedding };
enum class TerminalOutcome : std::uint8_t { Completed, Cancelled, Failed, Refused };
enum class PromptCustody : std::uint8_t { Sealed, HubReadable };

constexpr auto json_words(OperationKind) {
  using W = kelvo_support::json::Word<OperationKind>;
  return std::array{W{"job-group", OperationKind::JobGroup}, W{"llm-run", OperationKind::LlmRun},
                    W{"embedding", OperationKind::Embedding}};
}
constexpr auto json_words(TerminalOutcome) {
  using W = kelvo_support::json::Word<TerminalOutcome>;
  return std::array{W{"completed", TerminalOutcome::Completed},
                    W{"cancelled", TerminalOutcome::Cancelled}, W{"failed", TerminalOutcome::Failed},
                    W{"refused", TerminalOutcome::Refused}};
}
constexpr auto json_words(PromptCustody) {
  using W = kelvo_support::json::Word<PromptCustody>;
  return std::array{W{"sealed", PromptCustody::Sealed}, W{"hub-readable", PromptCustody::HubReadable}};
}

std::string_view kind_word(OperationKind kind);

// ---- prepared requests ----------------------------------------------------------------------

struct PreparedShard {
  std::string digest;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const PreparedShard&, const PreparedShard&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PreparedShard;
    return record<R>("PreparedShard", UnknownKeys::Refuse, required("digest", &R::digest),
                     required("sizeBytes", &R::size_bytes));
  }
};

struct PreparedJobGroup {
  Uuid workload_id;
  std::string workload_name;
  std::string module_digest;
  std::uint32_t max_runtime_seconds = 0;
  std::optional<Uuid> target_node_id;
  std::vector<PreparedShard> shards;
  std::uint32_t max_attempts = 0;
  std::int32_t priority = 0;
  std::optional<ConsumeAppAttribution> app_attribution;
  friend bool operator==(const PreparedJobGroup&, const PreparedJobGroup&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PreparedJobGroup;
    return record<R>("PreparedJobGroup", UnknownKeys::Refuse, required("workloadId", &R::workload_id),
                     required("workloadName", &R::workload_name),
                     required("moduleDigest", &R::module_digest),
                     required("maxRuntimeSeconds", &R::max_runtime_seconds),
                     optional("targetNodeId", &R::target_node_id, WhenNone::Null),
                     required("shards", &R::shards), required("maxAttempts", &R::max_attempts),
                     required("priority", &R::priority),
                     optional("appAttribution", &R::app_attribution, WhenNone::Omit));
  }
};

// A chat or embedding request kept as the compact JSON its own writer produced. It holds the
// app's content, so every copy wipes itself.
struct PreparedText {
  std::string json;
  PreparedText() = default;
  explicit PreparedText(std::string text) : json(std::move(text)) {}
  PreparedText(const PreparedText&) = default;
  PreparedText(PreparedText&&) noexcept = default;
  PreparedText& operator=(const PreparedText& other);
  PreparedText& operator=(PreparedText&& other) noexcept;
  ~PreparedText();
  friend bool operator==(const PreparedText&, const PreparedText&) = default;
};

struct PreparedChatText : PreparedText {
  using PreparedText::PreparedText;
};
struct PreparedEmbedText : PreparedText {
  using PreparedText::PreparedText;
};

// Alternatives in the order of `OperationKind`.
using PreparedOperation = std::variant<PreparedJobGroup, PreparedChatText, PreparedEmbedText>;

OperationKind prepared_kind(const PreparedOperation& prepared);

struct PreparedState {
  std::string effective_request_sha256;
  PreparedOperation prepared;
  friend bool operator==(const PreparedState&, const PreparedState&) = default;
};

// The journal keeps pool consumption's own record of a sealed answer's key material.
using PreparedOutputRecovery = consume::PreparedOutputRecovery;

// What the journal needs to know of a chat or embedding request, once its own rules passed.
struct PreparedFacts {
  std::string model_digest;
  bool sealed = false;
  std::optional<std::uint32_t> dimensions;
  std::uint64_t input_count = 0;  // embedding inputs, counted inside the seal when sealed
  std::optional<ConsumeAppAttribution> app_attribution;
  // The sealed part's key material, which reopens the answer; none when hub-readable.
  std::optional<PreparedOutputRecovery> output_recovery;
};

// The rules of pool consumption over its prepared requests. `inspect` runs their journal
// validation; `hub_request` writes the exact body that submission posts under the key.
class PreparedRequestRules {
 public:
  virtual ~PreparedRequestRules() = default;
  virtual std::expected<PreparedFacts, JournalError> inspect(OperationKind kind,
                                                             std::string_view json) const = 0;
  virtual std::expected<std::string, JournalError> hub_request(OperationKind kind,
                                                               std::string_view json,
                                                               std::string_view hub_key) const = 0;
};

// The rules in force until pool consumption's prepared chat and embedding requests join: every
// such request is refused, so a journal holds job groups only.
std::shared_ptr<const PreparedRequestRules> job_group_rules();
// Pool consumption's own rules over its prepared chat and embedding requests.
std::shared_ptr<const PreparedRequestRules> consume_request_rules();

// ---- remote bindings ------------------------------------------------------------------------

struct JobGroupBinding {
  Uuid group_id;
  Uuid workload_id;
  std::uint32_t shard_count = 0;
  std::vector<Uuid> job_ids;
  friend bool operator==(const JobGroupBinding&, const JobGroupBinding&) = default;
};

struct LlmRunBinding {
  Uuid job_id;
  std::optional<Uuid> group_id;
  std::string model_digest;
  PromptCustody prompt_custody = PromptCustody::Sealed;
  friend bool operator==(const LlmRunBinding&, const LlmRunBinding&) = default;
};

struct EmbeddingBinding {
  Uuid job_id;
  std::optional<Uuid> group_id;
  std::string model_digest;
  PromptCustody prompt_custody = PromptCustody::Sealed;
  std::uint32_t dimensions = 0;
  std::uint32_t input_count = 0;
  friend bool operator==(const EmbeddingBinding&, const EmbeddingBinding&) = default;
};

using RemoteBinding = std::variant<JobGroupBinding, LlmRunBinding, EmbeddingBinding>;

OperationKind binding_kind(const RemoteBinding& binding);
// The group id of a job-group binding, the job id otherwise.
Uuid primary_remote_id(const RemoteBinding& binding);

// ---- record forms ---------------------------------------------------------------------------

namespace json = kelvo_support::json;

struct PreparedOperationForm {
  static json::ReadStatus read(json::Value v, PreparedOperation& out);
  static void write(json::Writer& w, const PreparedOperation& in);
};
struct RemoteBindingForm {
  static json::ReadStatus read(json::Value v, RemoteBinding& out);
  static void write(json::Writer& w, const RemoteBinding& in);
};
struct RecoveryForm {
  static json::ReadStatus read(json::Value v, PreparedOutputRecovery& out);
  static void write(json::Writer& w, const PreparedOutputRecovery& in);
};
// ---- the journal ----------------------------------------------------------------------------

struct CancelState {
  std::optional<std::string> effective_request_sha256;
  std::optional<PreparedOperation> prepared;
  std::optional<RemoteBinding> remote;
  bool had_submission = false;
  friend bool operator==(const CancelState&, const CancelState&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CancelState;
    return record<R>("CancelState", UnknownKeys::Refuse,
                     optional("effectiveRequestSha256", &R::effective_request_sha256, WhenNone::Null),
                     optional<PreparedOperationForm>("prepared", &R::prepared, WhenNone::Null),
                     optional<RemoteBindingForm>("remote", &R::remote, WhenNone::Null),
                     required("hadSubmission", &R::had_submission));
  }
};

struct PhasePreparing {
  friend bool operator==(const PhasePreparing&, const PhasePreparing&) = default;
};
struct PhasePrepared {
  PreparedState value;
  friend bool operator==(const PhasePrepared&, const PhasePrepared&) = default;
};
struct PhaseSubmitting {
  PreparedState value;
  friend bool operator==(const PhaseSubmitting&, const PhaseSubmitting&) = default;
};
struct PhaseActive {
  PreparedState value;
  RemoteBinding remote;
  friend bool operator==(const PhaseActive&, const PhaseActive&) = default;
};
struct PhaseCancelPending {
  CancelState value;
  friend bool operator==(const PhaseCancelPending&, const PhaseCancelPending&) = default;
};
struct PhaseTerminal {
  TerminalOutcome outcome = TerminalOutcome::Completed;
  std::optional<RemoteBinding> remote;
  std::optional<PreparedOutputRecovery> retained_output;
  // Why the hub never took a "refused" operation: the hub's own code, or the journal's when
  // the hub could not say; present exactly when refused, and written only then.
  std::optional<std::string> refusal_code;
  friend bool operator==(const PhaseTerminal&, const PhaseTerminal&) = default;
};

using OperationPhase = std::variant<PhasePreparing, PhasePrepared, PhaseSubmitting, PhaseActive,
                                    PhaseCancelPending, PhaseTerminal>;

// The prepared request a phase holds, if any.
const PreparedOperation* phase_prepared_operation(const OperationPhase& phase);
// The hub binding a phase holds, if any.
const RemoteBinding* phase_remote(const OperationPhase& phase);

struct PhaseForm {
  static json::ReadStatus read(json::Value v, OperationPhase& out);
  static void write(json::Writer& w, const OperationPhase& in);
};

struct TokenRecord {
  Uuid token_id;
  std::uint64_t revocation_epoch = 0;
  bool registry_revocation_confirmed = false;
  friend bool operator==(const TokenRecord&, const TokenRecord&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = TokenRecord;
    return record<R>("TokenRecord", UnknownKeys::Refuse, required("tokenId", &R::token_id),
                     required("revocationEpoch", &R::revocation_epoch),
                     required("registryRevocationConfirmed", &R::registry_revocation_confirmed));
  }
};

struct OperationRecord {
  Uuid operation_id;
  Uuid owner_token_id;
  Uuid requester_node_id;
  Uuid consume_pool_id;
  OperationKind kind = OperationKind::JobGroup;
  std::optional<Uuid> parent_operation_id;
  std::vector<Uuid> child_operation_ids;
  std::optional<std::string> caller_key_sha256;
  std::string caller_intent_sha256;
  std::string hub_idempotency_key;
  std::uint64_t preparation_epoch = 1;
  std::uint64_t submission_attempt = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  OperationPhase phase;
  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = OperationRecord;
    return record<R>(
        "OperationRecord", UnknownKeys::Refuse, required("operationId", &R::operation_id),
        required("ownerTokenId", &R::owner_token_id),
        required("requesterNodeId", &R::requester_node_id),
        required("consumePoolId", &R::consume_pool_id), required("kind", &R::kind),
        optional("parentOperationId", &R::parent_operation_id, WhenNone::Null),
        required("childOperationIds", &R::child_operation_ids),
        optional("callerKeySha256", &R::caller_key_sha256, WhenNone::Null),
        required("callerIntentSha256", &R::caller_intent_sha256),
        required("hubIdempotencyKey", &R::hub_idempotency_key),
        required("preparationEpoch", &R::preparation_epoch),
        required("submissionAttempt", &R::submission_attempt),
        required("createdAtMs", &R::created_at_ms), required("updatedAtMs", &R::updated_at_ms),
        required<PhaseForm>("phase", &R::phase));
  }
};

struct Journal {
  std::string schema_version{kJournalSchema};
  Uuid node_id;
  std::uint64_t revision = 1;
  std::uint64_t next_sequence = 0;
  std::vector<TokenRecord> tokens;
  std::vector<OperationRecord> operations;
  friend bool operator==(const Journal&, const Journal&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = Journal;
    return record<R>("Journal", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
                     required("nodeId", &R::node_id), required("revision", &R::revision),
                     required("nextSequence", &R::next_sequence), required("tokens", &R::tokens),
                     required("operations", &R::operations));
  }
};

// ---- operations -----------------------------------------------------------------------------

// `why`, when given, receives a sentence saying why the bytes were refused; it never quotes them.
std::expected<Journal, JournalError> decode_journal(std::string_view bytes, const Uuid& node_id,
                                                    const PreparedRequestRules& rules,
                                                    std::string* why = nullptr);
std::expected<std::string, JournalError> encode_journal(const Journal& journal);
std::expected<void, JournalError> validate_journal(const Journal& journal, const Uuid& node_id,
                                                   const PreparedRequestRules& rules);
// As `validate_journal`, but the checks that depend on one operation record alone are skipped for
// the records `unchanged` marks (by index): they passed them as they stand. A span of another
// length checks every record. `before` (by index, of the same length, or empty) names the last
// checked version of a changed record, so that a prepared request it carried unchanged is not
// inspected again.
std::expected<void, JournalError> validate_journal_changes(
    const Journal& journal, const Uuid& node_id, const PreparedRequestRules& rules,
    std::span<const std::uint8_t> unchanged, std::span<const OperationRecord* const> before = {});
std::expected<void, JournalError> validate_phase(const OperationRecord& record,
                                                 const PreparedRequestRules& rules,
                                                 const OperationRecord* before = nullptr);
std::expected<void, JournalError> validate_digest(std::string_view text);
// A refusal code the journal keeps: 1 to 64 lowercase letters, digits, "_", "-" and ".".
bool refusal_code_ok(std::string_view code);
// 2 to 120 lowercase letters, digits, "-" and ".", starting with a letter or digit.
bool workload_name_ok(std::string_view name);
std::string expected_hub_key(const Uuid& owner_token_id, OperationKind kind,
                             const OperationRecord& record);

std::expected<Journal, JournalError> clone_secret_value(const Journal& journal);
std::expected<PreparedOperation, JournalError> clone_secret_value(const PreparedOperation& prepared);
std::expected<PreparedOutputRecovery, JournalError> clone_secret_value(
    const PreparedOutputRecovery& recovery);

// Writers and readers of the records inside a journal; the reader gives the same result from
// text and from a buffered value.
std::string write_prepared_operation(const PreparedOperation& prepared);
std::expected<PreparedOperation, JournalError> read_prepared_operation(std::string_view text);
std::string write_remote_binding(const RemoteBinding& binding);
std::expected<RemoteBinding, JournalError> read_remote_binding(std::string_view text);

// ---- prepared request and binding checks ----------------------------------------------------

std::expected<std::string, JournalError> effective_request_sha256(
    const PreparedOperation& prepared, std::string_view hub_key, const PreparedRequestRules& rules);
std::expected<void, JournalError> validate_prepared(const PreparedOperation& prepared,
                                                    const PreparedRequestRules& rules);
std::expected<void, JournalError> validate_prepared_state(const OperationRecord& record,
                                                          const PreparedState& state,
                                                          const PreparedRequestRules& rules);
std::expected<void, JournalError> validate_remote_binding(const RemoteBinding& binding);
std::expected<void, JournalError> validate_remote_for_operation(const OperationRecord& record,
                                                                const RemoteBinding& binding,
                                                                const PreparedRequestRules& rules);
// The app attribution a prepared request carries; none also when its rules refuse it.
std::optional<ConsumeAppAttribution> prepared_attribution(const PreparedOperation& prepared,
                                                         const PreparedRequestRules& rules);
bool remote_identity_compatible(const RemoteBinding& stored, const RemoteBinding& incoming);

}  // namespace kelvo_agent::app_operations
