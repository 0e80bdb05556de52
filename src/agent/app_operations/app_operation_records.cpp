// Readers and writers of the journal's records, and the byte gates `decode_journal`,
// `encode_journal` and `clone_secret_value`.

#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "agent/app_operations/app_operations.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operations {

namespace {

using json::Kind;
using json::ReadStatus;
using json::Value;
using json::Writer;

// A text that may hold request content or a content key: zeroed before its memory goes.
class JournalWipedText {
 public:
  JournalWipedText() = default;
  JournalWipedText(const JournalWipedText&) = delete;
  JournalWipedText& operator=(const JournalWipedText&) = delete;
  ~JournalWipedText() { kelvo_support::wipe_string(text_); }
  std::string& get() { return text_; }

 private:
  std::string text_;
};

void wipe_content_key(std::array<std::uint8_t, 32>& key) noexcept {
  OPENSSL_cleanse(key.data(), key.size());
}

ReadStatus journal_refuse_at(Value at, json::ErrorKind kind, std::string message) {
  return std::unexpected(json::make_error(kind, at, std::move(message)));
}

// The single member `key` of an object, refusing a repeat; null when absent.
std::expected<std::optional<Value>, json::ReadError> journal_single_member(Value object,
                                                                   std::string_view key) {
  std::optional<Value> found;
  for (json::Member m : object.members()) {
    if (m.key != key) continue;
    if (found) {
      return std::unexpected(json::make_error(json::ErrorKind::DuplicateKey, m.value(),
                                              "duplicate field `" + std::string(key) + "`"));
    }
    found = m.value();
  }
  return found;
}

template <class E>
ReadStatus journal_read_word(Value v, E& out) {
  return json::Form<E>::read(v, out);
}

// Each kind's binding record carries its "kind" word as its first key.
struct JobGroupBindingRec {
  std::string kind;
  Uuid group_id;
  Uuid workload_id;
  std::uint32_t shard_count = 0;
  std::vector<Uuid> job_ids;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JobGroupBindingRec;
    return record<R>("RemoteBinding", UnknownKeys::Refuse, required("kind", &R::kind),
                     required("groupId", &R::group_id), required("workloadId", &R::workload_id),
                     required("shardCount", &R::shard_count), required("jobIds", &R::job_ids));
  }
};

struct LlmRunBindingRec {
  std::string kind;
  Uuid job_id;
  std::optional<Uuid> group_id;
  std::string model_digest;
  PromptCustody prompt_custody = PromptCustody::Sealed;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmRunBindingRec;
    return record<R>("RemoteBinding", UnknownKeys::Refuse, required("kind", &R::kind),
                     required("jobId", &R::job_id),
                     optional("groupId", &R::group_id, WhenNone::Null),
                     required("modelDigest", &R::model_digest),
                     required("promptCustody", &R::prompt_custody));
  }
};

struct EmbeddingBindingRec {
  std::string kind;
  Uuid job_id;
  std::optional<Uuid> group_id;
  std::string model_digest;
  PromptCustody prompt_custody = PromptCustody::Sealed;
  std::uint32_t dimensions = 0;
  std::uint32_t input_count = 0;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EmbeddingBindingRec;
    return record<R>("RemoteBinding", UnknownKeys::Refuse, required("kind", &R::kind),
                     required("jobId", &R::job_id),
                     optional("groupId", &R::group_id, WhenNone::Null),
                     required("modelDigest", &R::model_digest),
                     required("promptCustody", &R::prompt_custody),
                     required("dimensions", &R::dimensions),
                     required("inputCount", &R::input_count));
  }
};

struct JournalKeyBytesForm {
  static ReadStatus read(Value v, std::array<std::uint8_t, 32>& out) {
    if (v.kind() != Kind::Array || v.size() != out.size()) {
      return journal_refuse_at(v, json::ErrorKind::Type, "expected an array of 32 bytes");
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto st = json::Form<std::uint8_t>::read(v.item(i), out[i]);
      if (!st) return st;
    }
    return {};
  }
  static void write(Writer& w, const std::array<std::uint8_t, 32>& key) {
    w.begin_array();
    for (const std::uint8_t b : key) w.unsigned_integer(b);
    w.end_array();
  }
};

struct JournalRecoveryRec {
  Uuid envelope_id;
  std::array<std::uint8_t, 32> content_key{};
  std::vector<Uuid> recipients;
  std::string version;
  ~JournalRecoveryRec() { wipe_content_key(content_key); }
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JournalRecoveryRec;
    return record<R>("PreparedOutputRecovery", UnknownKeys::Refuse,
                     required("envelopeId", &R::envelope_id),
                     required<JournalKeyBytesForm>("contentKey", &R::content_key),
                     required("recipients", &R::recipients), required("version", &R::version));
  }
};

struct JournalPreparedStateRec {
  std::string effective_request_sha256;
  PreparedOperation prepared;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JournalPreparedStateRec;
    return record<R>("PreparedState", UnknownKeys::Refuse,
                     required("effectiveRequestSha256", &R::effective_request_sha256),
                     required<PreparedOperationForm>("prepared", &R::prepared));
  }
};

struct JournalPreparedStateForm {
  static ReadStatus read(Value v, PreparedState& out) {
    JournalPreparedStateRec rec;
    auto st = json::Form<JournalPreparedStateRec>::read(v, rec);
    if (!st) return st;
    out.effective_request_sha256 = std::move(rec.effective_request_sha256);
    out.prepared = std::move(rec.prepared);
    return {};
  }
  static void write(Writer& w, const PreparedState& in) {
    w.begin_object();
    w.key("effectiveRequestSha256");
    w.string(in.effective_request_sha256);
    w.key("prepared");
    PreparedOperationForm::write(w, in.prepared);
    w.end_object();
  }
};

// Phase bodies: "state" first, then the variant's own keys.
struct JournalPreparingRec {
  std::string state;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<JournalPreparingRec>("OperationPhase", UnknownKeys::Ignore,
                                required("state", &JournalPreparingRec::state));
  }
};

struct JournalHeldRec {
  std::string state;
  PreparedState value;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JournalHeldRec;
    return record<R>("OperationPhase", UnknownKeys::Refuse, required("state", &R::state),
                     required<JournalPreparedStateForm>("value", &R::value));
  }
};

struct JournalActiveRec {
  std::string state;
  PreparedState value;
  RemoteBinding remote;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JournalActiveRec;
    return record<R>("OperationPhase", UnknownKeys::Refuse, required("state", &R::state),
                     required<JournalPreparedStateForm>("value", &R::value),
                     required<RemoteBindingForm>("remote", &R::remote));
  }
};

struct JournalCancelRec {
  std::string state;
  CancelState value;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JournalCancelRec;
    return record<R>("OperationPhase", UnknownKeys::Refuse, required("state", &R::state),
                     required("value", &R::value));
  }
};

struct JournalTerminalRec {
  std::string state;
  TerminalOutcome outcome = TerminalOutcome::Completed;
  std::optional<RemoteBinding> remote;
  std::optional<PreparedOutputRecovery> retained_output;
  std::optional<std::string> refusal_code;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = JournalTerminalRec;
    // "refusalCode" only on a refused operation, so journals without one keep their bytes.
    return record<R>("OperationPhase", UnknownKeys::Refuse, required("state", &R::state),
                     required("outcome", &R::outcome),
                     optional<RemoteBindingForm>("remote", &R::remote, WhenNone::Null),
                     optional<RecoveryForm>("retainedOutput", &R::retained_output,
                                            WhenNone::Null),
                     optional("refusalCode", &R::refusal_code, WhenNone::Omit));
  }
};

constexpr std::array<std::string_view, 6> kJournalPhaseWords = {
    "preparing", "prepared", "submitting", "active", "cancel-pending", "terminal"};

}  // namespace

// ---- words and small views ------------------------------------------------------------------

std::string_view journal_error_code(JournalError error) {
  switch (error) {
    case JournalError::Unavailable:
      return "app_operation_journal_unavailable";
    case JournalError::Busy:
      return "app_operation_busy";
    case JournalError::Full:
      return "app_operation_journal_full";
    case JournalError::IdempotencyConflict:
      return "app_operation_idempotency_conflict";
    case JournalError::TokenRevoked:
      return "app_token_revoked";
    case JournalError::Unknown:
      return "app_operation_unknown";
    case JournalError::Stale:
      return "app_operation_stale";
    case JournalError::Invalid:
      return "app_operation_invalid";
    case JournalError::Unwritable:
      return "app_operation_journal_unwritable";
    case JournalError::CommitUncertain:
      return "app_operation_commit_uncertain";
    case JournalError::WriterBusy:
      return "app_operation_journal_busy";
  }
  return "app_operation_invalid";
}

std::string_view kind_word(OperationKind kind) { return json::word_text(kind); }

OperationKind prepared_kind(const PreparedOperation& prepared) {
  return static_cast<OperationKind>(prepared.index());
}

OperationKind binding_kind(const RemoteBinding& binding) {
  return static_cast<OperationKind>(binding.index());
}

Uuid primary_remote_id(const RemoteBinding& binding) {
  if (const auto* group = std::get_if<JobGroupBinding>(&binding)) return group->group_id;
  if (const auto* run = std::get_if<LlmRunBinding>(&binding)) return run->job_id;
  return std::get<EmbeddingBinding>(binding).job_id;
}

const PreparedOperation* phase_prepared_operation(const OperationPhase& phase) {
  if (const auto* p = std::get_if<PhasePrepared>(&phase)) return &p->value.prepared;
  if (const auto* p = std::get_if<PhaseSubmitting>(&phase)) return &p->value.prepared;
  if (const auto* p = std::get_if<PhaseActive>(&phase)) return &p->value.prepared;
  if (const auto* p = std::get_if<PhaseCancelPending>(&phase)) {
    return p->value.prepared ? &*p->value.prepared : nullptr;
  }
  return nullptr;
}

const RemoteBinding* phase_remote(const OperationPhase& phase) {
  if (const auto* p = std::get_if<PhaseActive>(&phase)) return &p->remote;
  if (const auto* p = std::get_if<PhaseCancelPending>(&phase)) {
    return p->value.remote ? &*p->value.remote : nullptr;
  }
  if (const auto* p = std::get_if<PhaseTerminal>(&phase)) return p->remote ? &*p->remote : nullptr;
  return nullptr;
}

PreparedText& PreparedText::operator=(const PreparedText& other) {
  if (this != &other) {
    kelvo_support::wipe_string(json);
    json = other.json;
  }
  return *this;
}

PreparedText& PreparedText::operator=(PreparedText&& other) noexcept {
  if (this != &other) {
    kelvo_support::wipe_string(json);
    json = std::move(other.json);
  }
  return *this;
}

PreparedText::~PreparedText() { kelvo_support::wipe_string(json); }

// ---- forms ----------------------------------------------------------------------------------

ReadStatus PreparedOperationForm::read(Value v, PreparedOperation& out) {
  if (v.kind() != Kind::Object) return journal_refuse_at(v, json::ErrorKind::Type, "struct PreparedOperation");
  std::optional<Value> kind_value;
  std::optional<Value> body;
  for (json::Member m : v.members()) {
    std::optional<Value>* slot = m.key == "kind" ? &kind_value : m.key == "value" ? &body : nullptr;
    if (slot == nullptr) {
      return journal_refuse_at(m.value(), json::ErrorKind::UnknownKey,
                       "unknown field `" + std::string(m.key) + "`, expected `kind` or `value`");
    }
    if (*slot) {
      return journal_refuse_at(m.value(), json::ErrorKind::DuplicateKey,
                       "duplicate field `" + std::string(m.key) + "`");
    }
    *slot = m.value();
  }
  if (!kind_value) return journal_refuse_at(v, json::ErrorKind::MissingKey, "missing field `kind`");
  if (!body) return journal_refuse_at(v, json::ErrorKind::MissingKey, "missing field `value`");
  OperationKind kind{};
  auto st = journal_read_word(*kind_value, kind);
  if (!st) return st;
  switch (kind) {
    case OperationKind::JobGroup: {
      PreparedJobGroup group;
      st = json::Form<PreparedJobGroup>::read(*body, group);
      if (!st) return st;
      out = std::move(group);
      return {};
    }
    case OperationKind::LlmRun:
    case OperationKind::Embedding: {
      if (body->kind() != Kind::Object) return journal_refuse_at(*body, json::ErrorKind::Type, "an object");
      std::string text = json::compact_text(*body);
      if (kind == OperationKind::LlmRun) {
        out = PreparedChatText(std::move(text));
      } else {
        out = PreparedEmbedText(std::move(text));
      }
      return {};
    }
  }
  return journal_refuse_at(v, json::ErrorKind::UnknownWord, "unknown kind");
}

void PreparedOperationForm::write(Writer& w, const PreparedOperation& in) {
  w.begin_object();
  w.key("kind");
  w.string(kind_word(prepared_kind(in)));
  w.key("value");
  if (const auto* group = std::get_if<PreparedJobGroup>(&in)) {
    json::Form<PreparedJobGroup>::write(w, *group);
  } else if (const auto* chat = std::get_if<PreparedChatText>(&in)) {
    w.raw(chat->json);
  } else {
    w.raw(std::get<PreparedEmbedText>(in).json);
  }
  w.end_object();
}

ReadStatus RemoteBindingForm::read(Value v, RemoteBinding& out) {
  if (v.kind() != Kind::Object) return journal_refuse_at(v, json::ErrorKind::Type, "struct RemoteBinding");
  auto kind_value = journal_single_member(v, "kind");
  if (!kind_value) return std::unexpected(std::move(kind_value.error()));
  if (!*kind_value) return journal_refuse_at(v, json::ErrorKind::MissingKey, "missing field `kind`");
  OperationKind kind{};
  auto st = journal_read_word(**kind_value, kind);
  if (!st) return st;
  switch (kind) {
    case OperationKind::JobGroup: {
      JobGroupBindingRec rec;
      st = json::Form<JobGroupBindingRec>::read(v, rec);
      if (!st) return st;
      out = JobGroupBinding{rec.group_id, rec.workload_id, rec.shard_count, std::move(rec.job_ids)};
      return {};
    }
    case OperationKind::LlmRun: {
      LlmRunBindingRec rec;
      st = json::Form<LlmRunBindingRec>::read(v, rec);
      if (!st) return st;
      out = LlmRunBinding{rec.job_id, rec.group_id, std::move(rec.model_digest), rec.prompt_custody};
      return {};
    }
    case OperationKind::Embedding: {
      EmbeddingBindingRec rec;
      st = json::Form<EmbeddingBindingRec>::read(v, rec);
      if (!st) return st;
      out = EmbeddingBinding{rec.job_id,         rec.group_id,   std::move(rec.model_digest),
                             rec.prompt_custody, rec.dimensions, rec.input_count};
      return {};
    }
  }
  return journal_refuse_at(v, json::ErrorKind::UnknownWord, "unknown kind");
}

void RemoteBindingForm::write(Writer& w, const RemoteBinding& in) {
  const std::string kind{kind_word(binding_kind(in))};
  if (const auto* g = std::get_if<JobGroupBinding>(&in)) {
    json::write(w, JobGroupBindingRec{kind, g->group_id, g->workload_id, g->shard_count, g->job_ids});
  } else if (const auto* r = std::get_if<LlmRunBinding>(&in)) {
    json::write(w, LlmRunBindingRec{kind, r->job_id, r->group_id, r->model_digest, r->prompt_custody});
  } else {
    const auto& e = std::get<EmbeddingBinding>(in);
    json::write(w, EmbeddingBindingRec{kind, e.job_id, e.group_id, e.model_digest, e.prompt_custody,
                                       e.dimensions, e.input_count});
  }
}

ReadStatus RecoveryForm::read(Value v, PreparedOutputRecovery& out) {
  JournalRecoveryRec rec;
  auto st = json::Form<JournalRecoveryRec>::read(v, rec);
  if (!st) return st;
  out.envelope_id = rec.envelope_id;
  out.content_key.bytes = rec.content_key;
  out.recipients = std::move(rec.recipients);
  out.version.text = std::move(rec.version);
  return {};
}

void RecoveryForm::write(Writer& w, const PreparedOutputRecovery& in) {
  w.begin_object();
  w.key("envelopeId");
  json::Form<Uuid>::write(w, in.envelope_id);
  w.key("contentKey");
  JournalKeyBytesForm::write(w, in.content_key.bytes);
  w.key("recipients");
  json::write(w, in.recipients);
  w.key("version");
  w.string(in.version.text);
  w.end_object();
}

ReadStatus PhaseForm::read(Value v, OperationPhase& out) {
  if (v.kind() != Kind::Object) return journal_refuse_at(v, json::ErrorKind::Type, "struct OperationPhase");
  auto state = journal_single_member(v, "state");
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return journal_refuse_at(v, json::ErrorKind::MissingKey, "missing field `state`");
  auto index = json::detail::find_word(**state, kJournalPhaseWords.data(), kJournalPhaseWords.size());
  if (!index) return std::unexpected(std::move(index.error()));
  ReadStatus st;
  switch (*index) {
    case 0: {
      JournalPreparingRec rec;
      st = json::Form<JournalPreparingRec>::read(v, rec);
      if (st) out = PhasePreparing{};
      return st;
    }
    case 1:
    case 2: {
      JournalHeldRec rec;
      st = json::Form<JournalHeldRec>::read(v, rec);
      if (!st) return st;
      if (*index == 1) {
        out = PhasePrepared{std::move(rec.value)};
      } else {
        out = PhaseSubmitting{std::move(rec.value)};
      }
      return {};
    }
    case 3: {
      JournalActiveRec rec;
      st = json::Form<JournalActiveRec>::read(v, rec);
      if (!st) return st;
      out = PhaseActive{std::move(rec.value), std::move(rec.remote)};
      return {};
    }
    case 4: {
      JournalCancelRec rec;
      st = json::Form<JournalCancelRec>::read(v, rec);
      if (!st) return st;
      out = PhaseCancelPending{std::move(rec.value)};
      return {};
    }
    default: {
      JournalTerminalRec rec;
      st = json::Form<JournalTerminalRec>::read(v, rec);
      if (!st) return st;
      out = PhaseTerminal{rec.outcome, std::move(rec.remote), std::move(rec.retained_output),
                          std::move(rec.refusal_code)};
      return {};
    }
  }
}

void PhaseForm::write(Writer& w, const OperationPhase& in) {
  w.begin_object();
  w.key("state");
  w.string(kJournalPhaseWords[in.index()]);
  if (const auto* p = std::get_if<PhasePrepared>(&in)) {
    w.key("value");
    JournalPreparedStateForm::write(w, p->value);
  } else if (const auto* s = std::get_if<PhaseSubmitting>(&in)) {
    w.key("value");
    JournalPreparedStateForm::write(w, s->value);
  } else if (const auto* a = std::get_if<PhaseActive>(&in)) {
    w.key("value");
    JournalPreparedStateForm::write(w, a->value);
    w.key("remote");
    RemoteBindingForm::write(w, a->remote);
  } else if (const auto* c = std::get_if<PhaseCancelPending>(&in)) {
    w.key("value");
    json::write(w, c->value);
  } else if (const auto* t = std::get_if<PhaseTerminal>(&in)) {
    w.key("outcome");
    w.string(json::word_text(t->outcome));
    w.key("remote");
    if (t->remote) {
      RemoteBindingForm::write(w, *t->remote);
    } else {
      w.null();
    }
    w.key("retainedOutput");
    if (t->retained_output) {
      RecoveryForm::write(w, *t->retained_output);
    } else {
      w.null();
    }
    if (t->refusal_code) {
      w.key("refusalCode");
      w.string(*t->refusal_code);
    }
  }
  w.end_object();
}

// ---- byte gates -----------------------------------------------------------------------------

std::expected<std::string, JournalError> encode_journal(const Journal& journal) {
  std::string out;
  Writer w(out);
  json::write(w, journal);
  if (out.size() > kMaxJournalBytes) {
    kelvo_support::wipe_string(out);
    return std::unexpected(JournalError::Full);
  }
  return out;
}

std::expected<Journal, JournalError> decode_journal(std::string_view bytes, const Uuid& node_id,
                                                    const PreparedRequestRules& rules,
                                                    std::string* why) {
  const auto refuse = [&](std::string reason) -> std::unexpected<JournalError> {
    if (why != nullptr) *why = std::move(reason);
    return std::unexpected(JournalError::Unavailable);
  };
  if (bytes.empty()) return refuse("the file is empty");
  if (bytes.size() > kMaxJournalBytes) {
    return refuse("the file is larger than " + std::to_string(kMaxJournalBytes) + " bytes");
  }
  // Only the reader's syntax errors are shown: they name a place, never the content there.
  auto doc = json::Document::parse(bytes);
  if (!doc) return refuse("not JSON: " + doc.error().to_string());
  Journal journal{};
  if (!json::Form<Journal>::read(doc->root(), journal)) {
    return refuse("not an app-operation journal record");
  }
  if (auto valid = validate_journal(journal, node_id, rules); !valid) {
    return refuse(std::string("its records do not hold together (") +
                  std::string(journal_error_code(valid.error())) + ")");
  }
  JournalWipedText again;
  Writer w(again.get());
  json::write(w, journal);
  if (again.get() != bytes) return refuse("it is not in the form this agent writes");
  return journal;
}

std::expected<Journal, JournalError> clone_secret_value(const Journal& journal) {
  // A member copy: every member that holds request content or a key wipes itself when it goes,
  // so no text of the whole journal is made and none lingers.
  return journal;
}

std::expected<PreparedOperation, JournalError> clone_secret_value(const PreparedOperation& prepared) {
  JournalWipedText text;
  Writer w(text.get());
  PreparedOperationForm::write(w, prepared);
  auto doc = json::Document::parse(text.get());
  if (!doc) return std::unexpected(JournalError::Invalid);
  PreparedOperation out;
  if (!PreparedOperationForm::read(doc->root(), out)) return std::unexpected(JournalError::Invalid);
  return out;
}

std::expected<PreparedOutputRecovery, JournalError> clone_secret_value(
    const PreparedOutputRecovery& recovery) {
  JournalWipedText text;
  Writer w(text.get());
  RecoveryForm::write(w, recovery);
  auto doc = json::Document::parse(text.get());
  if (!doc) return std::unexpected(JournalError::Invalid);
  PreparedOutputRecovery out;
  if (!RecoveryForm::read(doc->root(), out)) return std::unexpected(JournalError::Invalid);
  return out;
}

std::string write_prepared_operation(const PreparedOperation& prepared) {
  std::string out;
  Writer w(out);
  PreparedOperationForm::write(w, prepared);
  return out;
}

std::expected<PreparedOperation, JournalError> read_prepared_operation(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return std::unexpected(JournalError::Invalid);
  PreparedOperation out;
  if (!PreparedOperationForm::read(doc->root(), out)) return std::unexpected(JournalError::Invalid);
  return out;
}

std::string write_remote_binding(const RemoteBinding& binding) {
  std::string out;
  Writer w(out);
  RemoteBindingForm::write(w, binding);
  return out;
}

std::expected<RemoteBinding, JournalError> read_remote_binding(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return std::unexpected(JournalError::Invalid);
  RemoteBinding out;
  if (!RemoteBindingForm::read(doc->root(), out)) return std::unexpected(JournalError::Invalid);
  return out;
}

}  // namespace kelvo_agent::app_operations
