#include "agent_core/protocol/consumer_records.hpp"

#include <algorithm>
#include <utility>

#include "support/digest.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using Status = std::expected<void, ProtocolError>;

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

Status inconsistent() { return std::unexpected(ProtocolError::UnexpectedOperationResolution); }

bool idempotency_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == ':' || c == '_' || c == '~';
}

bool digests(std::initializer_list<std::string_view> texts) {
  return std::ranges::all_of(texts, kelvo_support::is_sha256_digest_text);
}

template <class Found>
bool found_as(const Found& answer, ConsumeOperationKind kind) {
  return answer.found && answer.operation_kind == kind;
}

Status check(const ConsumeOperationJobGroupFound& answer) {
  const auto& group = answer.immutable;
  if (!found_as(answer, ConsumeOperationKind::JobGroup) || !digests({group.runner_digest}) ||
      group.shard_count < 1 || group.shard_count > 1024 || group.replica_count < 1 ||
      group.replica_count > 3 || group.max_attempts < 1 || group.max_attempts > 10 ||
      group.priority < -1000 || group.priority > 1000 || group.shards.size() > 3072) {
    return inconsistent();
  }
  const ConsumeOperationResolvedShard* previous = nullptr;
  for (const auto& shard : group.shards) {
    if (!digests({shard.input_digest}) || shard.input_size_bytes > kMaxSafeInteger ||
        shard.shard_index >= group.shard_count || shard.replica_index >= group.replica_count) {
      return inconsistent();
    }
    // Sorted by shard, then replica, with no pair twice.
    if (previous != nullptr && std::pair(shard.shard_index, shard.replica_index) <=
                                   std::pair(previous->shard_index, previous->replica_index)) {
      return inconsistent();
    }
    previous = &shard;
  }
  return {};
}

Status check(const ConsumeOperationLlmRunFound& answer) {
  const auto& run = answer.immutable;
  if (!found_as(answer, ConsumeOperationKind::LlmRun) ||
      !digests(
          {run.runner_digest, run.input_digest, run.model_digest, run.citation_binding_sha256}) ||
      run.input_size_bytes > kMaxSafeInteger || run.reserved_completion_tokens < 1 ||
      run.reserved_completion_tokens > 4096 ||
      run.task_type.has_value() != run.task_type_basis.has_value()) {
    return inconsistent();
  }
  return {};
}

Status check(const ConsumeOperationEmbeddingFound& answer) {
  const auto& job = answer.immutable;
  if (!found_as(answer, ConsumeOperationKind::Embedding) ||
      !digests({job.runner_digest, job.input_digest, job.model_digest}) ||
      job.input_size_bytes > kMaxSafeInteger || job.dimensions < 1 || job.dimensions > 8192) {
    return inconsistent();
  }
  return {};
}

Status check(const ConsumeOperationNotFound& answer) {
  if (answer.found) return inconsistent();
  return {};
}

}  // namespace

Status ConsumeOperationResolveRequest::validate() const {
  if (schema_version != kContractTag) {
    return std::unexpected(ProtocolError::UnsupportedContractVersion);
  }
  if (idempotency_key.size() < 16 || idempotency_key.size() > 200 ||
      !std::ranges::all_of(idempotency_key, idempotency_character)) {
    return std::unexpected(ProtocolError::InvalidOperationResolutionRequest);
  }
  return {};
}

const std::string& ConsumeOperationResolveResponse::schema_version() const {
  return std::visit([](const auto& shape) -> const std::string& { return shape.schema_version; },
                    answer);
}

ConsumeOperationKind ConsumeOperationResolveResponse::operation_kind() const {
  return std::visit([](const auto& shape) { return shape.operation_kind; }, answer);
}

Status ConsumeOperationResolveResponse::validate() const {
  return std::visit([](const auto& shape) { return check(shape); }, answer);
}

Status ConsumeOperationResolveResponse::validate_for(ConsumeOperationKind asked) const {
  if (auto valid = validate(); !valid) return valid;
  if (operation_kind() != asked) return inconsistent();
  return {};
}

}  // namespace kelvo_agent_core::protocol

namespace kelvo_support::json {

using kelvo_agent_core::protocol::ConsumeOperationResolveResponse;

ReadStatus Form<ConsumeOperationResolveResponse>::read(Value v,
                                                       ConsumeOperationResolveResponse& out) {
  // The shapes are tried in declaration order over the same value; their own errors are dropped.
  bool matched = false;
  auto attempt = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (matched) return;
    std::variant_alternative_t<I, decltype(out.answer)> shape;
    if (Form<decltype(shape)>::read(v, shape)) {
      out.answer = std::move(shape);
      matched = true;
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (attempt(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<std::variant_size_v<decltype(out.answer)>>{});
  if (matched) return {};
  return std::unexpected(make_error(
      ErrorKind::InvalidValue, v,
      "data did not match any variant of untagged enum ConsumeOperationResolveResponse"));
}

void Form<ConsumeOperationResolveResponse>::write(Writer& w,
                                                  const ConsumeOperationResolveResponse& in) {
  std::visit([&](const auto& shape) { kelvo_support::json::write(w, shape); }, in.answer);
}

}  // namespace kelvo_support::json

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolveRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedShard);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedGroup);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationGroupCurrent);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedLlmRun);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedEmbedding);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationRunCurrent);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeOperationNotFound);
