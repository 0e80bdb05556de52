#include "agent/collections/key_broker_answers.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>

#include "support/text.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::key_broker {
namespace {

namespace bj = boost::json;

bool visible_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// An absent or null member is none; any other value must be an unsigned integer.
bool count(const bj::object& object, std::string_view key, std::optional<std::uint64_t>& out) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return true;
  if (value->is_uint64()) {
    out = value->get_uint64();
    return true;
  }
  if (value->is_int64() && value->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(value->get_int64());
    return true;
  }
  return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

RefusalClass classify_refusal(std::uint16_t status, std::string_view body) {
  boost::system::error_code error;
  const bj::value parsed = bj::parse(body, error);
  const bj::object* root = !error ? parsed.if_object() : nullptr;
  const bj::value* error_member = root != nullptr ? root->if_contains("error") : nullptr;
  const bj::object* details = error_member != nullptr ? error_member->if_object() : nullptr;
  std::string type, message;
  if (details != nullptr) {
    if (const auto* t = details->if_contains("type"); t != nullptr && t->is_string()) {
      type = std::string(t->get_string());
    }
    if (const auto* m = details->if_contains("message"); m != nullptr && m->is_string()) {
      message = kelvo_support::text::ascii_lower(m->get_string());
    }
  }
  if (status == 402 || type == "billing_error" ||
      message.find("credit balance is too low") != std::string::npos) {
    return RefusalClass::OutOfCredit;
  }
  if (status == 429) return RefusalClass::RateLimit;
  if (status == 401) return RefusalClass::KeyRejected;
  if (status >= 500 && status <= 599) return RefusalClass::Overloaded;
  if (status == 400 && message.find("workspace api usage limit") != std::string::npos) {
    return RefusalClass::WorkspaceLimit;
  }
  return RefusalClass::Unrecognized;
}

std::optional<std::string> header_text(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      if (!visible_or_tab(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> retry_after_seconds(const Headers& headers) {
  auto text = header_text(headers, "retry-after");
  if (!text) return std::nullopt;
  return kelvo_support::text::parse_unsigned(kelvo_support::text::trim(*text));
}

std::optional<UsageBody> UsageBody::read(const bj::value& usage) {
  const bj::object* object = usage.if_object();
  if (object == nullptr) return std::nullopt;
  UsageBody body;
  if (!count(*object, "input_tokens", body.input_tokens) ||
      !count(*object, "output_tokens", body.output_tokens) ||
      !count(*object, "cache_creation_input_tokens", body.cache_creation_input_tokens) ||
      !count(*object, "cache_read_input_tokens", body.cache_read_input_tokens)) {
    return std::nullopt;
  }
  if (const auto* creation = object->if_contains("cache_creation");
      creation != nullptr && !creation->is_null()) {
    const bj::object* c = creation->if_object();
    if (c == nullptr || !count(*c, "ephemeral_5m_input_tokens", body.ephemeral_5m_input_tokens) ||
        !count(*c, "ephemeral_1h_input_tokens", body.ephemeral_1h_input_tokens)) {
      return std::nullopt;
    }
    body.cache_creation = true;
  }
  if (const auto* tools = object->if_contains("server_tool_use");
      tools != nullptr && !tools->is_null()) {
    const bj::object* t = tools->if_object();
    if (t == nullptr || !count(*t, "web_search_requests", body.web_search_requests) ||
        !count(*t, "web_fetch_requests", body.web_fetch_requests)) {
      return std::nullopt;
    }
  }
  if (const auto* iterations = object->if_contains("iterations");
      iterations != nullptr && !iterations->is_null()) {
    if (!iterations->is_array()) return std::nullopt;
    body.iterations = iterations->get_array().size();
  }
  return body;
}

std::optional<kelvo_agent_core::protocol::ProviderUsageMeasured> UsageBody::tokens() const {
  if (!input_tokens || !output_tokens) return std::nullopt;
  kelvo_agent_core::protocol::ProviderUsageMeasured measure;
  measure.input_tokens = *input_tokens;
  measure.output_tokens = *output_tokens;
  measure.cache_read_tokens = cache_read_input_tokens.value_or(0);
  const std::uint64_t c = cache_creation_input_tokens.value_or(0);
  if (!cache_creation) {
    measure.cache_write_1h_tokens = c;
  } else {
    const std::uint64_t a = ephemeral_5m_input_tokens.value_or(0);
    const std::uint64_t b = ephemeral_1h_input_tokens.value_or(0);
    const std::uint64_t listed = saturating_add(a, b);
    measure.cache_write_5m_tokens = a;
    // Creation tokens the split does not name are counted as the dearer one-hour writes.
    measure.cache_write_1h_tokens = c >= listed ? saturating_add(b, c - listed) : b;
  }
  measure.server_tool_uses.web_search = web_search_requests.value_or(0);
  measure.server_tool_uses.web_fetch = web_fetch_requests.value_or(0);
  const std::size_t rounds = iterations.value_or(1);
  measure.iterations = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(rounds, 1, std::numeric_limits<std::uint32_t>::max()));
  return measure;
}

std::expected<std::string, BrokerRefusal> sensitive_header(const provider_keys::ProviderKey& key) {
  const auto bytes = key.bytes();
  if (std::ranges::any_of(bytes,
                          [](std::uint8_t b) { return (b < 32 && b != '\t') || b == 127; })) {
    return std::unexpected(BrokerRefusal::key_custody(
        provider_keys::KeyCustodyError::failed("the stored key is not a header value")));
  }
  return std::string(key.text());
}

std::string local_request_id() {
  std::string hex = kelvo_support::Uuid::generate_v4().to_string();
  std::erase(hex, '-');
  return "local-" + hex;
}

std::string instant_now() {
  const auto now = kelvo_support::Timestamp::now();
  const std::string text = kelvo_support::Timestamp::from_unix(now.unix_seconds()).to_rfc3339();
  return text.empty() ? "1970-01-01T00:00:00Z" : text;
}

}  // namespace kelvo_agent::key_broker
