#include "agent/app_operations/app_operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "journal_records.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/json.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
using kelvo_support::Uuid;
using kelvo_test::journal_records::digest_of;
using kelvo_test::journal_records::id;
using kelvo_test::journal_records::kNode;
using kelvo_test::journal_records::kPool;
using kelvo_test::journal_records::kToken;
using ops::JournalError;
using ops::OperationKind;

const Uuid kOtherToken = id("00000000-0000-4000-8000-0000000000b2");

// Stands in for pool consumption's request rules: the body carries the facts in plain keys.
class TestRules final : public ops::PreparedRequestRules {
 public:
  std::expected<ops::PreparedFacts, JournalError> inspect(OperationKind,
                                                          std::string_view text) const override {
    auto doc = kelvo_support::json::Document::parse(text);
    if (!doc) return std::unexpected(JournalError::Invalid);
    ops::PreparedFacts facts;
    bool has_model = false;
    for (auto m : doc->root().members()) {
      if (m.key == "modelDigest") {
        facts.model_digest = std::string(m.value().string());
        has_model = true;
      } else if (m.key == "sealed") {
        facts.sealed = true;
      } else if (m.key == "dimensions") {
        facts.dimensions = static_cast<std::uint32_t>(std::stoul(std::string(m.value().number_lexeme())));
      } else if (m.key == "inputs") {
        facts.input_count = m.value().size();
      } else if (m.key == "tokenId") {
        facts.app_attribution = ops::ConsumeAppAttribution{*Uuid::parse(m.value().string()), {}};
      } else if (m.key == "broken") {
        return std::unexpected(JournalError::Invalid);
      }
    }
    if (!has_model) return std::unexpected(JournalError::Invalid);
    return facts;
  }
  std::expected<std::string, JournalError> hub_request(OperationKind, std::string_view text,
                                                       std::string_view key) const override {
    return "{\"body\":" + std::string(text) + ",\"idempotencyKey\":\"" + std::string(key) + "\"}";
  }
};

const TestRules kRules;

constexpr std::string_view kJobGroupGolden =
    "sha256:b4c733439c7e4aa0d71d8d50e03daff153a1ffc12cedf9d83d855adae7375e24";

ops::PreparedJobGroup job_group() {
  ops::PreparedJobGroup group;
  group.workload_id = id("00000000-0000-4000-8000-0000000000d1");
  group.workload_name = "render.tiles-2";
  group.module_digest = digest_of('1');
  group.max_runtime_seconds = 60;
  group.shards = {{digest_of('2'), 10}, {digest_of('3'), 0}};
  group.max_attempts = 3;
  group.priority = 0;
  return group;
}

// Created at 1 s and changed at 2 s, so a check can move either clock past the other.
ops::OperationRecord journal_operation(std::string_view op_id, OperationKind kind,
                                       ops::OperationPhase phase, std::uint64_t attempt) {
  return kelvo_test::journal_records::operation(op_id, kind, std::move(phase), attempt, 1000, 2000);
}

ops::PreparedState state_for(const ops::OperationRecord& op, ops::PreparedOperation prepared) {
  auto digest = ops::effective_request_sha256(prepared, op.hub_idempotency_key, kRules);
  EXPECT_TRUE(digest.has_value());
  return {digest.value_or(""), std::move(prepared)};
}

// Give a record that holds a prepared request its digest under its own hub key.
void seal_phase(ops::OperationRecord& op) {
  if (auto* p = std::get_if<ops::PhasePrepared>(&op.phase)) p->value = state_for(op, p->value.prepared);
  if (auto* s = std::get_if<ops::PhaseSubmitting>(&op.phase)) s->value = state_for(op, s->value.prepared);
  if (auto* a = std::get_if<ops::PhaseActive>(&op.phase)) a->value = state_for(op, a->value.prepared);
  if (auto* c = std::get_if<ops::PhaseCancelPending>(&op.phase); c && c->value.prepared) {
    c->value.effective_request_sha256 = state_for(op, *c->value.prepared).effective_request_sha256;
  }
}

const std::string kChat =
    R"({"modelDigest":"sha256:4444444444444444444444444444444444444444444444444444444444444444","prompt":"say \"hi\"\n"})";
const std::string kSealedChat =
    R"({"modelDigest":"sha256:4444444444444444444444444444444444444444444444444444444444444444","sealed":{}})";
const std::string kEmbed =
    R"({"modelDigest":"sha256:5555555555555555555555555555555555555555555555555555555555555555","dimensions":8,"inputs":["a","b"]})";

ops::LlmRunBinding chat_binding(std::string_view job, ops::PromptCustody custody) {
  return {id(job), std::nullopt, digest_of('4'), custody};
}

// A journal holding every phase, a parent with its child, a caller key and a retained output.
ops::Journal full_journal() {
  ops::Journal j;
  j.node_id = kNode;
  j.revision = 7;
  j.next_sequence = 5;
  j.tokens = {{kToken, 0, false}, {kOtherToken, 4, true}};

  auto preparing = journal_operation("00000000-0000-4000-8000-000000000001", OperationKind::LlmRun,
                                     ops::PhasePreparing{}, 0);
  preparing.caller_key_sha256 = digest_of('9');
  preparing.hub_idempotency_key = ops::expected_hub_key(kToken, OperationKind::LlmRun, preparing);

  auto prepared = journal_operation("00000000-0000-4000-8000-000000000002", OperationKind::JobGroup,
                                    ops::PhasePrepared{{"", job_group()}}, 0);
  auto parent = journal_operation("00000000-0000-4000-8000-000000000003", OperationKind::LlmRun,
                                  ops::PhaseSubmitting{{"", ops::PreparedChatText(kChat)}}, 1);
  auto child = journal_operation(
      "00000000-0000-4000-8000-000000000004", OperationKind::Embedding,
      ops::PhaseActive{
          {"", ops::PreparedEmbedText(kEmbed)},
          ops::EmbeddingBinding{id("00000000-0000-4000-8000-0000000000f1"), std::nullopt,
                                digest_of('5'), ops::PromptCustody::HubReadable, 8, 2}},
      2);
  child.parent_operation_id = parent.operation_id;
  parent.child_operation_ids = {child.operation_id};
  auto cancel =
      journal_operation("00000000-0000-4000-8000-000000000005", OperationKind::LlmRun,
                        ops::PhaseCancelPending{
                            {std::string(), ops::PreparedOperation{ops::PreparedChatText(kChat)},
                             ops::RemoteBinding{chat_binding("00000000-0000-4000-8000-0000000000f2",
                                                             ops::PromptCustody::HubReadable)},
                             true}},
                        1);
  ops::PreparedOutputRecovery kept;
  kept.envelope_id = id("00000000-0000-4000-8000-0000000000e1");
  kept.content_key.bytes.fill(7);
  kept.recipients = {kNode};
  kept.version.text = "kelvo.sealed-run/2";
  auto terminal = journal_operation(
      "00000000-0000-4000-8000-000000000006", OperationKind::LlmRun,
      ops::PhaseTerminal{ops::TerminalOutcome::Completed,
                         ops::RemoteBinding{chat_binding("00000000-0000-4000-8000-0000000000f3",
                                                         ops::PromptCustody::Sealed)},
                         kept},
      1);
  for (auto* op : {&prepared, &parent, &child, &cancel}) seal_phase(*op);
  j.operations = {preparing, prepared, parent, child, cancel, terminal};
  return j;
}

std::string encoded(const ops::Journal& j) {
  auto bytes = ops::encode_journal(j);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AppOperationJournal, EncodesOneCanonicalFormThatDecodesAndClonesToTheSameBytes) {
  const auto journal = full_journal();
  ASSERT_TRUE(ops::validate_journal(journal, kNode, kRules).has_value());
  const std::string bytes = encoded(journal);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_NE(bytes.find(R"("parentOperationId":null)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("targetNodeId":null)"), std::string::npos);
  EXPECT_EQ(bytes.find("appAttribution"), std::string::npos);
  EXPECT_NE(bytes.find(R"("retainedOutput":{"envelopeId":"00000000-0000-4000-8000-0000000000e1","contentKey":[7,7,)"),
            std::string::npos);
  EXPECT_EQ(bytes.rfind(R"({"schemaVersion":"kelvo.app-operations/1","nodeId":)", 0), 0U);

  auto decoded = ops::decode_journal(bytes, kNode, kRules);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, journal);
  auto clone = ops::clone_secret_value(journal);
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(encoded(*clone), bytes);

  // Every stored form other than the writer's own is refused, with a reason that names what is
  // wrong and never quotes the content.
  struct Refused {
    std::string name, text, reason;
  };
  const std::string canonical = "it is not in the form this agent writes";
  const std::string not_record = "not an app-operation journal record";
  const std::string apart = "its records do not hold together";
  const std::vector<Refused> refused = {
      {"empty", "", "the file is empty"},
      {"final line break", bytes + "\n", canonical},
      {"space after the first key", replace_once(bytes, R"("schemaVersion":)", R"("schemaVersion": )"), canonical},
      {"two keys swapped", replace_once(bytes, R"("revision":7,"nextSequence":5)", R"("nextSequence":5,"revision":7)"), canonical},
      {"null key left out", replace_once(bytes, R"("parentOperationId":null,)", ""), canonical},
      {"uppercase identifier", replace_once(bytes, "0000000000b1", "0000000000B1"), canonical},
      {"escaped solidus", replace_once(bytes, "kelvo.sealed-run/2", R"(kelvo.sealed-run\/2)"), canonical},
      {"other node", replace_once(bytes, "00000000000a", "00000000000b"), apart},
      {"schema", replace_once(bytes, "app-operations/1", "app-operations/2"), apart},
      {"revision 0", replace_once(bytes, R"("revision":7)", R"("revision":0)"), apart},
      {"leading zero", replace_once(bytes, R"("revision":7)", R"("revision":07)"), "not JSON: "},
      {"unknown key", replace_once(bytes, R"("tokens":)", R"("extra":1,"tokens":)"), not_record},
      {"state word", replace_once(bytes, R"("state":"preparing")", R"("state":"waiting")"), not_record},
      {"cut short", bytes.substr(0, bytes.size() / 2), "not JSON: "},
  };
  for (const auto& c : refused) {
    std::string why;
    auto result = ops::decode_journal(c.text, kNode, kRules, &why);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), JournalError::Unavailable) << c.name;
    EXPECT_TRUE(why.starts_with(c.reason)) << c.name << ": " << why;
    for (const auto* content : {"waiting", "preparing", "sealed-run", "0000000000"}) {
      EXPECT_EQ(why.find(content), std::string::npos) << c.name << ": " << why;
    }
  }
  EXPECT_FALSE(ops::decode_journal(bytes, Uuid{}, kRules).has_value());

  // A refusal's code is written after the terminal's other keys, and only for a refusal.
  auto refused_journal = journal;
  refused_journal.operations[5].phase =
      ops::PhaseTerminal{ops::TerminalOutcome::Refused, std::nullopt, std::nullopt, "rate_limited"};
  const std::string with_code = encoded(refused_journal);
  EXPECT_NE(with_code.find(R"("outcome":"refused","remote":null,"retainedOutput":null,)"
                           R"("refusalCode":"rate_limited"})"),
            std::string::npos);
  auto read_back = ops::decode_journal(with_code, kNode, kRules);
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(*read_back, refused_journal);
  const std::vector<std::pair<std::string, std::string>> miscoded = {
      {"null code", replace_once(with_code, R"("rate_limited")", "null")},
      {"code left out", replace_once(with_code, R"(,"refusalCode":"rate_limited")", "")},
      {"code on a completed run",
       replace_once(bytes, R"("kelvo.sealed-run/2"}})", R"("kelvo.sealed-run/2"},"refusalCode":"x"})")},
  };
  for (const auto& [name, text] : miscoded) {
    EXPECT_FALSE(ops::decode_journal(text, kNode, kRules).has_value()) << name;
  }
}

TEST(AppOperationJournal, SizeBoundHoldsAtExactly3144704Bytes) {
  auto journal = full_journal();
  auto& parent = journal.operations[2];
  const std::string base = encoded(journal);
  // Grow the chat prompt until the journal sits exactly on its bound.
  const std::size_t grow = ops::kMaxJournalBytes - base.size();
  const std::string big_chat = replace_once(kChat, "say", std::string(grow + 3, 'x'));
  std::get<ops::PhaseSubmitting>(parent.phase).value.prepared = ops::PreparedChatText(big_chat);
  seal_phase(parent);
  const std::string at_bound = encoded(journal);
  ASSERT_EQ(at_bound.size(), ops::kMaxJournalBytes);
  EXPECT_TRUE(ops::decode_journal(at_bound, kNode, kRules).has_value());
  EXPECT_EQ(ops::decode_journal(at_bound + " ", kNode, kRules).error(), JournalError::Unavailable);

  std::get<ops::PhaseSubmitting>(parent.phase).value.prepared =
      ops::PreparedChatText(replace_once(big_chat, "xx", "xxx"));
  EXPECT_EQ(ops::encode_journal(journal).error(), JournalError::Full);
}

struct Mutation {
  std::string name;
  std::function<void(ops::Journal&)> change;
  std::optional<JournalError> expected;  // none: still valid
};

TEST(AppOperationJournal, ValidationRefusesEachBrokenRule) {
  using ops::Journal;
  const auto op = [](Journal& j, std::size_t i) -> ops::OperationRecord& { return j.operations[i]; };
  const auto rekey = [](ops::OperationRecord& o) {
    o.hub_idempotency_key = ops::expected_hub_key(o.owner_token_id, o.kind, o);
    seal_phase(o);
  };
  const auto fresh_token = [](Journal& j) {
    for (int i = 0; i < 255; ++i) {
      std::array<std::uint8_t, 16> b{};
      b[0] = 0x40;
      b[15] = static_cast<std::uint8_t>(i);
      b[14] = 0x77;
      j.tokens.push_back({Uuid(b), 0, false});
    }
  };
  const std::vector<Mutation> cases = {
      {"256 tokens", [&](Journal& j) { j.tokens.pop_back(); fresh_token(j); }, std::nullopt},
      {"257 tokens", [&](Journal& j) { fresh_token(j); }, JournalError::Invalid},
      {"257 operations",
       [&](Journal& j) {
         while (j.operations.size() < 257) {
           auto extra = j.operations[0];
           std::array<std::uint8_t, 16> b{};
           b[0] = 0x50;
           b[15] = static_cast<std::uint8_t>(j.operations.size());
           b[14] = static_cast<std::uint8_t>(j.operations.size() >> 8U);
           extra.operation_id = Uuid(b);
           extra.caller_key_sha256.reset();
           rekey(extra);
           j.operations.push_back(extra);
         }
       },
       JournalError::Invalid},
      {"two zero epochs", [](Journal& j) { j.tokens[1].revocation_epoch = 0; j.tokens[1].registry_revocation_confirmed = false; }, std::nullopt},
      {"shared epoch", [](Journal& j) { j.tokens[0].revocation_epoch = 4; }, JournalError::Invalid},
      {"epoch at next sequence", [](Journal& j) { j.tokens[1].revocation_epoch = 5; }, std::nullopt},
      {"epoch above next sequence", [](Journal& j) { j.tokens[1].revocation_epoch = 6; }, JournalError::Invalid},
      {"confirmed without epoch", [](Journal& j) { j.tokens[0].registry_revocation_confirmed = true; }, JournalError::Invalid},
      {"repeated token", [](Journal& j) { j.tokens[1].token_id = kToken; }, JournalError::Invalid},
      {"owner without record", [&](Journal& j) { op(j, 1).owner_token_id = id("00000000-0000-4000-8000-0000000000b9"); rekey(op(j, 1)); }, JournalError::Invalid},
      {"other requester", [&](Journal& j) { op(j, 1).requester_node_id = kOtherToken; }, JournalError::Invalid},
      {"nil pool", [&](Journal& j) { op(j, 1).consume_pool_id = Uuid{}; }, JournalError::Invalid},
      {"updated before created", [&](Journal& j) { op(j, 1).updated_at_ms = 999; }, JournalError::Invalid},
      {"epoch 0", [&](Journal& j) { op(j, 1).preparation_epoch = 0; }, JournalError::Invalid},
      {"uppercase caller key", [&](Journal& j) { op(j, 0).caller_key_sha256 = "sha256:" + std::string(64, 'A'); }, JournalError::Invalid},
      {"short caller key", [&](Journal& j) { op(j, 0).caller_key_sha256 = "sha256:" + std::string(63, 'a'); }, JournalError::Invalid},
      {"hub key of another kind", [&](Journal& j) { op(j, 1).hub_idempotency_key = ops::expected_hub_key(kToken, OperationKind::LlmRun, op(j, 1)); }, JournalError::Invalid},
      {"same caller key, same kind and owner",
       [&](Journal& j) { op(j, 5).caller_key_sha256 = digest_of('9'); rekey(op(j, 5)); }, JournalError::Invalid},
      {"same caller key under another kind",
       [&](Journal& j) { op(j, 1).caller_key_sha256 = digest_of('9'); rekey(op(j, 1)); }, std::nullopt},
      {"child not listed by parent", [&](Journal& j) { op(j, 2).child_operation_ids.clear(); }, JournalError::Invalid},
      {"listed child names no parent", [&](Journal& j) { op(j, 3).parent_operation_id.reset(); }, JournalError::Invalid},
      {"child listed twice", [&](Journal& j) { op(j, 2).child_operation_ids.push_back(op(j, 3).operation_id); }, JournalError::Invalid},
      {"child of a job group",
       [&](Journal& j) { op(j, 1).child_operation_ids = {op(j, 3).operation_id}; op(j, 3).parent_operation_id = op(j, 1).operation_id; }, JournalError::Invalid},
      {"33 children", [&](Journal& j) { op(j, 2).child_operation_ids.resize(33, op(j, 3).operation_id); }, JournalError::Invalid},
      {"prepared with an attempt", [&](Journal& j) { op(j, 1).submission_attempt = 1; }, JournalError::Invalid},
      {"preparing with an attempt", [&](Journal& j) { op(j, 0).submission_attempt = 1; }, JournalError::Invalid},
      {"submitting without an attempt", [&](Journal& j) { op(j, 2).submission_attempt = 0; }, JournalError::Invalid},
      {"active without an attempt", [&](Journal& j) { op(j, 3).submission_attempt = 0; }, JournalError::Invalid},
      {"stored digest of another key", [&](Journal& j) { std::get<ops::PhasePrepared>(op(j, 1).phase).value.effective_request_sha256 = digest_of('0'); }, JournalError::Invalid},
      {"cancel had submission without attempt", [&](Journal& j) { op(j, 4).submission_attempt = 0; }, JournalError::Invalid},
      {"cancel digest without request",
       [&](Journal& j) { std::get<ops::PhaseCancelPending>(op(j, 4).phase).value.prepared.reset(); }, JournalError::Invalid},
      {"cancel remote without submission",
       [&](Journal& j) { auto& c = std::get<ops::PhaseCancelPending>(op(j, 4).phase).value; c.had_submission = false; op(j, 4).submission_attempt = 0; }, JournalError::Invalid},
      {"cancel remote without request",
       [&](Journal& j) { auto& c = std::get<ops::PhaseCancelPending>(op(j, 4).phase).value; c.prepared.reset(); c.effective_request_sha256.reset(); }, JournalError::Stale},
      {"active custody against the request",
       [&](Journal& j) { std::get<ops::EmbeddingBinding>(std::get<ops::PhaseActive>(op(j, 3).phase).remote).prompt_custody = ops::PromptCustody::Sealed; }, JournalError::Invalid},
      {"retained output of a failed run",
       [&](Journal& j) { std::get<ops::PhaseTerminal>(op(j, 5).phase).outcome = ops::TerminalOutcome::Failed; }, JournalError::Invalid},
      {"retained output of hub-readable custody",
       [&](Journal& j) { std::get<ops::PhaseTerminal>(op(j, 5).phase).remote = chat_binding("00000000-0000-4000-8000-0000000000f3", ops::PromptCustody::HubReadable); }, JournalError::Invalid},
      {"retained output without remote",
       [&](Journal& j) { std::get<ops::PhaseTerminal>(op(j, 5).phase).remote.reset(); }, JournalError::Invalid},
      {"retained output for 65 recipients",
       [&](Journal& j) {
         auto& r = std::get<ops::PhaseTerminal>(op(j, 5).phase).retained_output->recipients;
         for (int i = 1; i <= 64; ++i) {
           std::array<std::uint8_t, 16> b{};
           b[15] = static_cast<std::uint8_t>(i);
           r.push_back(Uuid(b));
         }
       },
       JournalError::Invalid},
      {"unknown sealed version",
       [&](Journal& j) { std::get<ops::PhaseTerminal>(op(j, 5).phase).retained_output->version.text = "kelvo.sealed-run/3"; }, JournalError::Invalid},
      {"bare terminal",
       [&](Journal& j) { op(j, 5).phase = ops::PhaseTerminal{ops::TerminalOutcome::Cancelled, std::nullopt, std::nullopt, std::nullopt}; }, std::nullopt},
      {"refused with its code",
       [&](Journal& j) { op(j, 5).phase = ops::PhaseTerminal{ops::TerminalOutcome::Refused, std::nullopt, std::nullopt, "rate_limited"}; }, std::nullopt},
      {"refused without a code",
       [&](Journal& j) { op(j, 5).phase = ops::PhaseTerminal{ops::TerminalOutcome::Refused, std::nullopt, std::nullopt, std::nullopt}; }, JournalError::Invalid},
      {"a code on a cancelled operation",
       [&](Journal& j) { op(j, 5).phase = ops::PhaseTerminal{ops::TerminalOutcome::Cancelled, std::nullopt, std::nullopt, "rate_limited"}; }, JournalError::Invalid},
      {"refusal code with a space",
       [&](Journal& j) { op(j, 5).phase = ops::PhaseTerminal{ops::TerminalOutcome::Refused, std::nullopt, std::nullopt, "rate limited"}; }, JournalError::Invalid},
      {"refusal code of 65",
       [&](Journal& j) { op(j, 5).phase = ops::PhaseTerminal{ops::TerminalOutcome::Refused, std::nullopt, std::nullopt, std::string(65, 'a')}; }, JournalError::Invalid},
      {"refused with a hub binding",
       [&](Journal& j) {
         auto& terminal = std::get<ops::PhaseTerminal>(op(j, 5).phase);
         terminal.outcome = ops::TerminalOutcome::Refused;
         terminal.retained_output.reset();
         terminal.refusal_code = "rate_limited";
       },
       JournalError::Invalid},
      {"two llm runs on one hub job",
       [&](Journal& j) { std::get<ops::PhaseCancelPending>(op(j, 4).phase).value.remote = chat_binding("00000000-0000-4000-8000-0000000000f3", ops::PromptCustody::HubReadable); }, JournalError::Invalid},
      {"llm run and embedding on one id",
       [&](Journal& j) { std::get<ops::PhaseCancelPending>(op(j, 4).phase).value.remote = chat_binding("00000000-0000-4000-8000-0000000000f1", ops::PromptCustody::HubReadable); }, std::nullopt},
      {"attribution of another token",
       [&](Journal& j) {
         auto& group = std::get<ops::PreparedJobGroup>(std::get<ops::PhasePrepared>(op(j, 1).phase).value.prepared);
         group.app_attribution = ops::ConsumeAppAttribution{kOtherToken, std::nullopt};
         seal_phase(op(j, 1));
       },
       JournalError::Invalid},
      {"child attribution unlike its parent's",
       [&](Journal& j) {
         std::string with_token = replace_once(kEmbed, "\"dimensions\"", "\"tokenId\":\"" + kToken.to_string() + "\",\"dimensions\"");
         std::get<ops::PhaseActive>(op(j, 3).phase).value.prepared = ops::PreparedEmbedText(with_token);
         seal_phase(op(j, 3));
       },
       JournalError::Invalid},
  };
  for (const auto& c : cases) {
    auto journal = full_journal();
    c.change(journal);
    auto result = ops::validate_journal(journal, kNode, kRules);
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << ops::journal_error_code(result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
      // A stored journal that breaks a rule never decodes, and nothing ends the process.
      auto bytes = ops::encode_journal(journal);
      if (bytes) {
        EXPECT_EQ(ops::decode_journal(*bytes, kNode, kRules).error(), JournalError::Unavailable) << c.name;
      }
    }
  }
}

TEST(AppOperationJournal, HubKeyIsTheTokenKindLetterAndCallerOrGeneratedDigest) {
  auto op = journal_operation("00000000-0000-4000-8000-000000000003", OperationKind::LlmRun,
                              ops::PhasePreparing{}, 0);
  std::string input = "kelvo.app-operation-generated-key/1";
  input.push_back('\0');
  for (auto b : op.operation_id.bytes()) input.push_back(static_cast<char>(b));
  const auto generated = kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  const std::string generated_hex = kelvo_support::sha256_digest_text(generated).substr(7);
  const std::string key = ops::expected_hub_key(kToken, OperationKind::LlmRun, op);
  EXPECT_EQ(key, "agent-app-v1:" + kToken.to_string() + ":l:" + generated_hex);
  EXPECT_EQ(key.size(), 116U);
  op.caller_key_sha256 = digest_of('c');
  EXPECT_EQ(ops::expected_hub_key(kToken, OperationKind::Embedding, op),
            "agent-app-v1:" + kToken.to_string() + ":e:" + std::string(64, 'c'));
}

TEST(AppOperationPrepared, JobGroupBoundsAndDigestKeyForm) {
  struct Case {
    std::string name;
    std::function<void(ops::PreparedJobGroup&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"one-byte name", [](auto& g) { g.workload_name = "a"; }, false},
      {"two letters", [](auto& g) { g.workload_name = "ab"; }, true},
      {"leading hyphen", [](auto& g) { g.workload_name = "-ab"; }, false},
      {"upper case", [](auto& g) { g.workload_name = "aB"; }, false},
      {"120 bytes", [](auto& g) { g.workload_name = std::string(120, 'a'); }, true},
      {"121 bytes", [](auto& g) { g.workload_name = std::string(121, 'a'); }, false},
      {"runtime 9", [](auto& g) { g.max_runtime_seconds = 9; }, false},
      {"runtime 10", [](auto& g) { g.max_runtime_seconds = 10; }, true},
      {"runtime 3600", [](auto& g) { g.max_runtime_seconds = 3600; }, true},
      {"runtime 3601", [](auto& g) { g.max_runtime_seconds = 3601; }, false},
      {"no shards", [](auto& g) { g.shards.clear(); }, false},
      {"1024 shards", [](auto& g) { g.shards.resize(1024, g.shards[0]); }, true},
      {"1025 shards", [](auto& g) { g.shards.resize(1025, g.shards[0]); }, false},
      {"shard 675000", [](auto& g) { g.shards[0].size_bytes = 675'000; }, true},
      {"shard 675001", [](auto& g) { g.shards[0].size_bytes = 675'001; }, false},
      {"uppercase shard digest", [](auto& g) { g.shards[0].digest = "sha256:" + std::string(64, 'F'); }, false},
      {"attempts 2", [](auto& g) { g.max_attempts = 2; }, false},
      {"attempts 4", [](auto& g) { g.max_attempts = 4; }, false},
      {"priority 1", [](auto& g) { g.priority = 1; }, false},
      {"priority -1", [](auto& g) { g.priority = -1; }, false},
      {"nil target", [](auto& g) { g.target_node_id = Uuid{}; }, false},
      {"nil workload", [](auto& g) { g.workload_id = Uuid{}; }, false},
  };
  for (const auto& c : cases) {
    auto group = job_group();
    c.change(group);
    const ops::PreparedOperation prepared{group};
    EXPECT_EQ(ops::validate_prepared(prepared, kRules).has_value(), c.valid) << c.name;
    EXPECT_EQ(ops::effective_request_sha256(prepared, "agent-app-v1:0123", kRules).has_value(), c.valid)
        << c.name;
  }

  const ops::PreparedOperation group{job_group()};
  for (const auto& [key, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(15, 'k'), false}, {std::string(16, 'k'), true}, {std::string(200, 'k'), true},
           {std::string(201, 'k'), false}, {"agent-app-v1/0123456", false}, {"agent app v1:01234", false},
           {"agent-app-v1:0123~", true}}) {
    EXPECT_EQ(ops::effective_request_sha256(group, key, kRules).has_value(), ok) << key;
  }
  // The digest binds the key, and stays the same across runs.
  const auto a = ops::effective_request_sha256(group, "agent-app-v1:aaaaaaaa", kRules);
  const auto b = ops::effective_request_sha256(group, "agent-app-v1:bbbbbbbb", kRules);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *ops::effective_request_sha256(group, "agent-app-v1:aaaaaaaa", kRules));
}

TEST(AppOperationPrepared, JobGroupDigestFramesEachFieldWithItsLength) {
  // The figure below was computed apart from this code, field by field as the format lays out.
  auto group = job_group();
  group.target_node_id = id("00000000-0000-4000-8000-0000000000aa");
  group.app_attribution = ops::ConsumeAppAttribution{kToken, std::string("notes")};
  const auto digest = ops::effective_request_sha256(ops::PreparedOperation{group},
                                                    "agent-app-v1:0123456789", kRules);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, kJobGroupGolden);
}

TEST(AppOperationPrepared, RecordsReadInEitherOrderAndWriteTheirNullsBack) {
  const std::string group_text =
      R"({"workloadId":"00000000-0000-4000-8000-0000000000d1","workloadName":"ab","moduleDigest":")" +
      digest_of('1') + R"(","maxRuntimeSeconds":60,"shards":[{"digest":")" + digest_of('2') +
      R"(","sizeBytes":1}],"maxAttempts":3,"priority":0})";
  auto kind_first = ops::read_prepared_operation(R"({"kind":"job-group","value":)" + group_text + "}");
  auto value_first = ops::read_prepared_operation(R"({"value":)" + group_text + R"(,"kind":"job-group"})");
  ASSERT_TRUE(kind_first && value_first);
  EXPECT_EQ(*kind_first, *value_first);
  const std::string written = ops::write_prepared_operation(*kind_first);
  EXPECT_NE(written.find(R"("targetNodeId":null)"), std::string::npos);
  EXPECT_EQ(written.find("appAttribution"), std::string::npos);
  EXPECT_FALSE(ops::read_prepared_operation(R"({"kind":"job-group","value":)" + group_text + R"(,"x":1})"));
  EXPECT_FALSE(ops::read_prepared_operation(R"({"kind":"job-group","kind":"job-group","value":)" + group_text + "}"));
  EXPECT_FALSE(ops::read_prepared_operation(R"({"kind":"batch","value":)" + group_text + "}"));

  auto run = ops::read_remote_binding(R"({"kind":"llm-run","jobId":"00000000-0000-4000-8000-0000000000f1","modelDigest":")" +
                                      digest_of('4') + R"(","promptCustody":"sealed"})");
  ASSERT_TRUE(run.has_value());
  EXPECT_NE(ops::write_remote_binding(*run).find(R"("groupId":null)"), std::string::npos);
  EXPECT_FALSE(ops::read_remote_binding(R"({"jobId":"00000000-0000-4000-8000-0000000000f1"})"));
  EXPECT_FALSE(ops::read_remote_binding(R"({"kind":"llm-run","jobId":"00000000-0000-4000-8000-0000000000f1","modelDigest":")" +
                                        digest_of('4') + R"(","promptCustody":"clear"})"));
}

TEST(AppOperationPrepared, BindingChecksAndCompatibility) {
  const Uuid a = id("00000000-0000-4000-8000-0000000000a1");
  const Uuid b = id("00000000-0000-4000-8000-0000000000a2");
  const Uuid c = id("00000000-0000-4000-8000-0000000000a3");
  const Uuid group = id("00000000-0000-4000-8000-0000000000a9");
  const Uuid workload = job_group().workload_id;
  const auto groups = [&](std::vector<Uuid> jobs, std::uint32_t count) {
    return ops::RemoteBinding{ops::JobGroupBinding{group, workload, count, std::move(jobs)}};
  };
  const auto embed = [&](std::uint32_t dims, std::uint32_t inputs) {
    return ops::RemoteBinding{ops::EmbeddingBinding{a, std::nullopt, digest_of('5'),
                                                    ops::PromptCustody::HubReadable, dims, inputs}};
  };
  for (const auto& [name, binding, ok] : std::vector<std::tuple<std::string, ops::RemoteBinding, bool>>{
           {"empty job list", groups({}, 2), true},
           {"repeated job", groups({a, a}, 2), false},
           {"more jobs than shards", groups({a, b, c}, 2), false},
           {"zero shards", groups({}, 0), false},
           {"8192 dimensions", embed(8192, 1), true},
           {"8193 dimensions", embed(8193, 1), false},
           {"0 dimensions", embed(0, 1), false},
           {"64 inputs", embed(8, 64), true},
           {"65 inputs", embed(8, 65), false}}) {
    EXPECT_EQ(ops::validate_remote_binding(binding).has_value(), ok) << name;
  }

  EXPECT_TRUE(ops::remote_identity_compatible(groups({a, b}, 3), groups({b, a, c}, 3)));
  EXPECT_FALSE(ops::remote_identity_compatible(groups({b, a, c}, 3), groups({a, b}, 3)));
  EXPECT_TRUE(ops::remote_identity_compatible(groups({b, a}, 3), groups({a, b}, 3)));
  EXPECT_NE(groups({b, a}, 3), groups({a, b}, 3));
  ops::RemoteBinding with_group = chat_binding("00000000-0000-4000-8000-0000000000f1", ops::PromptCustody::Sealed);
  std::get<ops::LlmRunBinding>(with_group).group_id = group;
  const ops::RemoteBinding without_group = chat_binding("00000000-0000-4000-8000-0000000000f1", ops::PromptCustody::Sealed);
  EXPECT_TRUE(ops::remote_identity_compatible(without_group, with_group));
  EXPECT_NE(without_group, with_group);

  // The binding must agree with the request it answers; a phase without one is stale.
  auto sealed_run =
      journal_operation("00000000-0000-4000-8000-000000000003", OperationKind::LlmRun,
                        ops::PhasePrepared{{"", ops::PreparedChatText(kSealedChat)}}, 0);
  EXPECT_TRUE(ops::validate_remote_for_operation(sealed_run, without_group, kRules).has_value());
  EXPECT_EQ(ops::validate_remote_for_operation(
                sealed_run, chat_binding("00000000-0000-4000-8000-0000000000f1", ops::PromptCustody::HubReadable), kRules)
                .error(),
            JournalError::Invalid);
  EXPECT_EQ(ops::validate_remote_for_operation(sealed_run, groups({}, 2), kRules).error(),
            JournalError::Invalid);
  sealed_run.phase = ops::PhasePreparing{};
  EXPECT_EQ(ops::validate_remote_for_operation(sealed_run, without_group, kRules).error(),
            JournalError::Stale);
}

}  // namespace
