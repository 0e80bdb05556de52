// The consistency rules every stored journal meets, the effective request digest that pins a
// prepared request to its hub key, and the checks over hub bindings.

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "agent/app_operations/app_operations.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operations {

namespace {

using Result = std::expected<void, JournalError>;

Result journal_invalid() { return std::unexpected(JournalError::Invalid); }

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One framed field of the job-group digest: its length as 8 big-endian bytes, then its bytes.
class FieldHash {
 public:
  void bytes(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t n = data.size();
    for (int i = 7; i >= 0; --i) {
      length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xffU);
      n >>= 8U;
    }
    hash_.update(length);
    hash_.update(data);
  }
  void text(std::string_view t) { bytes(text_bytes(t)); }
  void uuid(const Uuid& id) { bytes(id.bytes()); }
  void u32(std::uint32_t n) {
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(n >> 24U),
                                        static_cast<std::uint8_t>(n >> 16U),
                                        static_cast<std::uint8_t>(n >> 8U),
                                        static_cast<std::uint8_t>(n)};
    bytes(b);
  }
  void u64(std::uint64_t n) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 7; i >= 0; --i) {
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xffU);
      n >>= 8U;
    }
    bytes(b);
  }
  std::string finish() {
    const auto digest = hash_.finish();
    return kelvo_support::sha256_digest_text(digest);
  }

 private:
  kelvo_support::crypto::Sha256 hash_;
};

bool hub_key_form_ok(std::string_view key) {
  if (key.size() < 16 || key.size() > 200) return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == ':' || c == '~';
  });
}

}  // namespace

bool workload_name_ok(std::string_view name) {
  if (name.size() < 2 || name.size() > 120) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front())) return false;
  return std::ranges::all_of(name.substr(1), [&](char c) {
    return lower_or_digit(c) || c == '-' || c == '.';
  });
}

namespace {

Result validate_job_group(const PreparedJobGroup& group) {
  if (group.workload_id == Uuid{}) return journal_invalid();
  if (group.target_node_id && *group.target_node_id == Uuid{}) return journal_invalid();
  if (!workload_name_ok(group.workload_name)) return journal_invalid();
  if (!validate_digest(group.module_digest)) return journal_invalid();
  if (group.max_runtime_seconds < 10 || group.max_runtime_seconds > 3600) return journal_invalid();
  if (group.shards.empty() || group.shards.size() > 1024) return journal_invalid();
  if (group.max_attempts != 3 || group.priority != 0) return journal_invalid();
  if (group.app_attribution && !group.app_attribution->valid()) return journal_invalid();
  for (const auto& shard : group.shards) {
    if (!validate_digest(shard.digest) || shard.size_bytes > 675'000) return journal_invalid();
  }
  return {};
}

std::expected<std::string, JournalError> job_group_digest(const PreparedJobGroup& group,
                                                          std::string_view hub_key) {
  {
    // The stored form must read back and stay within bounds before it is digested.
    std::string text = write_prepared_operation(PreparedOperation{group});
    auto back = read_prepared_operation(text);
    kelvo_support::wipe_string(text);
    if (!back || !std::holds_alternative<PreparedJobGroup>(*back)) return std::unexpected(JournalError::Invalid);
    if (!validate_job_group(std::get<PreparedJobGroup>(*back))) {
      return std::unexpected(JournalError::Invalid);
    }
  }
  FieldHash h;
  h.text("kelvo.app-operation-request/1");
  h.text("workload-registration");
  h.text(group.workload_name);
  h.text("1.0.0");
  h.text(group.module_digest);
  h.text("internal");
  h.text("linux,macos,windows");
  h.text("x86_64,aarch64");
  h.u32(group.max_runtime_seconds);
  h.text("runner-class:none");
  h.u32(1);
  h.u64(134'217'728);
  h.u64(16'777'216);
  h.text("accelerator:none");
  h.text("job-group-create");
  h.uuid(group.workload_id);
  h.text(hub_key);
  h.u32(group.max_attempts);
  h.u32(static_cast<std::uint32_t>(group.priority));
  if (group.target_node_id) {
    h.text("target");
    h.uuid(*group.target_node_id);
  } else {
    h.text("any-target");
  }
  if (group.app_attribution) {
    h.text("app-attribution/1");
    h.uuid(group.app_attribution->token_id);
    if (group.app_attribution->declared_name) {
      h.text("declared-name");
      h.text(*group.app_attribution->declared_name);
    } else {
      h.text("no-declared-name");
    }
  }
  h.text("replica-count:none");
  h.u64(group.shards.size());
  for (const auto& shard : group.shards) {
    h.text(shard.digest);
    h.u64(shard.size_bytes);
  }
  return h.finish();
}

// The text of a chat or an embedding; callers have already set a job group aside.
const PreparedText& prepared_text(const PreparedOperation& prepared) {
  if (const auto* chat = std::get_if<PreparedChatText>(&prepared)) return *chat;
  return std::get<PreparedEmbedText>(prepared);
}

Result validate_remote_kind_rules(const PreparedOperation& prepared, const RemoteBinding& binding,
                                  const PreparedRequestRules& rules) {
  if (const auto* group = std::get_if<PreparedJobGroup>(&prepared)) {
    const auto& remote = std::get<JobGroupBinding>(binding);
    if (remote.workload_id != group->workload_id) return journal_invalid();
    if (remote.shard_count != group->shards.size()) return journal_invalid();
    if (remote.job_ids.size() > remote.shard_count) return journal_invalid();
    return {};
  }
  auto facts = rules.inspect(prepared_kind(prepared), prepared_text(prepared).json);
  if (!facts) return journal_invalid();
  const PromptCustody custody = facts->sealed ? PromptCustody::Sealed : PromptCustody::HubReadable;
  if (const auto* run = std::get_if<LlmRunBinding>(&binding)) {
    if (run->model_digest != facts->model_digest || run->prompt_custody != custody) {
      return journal_invalid();
    }
    return {};
  }
  const auto& embed = std::get<EmbeddingBinding>(binding);
  if (embed.model_digest != facts->model_digest || embed.prompt_custody != custody) {
    return journal_invalid();
  }
  if (!facts->dimensions || *facts->dimensions != embed.dimensions) return journal_invalid();
  if (facts->input_count != embed.input_count) return journal_invalid();
  return {};
}

class JobGroupRules final : public PreparedRequestRules {
 public:
  std::expected<PreparedFacts, JournalError> inspect(OperationKind, std::string_view) const override {
    return std::unexpected(JournalError::Invalid);
  }
  std::expected<std::string, JournalError> hub_request(OperationKind, std::string_view,
                                                       std::string_view) const override {
    return std::unexpected(JournalError::Invalid);
  }
};

}  // namespace

std::optional<ConsumeAppAttribution> prepared_attribution(const PreparedOperation& prepared,
                                                         const PreparedRequestRules& rules) {
  if (const auto* group = std::get_if<PreparedJobGroup>(&prepared)) return group->app_attribution;
  auto facts = rules.inspect(prepared_kind(prepared), prepared_text(prepared).json);
  if (!facts) return std::nullopt;
  return facts->app_attribution;
}

std::shared_ptr<const PreparedRequestRules> job_group_rules() {
  return std::make_shared<const JobGroupRules>();
}

bool refusal_code_ok(std::string_view code) {
  return !code.empty() && code.size() <= 64 && std::ranges::all_of(code, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

Result validate_digest(std::string_view text) {
  if (!kelvo_support::is_sha256_digest_text(text)) return journal_invalid();
  return {};
}

std::string expected_hub_key(const Uuid& owner_token_id, OperationKind kind,
                             const OperationRecord& record) {
  std::string digest;
  if (record.caller_key_sha256) {
    digest = *record.caller_key_sha256;
  } else {
    kelvo_support::crypto::Sha256 hash;
    constexpr std::string_view tag = "kelvo.app-operation-generated-key/1";
    hash.update(text_bytes(tag));
    const std::array<std::uint8_t, 1> zero{0};
    hash.update(zero);
    hash.update(record.operation_id.bytes());
    const auto bytes = hash.finish();
    digest = kelvo_support::sha256_digest_text(bytes);
  }
  constexpr std::string_view letters = "jle";
  std::string key = "agent-app-v1:";
  key += owner_token_id.to_string();
  key += ':';
  key += letters[static_cast<std::size_t>(kind)];
  key += ':';
  key += std::string_view(digest).substr(std::min<std::size_t>(7, digest.size()));
  return key;
}

std::expected<std::string, JournalError> effective_request_sha256(
    const PreparedOperation& prepared, std::string_view hub_key, const PreparedRequestRules& rules) {
  if (!hub_key_form_ok(hub_key)) return std::unexpected(JournalError::Invalid);
  if (const auto* group = std::get_if<PreparedJobGroup>(&prepared)) {
    return job_group_digest(*group, hub_key);
  }
  const OperationKind kind = prepared_kind(prepared);
  const std::string_view body = prepared_text(prepared).json;
  auto facts = rules.inspect(kind, body);
  if (!facts) return std::unexpected(JournalError::Invalid);
  auto request = rules.hub_request(kind, body, hub_key);
  if (!request) return std::unexpected(JournalError::Invalid);
  std::string text;
  if (kind == OperationKind::LlmRun) {
    text = std::move(*request);
  } else {
    if (!facts->dimensions) {
      kelvo_support::wipe_string(*request);
      return std::unexpected(JournalError::Invalid);
    }
    text = "[\"kelvo.app-operation-embedding-request/1\",";
    text += *request;
    text += ',';
    text += std::to_string(*facts->dimensions);
    text += ']';
    kelvo_support::wipe_string(*request);
  }
  const auto digest = kelvo_support::crypto::sha256(text_bytes(text));
  kelvo_support::wipe_string(text);
  return kelvo_support::sha256_digest_text(digest);
}

Result validate_prepared(const PreparedOperation& prepared, const PreparedRequestRules& rules) {
  if (const auto* group = std::get_if<PreparedJobGroup>(&prepared)) return validate_job_group(*group);
  if (!rules.inspect(prepared_kind(prepared), prepared_text(prepared).json)) {
    return journal_invalid();
  }
  return {};
}

// The prepared request and its digest that a checked version of the record carried.
std::pair<const PreparedOperation*, const std::string*> checked_prepared(
    const OperationRecord& record, const OperationRecord* before) {
  if (before == nullptr || before->kind != record.kind ||
      before->hub_idempotency_key != record.hub_idempotency_key) {
    return {nullptr, nullptr};
  }
  return std::visit(
      [](const auto& phase) -> std::pair<const PreparedOperation*, const std::string*> {
        using P = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<P, PhasePrepared> || std::is_same_v<P, PhaseSubmitting> ||
                      std::is_same_v<P, PhaseActive>) {
          return {&phase.value.prepared, &phase.value.effective_request_sha256};
        } else if constexpr (std::is_same_v<P, PhaseCancelPending>) {
          if (!phase.value.prepared || !phase.value.effective_request_sha256) return {};
          return {&*phase.value.prepared, &*phase.value.effective_request_sha256};
        } else {
          return {nullptr, nullptr};
        }
      },
      before->phase);
}

// Inspecting a prepared request (and hashing it) is the dearest check of a record; a request
// that passed it under the same kind and hub key passes it again.
bool carried_over(const OperationRecord& record, const OperationRecord* before,
                  const PreparedOperation& prepared, const std::string& digest) {
  const auto [was, was_digest] = checked_prepared(record, before);
  return was != nullptr && *was_digest == digest && *was == prepared;
}

Result validate_prepared_state(const OperationRecord& record, const PreparedState& state,
                               const PreparedRequestRules& rules,
                               const OperationRecord* before = nullptr) {
  if (prepared_kind(state.prepared) != record.kind) return journal_invalid();
  if (carried_over(record, before, state.prepared, state.effective_request_sha256)) return {};
  if (!validate_digest(state.effective_request_sha256)) return journal_invalid();
  if (auto ok = validate_prepared(state.prepared, rules); !ok) return ok;
  auto digest = effective_request_sha256(state.prepared, record.hub_idempotency_key, rules);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != state.effective_request_sha256) return journal_invalid();
  return {};
}

Result validate_remote_binding(const RemoteBinding& binding) {
  if (const auto* group = std::get_if<JobGroupBinding>(&binding)) {
    if (group->group_id == Uuid{} || group->workload_id == Uuid{}) return journal_invalid();
    if (group->shard_count < 1) return journal_invalid();
    if (group->job_ids.size() > group->shard_count || group->job_ids.size() > 1024) {
      return journal_invalid();
    }
    std::set<Uuid> seen;
    for (const auto& id : group->job_ids) {
      if (id == Uuid{} || !seen.insert(id).second) return journal_invalid();
    }
    return {};
  }
  const auto check_run = [](const Uuid& job, const std::optional<Uuid>& group,
                            const std::string& model) -> Result {
    if (job == Uuid{}) return journal_invalid();
    if (group && *group == Uuid{}) return journal_invalid();
    return validate_digest(model);
  };
  if (const auto* run = std::get_if<LlmRunBinding>(&binding)) {
    return check_run(run->job_id, run->group_id, run->model_digest);
  }
  const auto& embed = std::get<EmbeddingBinding>(binding);
  if (auto ok = check_run(embed.job_id, embed.group_id, embed.model_digest); !ok) return ok;
  if (embed.dimensions < 1 || embed.dimensions > 8192) return journal_invalid();
  if (embed.input_count < 1 || embed.input_count > 64) return journal_invalid();
  return {};
}

Result validate_remote_for_operation(const OperationRecord& record, const RemoteBinding& binding,
                                     const PreparedRequestRules& rules) {
  if (binding_kind(binding) != record.kind) return journal_invalid();
  const PreparedOperation* prepared = phase_prepared_operation(record.phase);
  if (prepared == nullptr) return std::unexpected(JournalError::Stale);
  if (prepared_kind(*prepared) != binding_kind(binding)) return journal_invalid();
  return validate_remote_kind_rules(*prepared, binding, rules);
}

bool remote_identity_compatible(const RemoteBinding& stored, const RemoteBinding& incoming) {
  if (stored.index() != incoming.index()) return false;
  if (const auto* a = std::get_if<JobGroupBinding>(&stored)) {
    const auto& b = std::get<JobGroupBinding>(incoming);
    if (a->group_id != b.group_id || a->workload_id != b.workload_id ||
        a->shard_count != b.shard_count) {
      return false;
    }
    const std::set<Uuid> theirs(b.job_ids.begin(), b.job_ids.end());
    return std::ranges::all_of(a->job_ids, [&](const Uuid& id) { return theirs.contains(id); });
  }
  if (const auto* a = std::get_if<LlmRunBinding>(&stored)) {
    const auto& b = std::get<LlmRunBinding>(incoming);
    return a->job_id == b.job_id && a->model_digest == b.model_digest &&
           a->prompt_custody == b.prompt_custody;
  }
  const auto& a = std::get<EmbeddingBinding>(stored);
  const auto& b = std::get<EmbeddingBinding>(incoming);
  return a.job_id == b.job_id && a.model_digest == b.model_digest &&
         a.prompt_custody == b.prompt_custody && a.dimensions == b.dimensions &&
         a.input_count == b.input_count;
}

Result validate_phase(const OperationRecord& record, const PreparedRequestRules& rules,
                      const OperationRecord* before) {
  const auto& phase = record.phase;
  const std::uint64_t attempt = record.submission_attempt;
  if (std::holds_alternative<PhasePreparing>(phase)) {
    return attempt == 0 ? Result{} : journal_invalid();
  }
  if (const auto* p = std::get_if<PhasePrepared>(&phase)) {
    if (attempt != 0) return journal_invalid();
    return validate_prepared_state(record, p->value, rules, before);
  }
  if (const auto* s = std::get_if<PhaseSubmitting>(&phase)) {
    if (attempt < 1) return journal_invalid();
    return validate_prepared_state(record, s->value, rules, before);
  }
  if (const auto* a = std::get_if<PhaseActive>(&phase)) {
    if (attempt < 1) return journal_invalid();
    if (auto ok = validate_prepared_state(record, a->value, rules, before); !ok) return ok;
    return validate_remote_for_operation(record, a->remote, rules);
  }
  if (const auto* c = std::get_if<PhaseCancelPending>(&phase)) {
    const CancelState& state = c->value;
    if (state.had_submission != (attempt >= 1)) return journal_invalid();
    if (state.effective_request_sha256.has_value() != state.prepared.has_value()) {
      return journal_invalid();
    }
    if (state.remote && !state.had_submission) return journal_invalid();
    if (state.effective_request_sha256 && !validate_digest(*state.effective_request_sha256)) {
      return journal_invalid();
    }
    if (state.prepared) {
      if (prepared_kind(*state.prepared) != record.kind) return journal_invalid();
      if (!carried_over(record, before, *state.prepared, *state.effective_request_sha256)) {
        if (auto ok = validate_prepared(*state.prepared, rules); !ok) return ok;
        auto digest = effective_request_sha256(*state.prepared, record.hub_idempotency_key, rules);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != *state.effective_request_sha256) return journal_invalid();
      }
    }
    if (state.remote) return validate_remote_for_operation(record, *state.remote, rules);
    return {};
  }
  const auto& terminal = std::get<PhaseTerminal>(phase);
  // A refusal names its code, and what was refused never reached the hub's books.
  const bool refused = terminal.outcome == TerminalOutcome::Refused;
  if (refused != terminal.refusal_code.has_value()) return journal_invalid();
  if (refused && (!refusal_code_ok(*terminal.refusal_code) || terminal.remote)) {
    return journal_invalid();
  }
  if (terminal.remote) {
    if (auto ok = validate_remote_binding(*terminal.remote); !ok) return ok;
    if (binding_kind(*terminal.remote) != record.kind) return journal_invalid();
  }
  if (terminal.retained_output) {
    const auto& kept = *terminal.retained_output;
    if (!kelvo_agent_core::sealed_run::known_version(kept.version.text)) return journal_invalid();
    if (kept.envelope_id == Uuid{}) return journal_invalid();
    if (kept.recipients.empty() || kept.recipients.size() > 64) return journal_invalid();
    std::set<Uuid> seen;
    for (const auto& id : kept.recipients) {
      if (id == Uuid{} || !seen.insert(id).second) return journal_invalid();
    }
    if (!terminal.remote || binding_kind(*terminal.remote) == OperationKind::JobGroup) {
      return journal_invalid();
    }
    if (terminal.outcome != TerminalOutcome::Completed) return journal_invalid();
    const PromptCustody custody =
        std::visit([](const auto& b) -> PromptCustody {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, JobGroupBinding>) {
            return PromptCustody::HubReadable;
          } else {
            return b.prompt_custody;
          }
        }, *terminal.remote);
    if (custody != PromptCustody::Sealed) return journal_invalid();
  }
  return {};
}

Result validate_journal(const Journal& journal, const Uuid& node_id,
                        const PreparedRequestRules& rules) {
  return validate_journal_changes(journal, node_id, rules, {});
}

Result validate_journal_changes(const Journal& journal, const Uuid& node_id,
                                const PreparedRequestRules& rules, std::span<const std::uint8_t> unchanged,
                                std::span<const OperationRecord* const> before) {
  const auto index_of = [&](const OperationRecord& op) {
    return static_cast<std::size_t>(&op - journal.operations.data());
  };
  const auto fresh = [&](const OperationRecord& op) {
    return unchanged.size() != journal.operations.size() || !unchanged[index_of(op)];
  };
  const auto checked_before = [&](const OperationRecord& op) -> const OperationRecord* {
    return before.size() == journal.operations.size() ? before[index_of(op)] : nullptr;
  };
  if (journal.schema_version != kJournalSchema) return journal_invalid();
  if (journal.node_id == Uuid{} || journal.node_id != node_id) return journal_invalid();
  if (journal.revision < 1) return journal_invalid();
  if (journal.tokens.size() > kMaxTokens || journal.operations.size() > kMaxOperations) {
    return journal_invalid();
  }
  std::set<Uuid> token_ids;
  std::set<std::uint64_t> epochs;
  for (const auto& token : journal.tokens) {
    if (token.token_id == Uuid{} || !token_ids.insert(token.token_id).second) {
      return journal_invalid();
    }
    if (token.revocation_epoch == 0) {
      if (token.registry_revocation_confirmed) return journal_invalid();
    } else if (token.revocation_epoch > journal.next_sequence ||
               !epochs.insert(token.revocation_epoch).second) {
      return journal_invalid();
    }
  }
  const auto find_op = [&](const Uuid& id) -> const OperationRecord* {
    for (const auto& op : journal.operations) {
      if (op.operation_id == id) return &op;
    }
    return nullptr;
  };
  std::set<Uuid> operation_ids;
  std::set<std::tuple<OperationKind, Uuid, std::string>> caller_keys;
  std::set<std::pair<OperationKind, Uuid>> remote_ids;
  for (const auto& op : journal.operations) {
    if (op.operation_id == Uuid{} || op.consume_pool_id == Uuid{}) return journal_invalid();
    if (!operation_ids.insert(op.operation_id).second) return journal_invalid();
    if (!token_ids.contains(op.owner_token_id)) return journal_invalid();
    if (op.requester_node_id != node_id) return journal_invalid();
    if (op.child_operation_ids.size() > kMaxChildren) return journal_invalid();
    if (op.preparation_epoch < 1) return journal_invalid();
    if (op.updated_at_ms < op.created_at_ms) return journal_invalid();
    if (!validate_digest(op.caller_intent_sha256)) return journal_invalid();
    if (op.caller_key_sha256 && !validate_digest(*op.caller_key_sha256)) return journal_invalid();
    const bool checked = fresh(op);
    if (checked && op.hub_idempotency_key != expected_hub_key(op.owner_token_id, op.kind, op)) {
      return journal_invalid();
    }
    if (op.caller_key_sha256 &&
        !caller_keys.emplace(op.kind, op.owner_token_id, *op.caller_key_sha256).second) {
      return journal_invalid();
    }
    if (op.parent_operation_id) {
      if (op.kind != OperationKind::Embedding) return journal_invalid();
      const OperationRecord* parent = find_op(*op.parent_operation_id);
      if (parent == nullptr || parent->owner_token_id != op.owner_token_id ||
          parent->consume_pool_id != op.consume_pool_id || parent->kind != OperationKind::LlmRun ||
          std::ranges::find(parent->child_operation_ids, op.operation_id) ==
              parent->child_operation_ids.end()) {
        return journal_invalid();
      }
    }
    std::set<Uuid> children;
    for (const auto& child_id : op.child_operation_ids) {
      if (!children.insert(child_id).second) return journal_invalid();
      const OperationRecord* child = find_op(child_id);
      if (child == nullptr || op.kind != OperationKind::LlmRun ||
          child->kind != OperationKind::Embedding || child->parent_operation_id != op.operation_id ||
          child->owner_token_id != op.owner_token_id || child->consume_pool_id != op.consume_pool_id) {
        return journal_invalid();
      }
    }
    // What depends on the record alone held when it was stored and still holds unchanged.
    if (checked) {
      if (auto ok = validate_phase(op, rules, checked_before(op)); !ok) return ok;
    }
    const PreparedOperation* prepared = phase_prepared_operation(op.phase);
    const OperationRecord* parent = op.parent_operation_id ? find_op(*op.parent_operation_id) : nullptr;
    // The attribution is read from the request: one carried over under the same owner was read.
    const auto carried = [&] {
      const OperationRecord* was = checked_before(op);
      if (was == nullptr || was->owner_token_id != op.owner_token_id) return false;
      const auto [now_prepared, now_digest] = checked_prepared(op, &op);
      return now_prepared != nullptr && carried_over(op, was, *now_prepared, *now_digest);
    };
    if (prepared != nullptr &&
        ((checked && !carried()) || (parent != nullptr && fresh(*parent)))) {
      const auto attribution = prepared_attribution(*prepared, rules);
      if (attribution && attribution->token_id != op.owner_token_id) return journal_invalid();
      if (parent != nullptr) {
        const PreparedOperation* parent_prepared = phase_prepared_operation(parent->phase);
        if (parent_prepared != nullptr &&
            prepared_attribution(*parent_prepared, rules) != attribution) {
          return journal_invalid();
        }
      }
    }
    if (const RemoteBinding* remote = phase_remote(op.phase)) {
      if (checked) {
        if (auto ok = validate_remote_binding(*remote); !ok) return ok;
      }
      if (!remote_ids.emplace(op.kind, primary_remote_id(*remote)).second) return journal_invalid();
    }
  }
  return {};
}

}  // namespace kelvo_agent::app_operations
