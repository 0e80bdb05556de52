#include "agent_core/protocol/provider_records.hpp"

#include <algorithm>

#include "agent_core/protocol/crews_checks.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using namespace crews_checks;

bool repository_part(std::string_view part) {
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == '_';
  };
  return !part.empty() && part.size() <= 100 && std::ranges::all_of(part, allowed) && part != "." &&
         part != "..";
}

bool anchor_day(std::uint8_t day) { return day >= 1 && day <= 31; }

bool kind_rules_hold(const ProviderConnectionView& view) {
  switch (view.kind) {
    case ProviderConnectionKind::CodeHost:
      return view.provider == ProviderName::Github && !view.window && !view.repositories.empty() &&
             view.repositories.size() <= 32;
    case ProviderConnectionKind::ProviderPlatformApi:
      return view.provider == ProviderName::Anthropic && view.repositories.empty();
  }
  return false;
}

}  // namespace

bool crews_repository(std::string_view full_name) {
  const auto slash = full_name.find('/');
  if (slash == std::string_view::npos) return false;
  return repository_part(full_name.substr(0, slash)) &&
         repository_part(full_name.substr(slash + 1));
}

Status ProviderConnectionView::validate() const {
  if (!kind_rules_hold(*this)) return inconsistent();
  if ((status == ProviderConnectionStatus::Revoked) != revoked_at.has_value()) {
    return inconsistent();
  }
  if (!distinct(repositories, [](const auto& repository) { return repository.repository_id; })) {
    return inconsistent();
  }
  for (const auto& repository : repositories) {
    if (!crews_repository(repository.full_name)) return inconsistent();
  }
  if (window && !anchor_day(window->cycle_anchor_day)) return inconsistent();
  return {};
}

Status ProviderConnectionsResponse::validate() const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (!distinct(connections, [](const auto& view) { return view.connection_id; })) {
    return inconsistent();
  }
  for (const auto& view : connections) {
    if (auto valid = view.validate(); !valid) return valid;
  }
  return {};
}

Status ProviderConnectionRegisterReceipt::validate() const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (status != "registered") return inconsistent();
  return connection.validate();
}

Status ProviderConnectionRevokeReceipt::validate() const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (status != "revoked") return inconsistent();
  return {};
}

Status ProviderWindowReceipt::validate(std::string_view expected_status) const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (status != expected_status || !anchor_day(window.cycle_anchor_day)) return inconsistent();
  return {};
}

Status ProviderUsageVerdict::validate() const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (verdict == CrewsVerdict::Stop) {
    if (!reason || next_max_input_tokens || next_max_output_tokens) return inconsistent();
    return {};
  }
  if (!recorded || reason || next_max_input_tokens.value_or(0) == 0 ||
      next_max_output_tokens.value_or(0) == 0) {
    return inconsistent();
  }
  return {};
}

std::optional<ProviderUsageVerdict::CallBounds> ProviderUsageVerdict::next_call_bounds() const {
  if (schema_version != kContractTag || verdict != CrewsVerdict::Continue || !recorded || reason ||
      next_max_input_tokens.value_or(0) == 0 || next_max_output_tokens.value_or(0) == 0) {
    return std::nullopt;
  }
  return CallBounds{*next_max_input_tokens, *next_max_output_tokens};
}

kelvo_support::json::ReadStatus ProviderWindowInputForm::read(kelvo_support::json::Value v,
                                                               ProviderWindowInput& out) {
  namespace json = kelvo_support::json;
  if (v.kind() == json::Kind::Object) {
    for (const auto member : v.members()) {
      if (member.key != "windowId") continue;
      auto existing = json::read<ProviderWindowExisting>(v);
      if (!existing) return std::unexpected(std::move(existing.error()));
      out = *existing;
      return {};
    }
  }
  auto fresh = json::read<ProviderWindowNew>(v);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  out = *fresh;
  return {};
}

void ProviderWindowInputForm::write(kelvo_support::json::Writer& w,
                                    const ProviderWindowInput& in) {
  std::visit([&](const auto& shape) { kelvo_support::json::write(w, shape); }, in);
}

}  // namespace kelvo_agent_core::protocol

namespace kelvo_support::json {

void Form<kelvo_agent_core::protocol::ProviderUsageReport>::write(
    Writer& w, const kelvo_agent_core::protocol::ProviderUsageReport& in) {
  using namespace kelvo_agent_core::protocol;
  auto id = [&](std::string_view key, const std::optional<Uuid>& value) {
    w.key(key);
    if (value) {
      w.string(value->to_string());
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("schemaVersion");
  w.string(in.schema_version);
  w.key("connectionId");
  w.string(in.connection_id.to_string());
  id("instanceId", in.instance_id);
  id("leaseId", in.lease_id);
  id("runId", in.run_id);
  w.key("providerRequestId");
  w.string(in.provider_request_id);
  w.key("model");
  w.string(in.model);
  if (const auto* measured = std::get_if<ProviderUsageMeasured>(&in.measure)) {
    w.key("measured");
    w.boolean(true);
    w.key("inputTokens");
    w.unsigned_integer(measured->input_tokens);
    w.key("outputTokens");
    w.unsigned_integer(measured->output_tokens);
    w.key("cacheWrite5mTokens");
    w.unsigned_integer(measured->cache_write_5m_tokens);
    w.key("cacheWrite1hTokens");
    w.unsigned_integer(measured->cache_write_1h_tokens);
    w.key("cacheReadTokens");
    w.unsigned_integer(measured->cache_read_tokens);
    w.key("serverToolUses");
    kelvo_support::json::write(w, measured->server_tool_uses);
    w.key("iterations");
    w.unsigned_integer(measured->iterations);
  } else {
    const auto& lost = std::get<ProviderUsageUnmeasured>(in.measure);
    w.key("measured");
    w.boolean(false);
    w.key("inputBytesBound");
    w.unsigned_integer(lost.input_bytes_bound);
    w.key("maxOutputTokens");
    w.unsigned_integer(lost.max_output_tokens);
  }
  w.key("observedAt");
  w.string(in.observed_at);
  w.end_object();
}

}  // namespace kelvo_support::json

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderServerToolUses);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CodeHostRepositoryView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderWindowAnchor);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderWindowView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderWindowExisting);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderWindowNew);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CodeHostRepository);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderConnectionRegisterRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderAnchorRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderConnectionView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderConnectionsResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderConnectionRegisterReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderConnectionRevokeReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderWindowReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ProviderUsageVerdict);
