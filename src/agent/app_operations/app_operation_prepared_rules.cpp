// Pool consumption's prepared chat and embedding requests, as the journal checks and posts them.
// Every decoded copy holds the app's content, so each is wiped before it is released.

#include <memory>

#include "agent/app_operations/app_operation_prepared_read.hpp"
#include "agent/consume/consume_prepared.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operations {

namespace {

namespace protocol = kelvo_agent_core::protocol;

void wipe_content(protocol::ConsumeLlmRunCreateRequest& request) {
  if (request.prompt) kelvo_support::wipe_string(*request.prompt);
}
void wipe_content(protocol::ConsumeEmbedCreateRequest& request) {
  if (request.inputs) {
    for (auto& input : *request.inputs) kelvo_support::wipe_string(input);
  }
}

// A hub request written from a decoded one, which is wiped once written.
template <class Request>
std::string written_request(Request request) {
  std::string text = kelvo_support::json::write(request);
  wipe_content(request);
  return text;
}

template <class T>
std::expected<WipedPrepared<T>, JournalError> read_prepared(std::string_view text) {
  auto read = kelvo_support::json::read<T>(text);
  if (!read) return std::unexpected(JournalError::Invalid);
  WipedPrepared<T> out(std::move(*read));
  wipe_prepared_content(*read);
  return out;
}

std::optional<PreparedOutputRecovery> recovery_of(const std::optional<consume::PreparedSeal>& seal) {
  if (!seal) return std::nullopt;
  return PreparedOutputRecovery{seal->envelope.envelope_id, seal->content_key, seal->recipients,
                                {seal->envelope.schema_version}};
}

class ConsumeRequestRules final : public PreparedRequestRules {
 public:
  std::expected<PreparedFacts, JournalError> inspect(OperationKind kind,
                                                     std::string_view json) const override {
    if (kind == OperationKind::LlmRun) {
      auto chat = read_prepared_chat(json);
      if (!chat) return std::unexpected(chat.error());
      if (!(*chat)->validate_for_journal()) return std::unexpected(JournalError::Invalid);
      return PreparedFacts{(*chat)->model_digest, (*chat)->sealed.has_value(), std::nullopt, 0,
                           (*chat)->app_attribution, recovery_of((*chat)->sealed)};
    }
    if (kind == OperationKind::Embedding) {
      auto embed = read_prepared_embed(json);
      if (!embed) return std::unexpected(embed.error());
      if (!(*embed)->validate_for_journal()) return std::unexpected(JournalError::Invalid);
      auto counts = (*embed)->input_and_sealed_recipient_counts();
      if (!counts) return std::unexpected(JournalError::Invalid);
      return PreparedFacts{(*embed)->model_digest, (*embed)->sealed.has_value(),
                           (*embed)->dimensions,   counts->first,
                           (*embed)->app_attribution, recovery_of((*embed)->sealed)};
    }
    return std::unexpected(JournalError::Invalid);
  }

  std::expected<std::string, JournalError> hub_request(OperationKind kind, std::string_view json,
                                                       std::string_view hub_key) const override {
    if (kind == OperationKind::LlmRun) {
      auto chat = read_prepared_chat(json);
      if (!chat) return std::unexpected(chat.error());
      return written_request((*chat)->request(hub_key));
    }
    if (kind == OperationKind::Embedding) {
      auto embed = read_prepared_embed(json);
      if (!embed) return std::unexpected(embed.error());
      return written_request((*embed)->request(hub_key));
    }
    return std::unexpected(JournalError::Invalid);
  }
};

}  // namespace

void wipe_prepared_content(consume::PreparedChat& chat) {
  if (chat.prompt) kelvo_support::wipe_string(*chat.prompt);
}

void wipe_prepared_content(consume::PreparedEmbed& embed) {
  if (embed.inputs) {
    for (auto& input : *embed.inputs) kelvo_support::wipe_string(input);
  }
}

std::expected<WipedPrepared<consume::PreparedChat>, JournalError> read_prepared_chat(
    std::string_view json) {
  return read_prepared<consume::PreparedChat>(json);
}

std::expected<WipedPrepared<consume::PreparedEmbed>, JournalError> read_prepared_embed(
    std::string_view json) {
  return read_prepared<consume::PreparedEmbed>(json);
}

std::shared_ptr<const PreparedRequestRules> consume_request_rules() {
  return std::make_shared<const ConsumeRequestRules>();
}

}  // namespace kelvo_agent::app_operations
