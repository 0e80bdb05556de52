#include "agent/doors/gateway_http.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <cctype>
#include <utility>

#include "agent/base/http_head.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent/doors/refusal_status.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
namespace text = kelvo_support::text;

constexpr std::string_view kWhite = " \t\r\n\v\f";

std::string_view trim_end(std::string_view line) {
  const auto end = line.find_last_not_of(kWhite);
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// One line per call: the line with its ending, or none while it is still arriving.
struct LineCursor {
  std::string_view bytes;
  std::size_t offset = 0;

  std::optional<std::string_view> next() {
    const auto end = bytes.find('\n', offset);
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = bytes.substr(offset, end + 1 - offset);
    offset = end + 1;
    return line;
  }
};

std::optional<Refusal> request_line(std::string_view line, RequestHead& head) {
  line = trim_end(line);
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return refusal(400, "app_request_line_invalid");
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return refusal(400, "app_request_line_invalid");
  const auto method = line.substr(0, first);
  const auto target = line.substr(first + 1, second - first - 1);
  const auto version = line.substr(second + 1);
  if (method.empty() || target.empty() || version.size() < 7 || !version.starts_with("HTTP/1.")) {
    return refusal(400, "app_request_line_invalid");
  }
  head.method = std::string(method);
  const auto question = target.find('?');
  head.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  return std::nullopt;
}

// The fields the gateway reads; a repeated one keeps its last value.
std::optional<Refusal> read_fields(const http::HttpHead& parsed, RequestHead& head) {
  for (const auto& field : parsed.fields) {
    const auto name = text::ascii_lower(field.name);
    const auto& value = field.value;
    if (name == "authorization") {
      head.authorization = value;
    } else if (name == "x-api-key") {
      head.api_key = value;
    } else if (name == "user-agent") {
      head.user_agent = value;
    } else if (name == "host") {
      head.host = value;
    } else if (name == "origin") {
      head.origin = value;
    } else if (name == "idempotency-key") {
      if (head.idempotency_key || !idempotency_key_shape(value)) {
        return refusal(400, "app_idempotency_key_invalid");
      }
      head.idempotency_key = value;
    }
  }
  head.content_length = parsed.content_length;
  if (parsed.transfer_encoding) head.framing_ok = false;
  // Any other expectation is let pass: the answer does not depend on it.
  head.expect_continue = parsed.expect == http::Expectation::Continue;
  return std::nullopt;
}

}  // namespace

HeadProgress parse_head(std::string_view bytes, bool ended) {
  auto step = http::parse_head(bytes, ended, kHeadLimit);
  if (std::holds_alternative<http::HeadPending>(step)) return HeadIncomplete{};
  if (const auto* fault = std::get_if<http::HeadFault>(&step)) {
    if (*fault == http::HeadFault::RequestLine) return refusal(400, "app_request_line_invalid");
    return refusal(400, "app_request_unreadable");
  }
  auto& parsed = std::get<http::HttpHead>(step);
  if (parsed.version / 10 != 1) return refusal(400, "app_request_line_invalid");
  if (!text::valid_utf8(bytes.substr(0, parsed.consumed))) {
    return refusal(400, "app_request_unreadable");
  }
  RequestHead head;
  head.method = std::move(parsed.method);
  head.version = parsed.version;
  const std::string_view target = parsed.target;
  const auto question = target.find('?');
  head.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  if (auto refused = read_fields(parsed, head)) return std::move(*refused);
  return HeadComplete{std::move(head), parsed.consumed};
}

std::optional<std::string> request_path(std::string_view bytes) {
  LineCursor cursor{bytes};
  const auto line = cursor.next();
  RequestHead head;
  if (!line || !text::valid_utf8(*line) || request_line(*line, head)) return std::nullopt;
  return std::move(head.path);
}

std::optional<Refusal> body_refusal(const std::optional<std::uint64_t>& content_length,
                                    std::uint64_t cap) {
  if (!content_length) return refusal(411, "app_content_length_required");
  if (*content_length > cap) {
    return refusal(413, "app_body_too_large",
                   std::to_string(*content_length) + " bytes exceeds the " + std::to_string(cap) +
                       "-byte bound");
  }
  return std::nullopt;
}

Refusal body_truncated() { return refusal(400, "app_body_truncated"); }

std::variant<bj::value, Refusal> parse_json_body(std::string_view bytes) {
  boost::system::error_code error;
  auto value = bj::parse(bytes, error);
  if (error) return refusal(400, "app_body_not_json");
  return value;
}

bool idempotency_key_shape(std::string_view key) {
  if (key.size() < 16 || key.size() > 128) return false;
  for (const char c : key) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ||
                    c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool sha256_digest_shape(std::string_view value) {
  if (value.size() != 71 || !value.starts_with("sha256:")) return false;
  for (const char c : value.substr(7)) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bj::object refused_body(std::string_view code, const std::optional<std::string>& cause) {
  bj::object body;
  if (cause) body["cause"] = text::first_chars(*cause, 240);
  body["code"] = code;
  body["schemaVersion"] = kGatewaySchema;
  body["status"] = "refused";
  return body;
}

Refusal refusal(std::uint16_t status, std::string_view code,
                const std::optional<std::string>& cause) {
  return Refusal{status, refused_body(code, cause)};
}

bj::object ok_body(const bj::value& fields) {
  bj::object body{{"schemaVersion", kGatewaySchema}, {"status", "ok"}};
  if (const auto* object = fields.if_object()) {
    for (const auto& member : *object) body[member.key()] = member.value();
  }
  return body;
}

std::string_view reason_phrase(std::uint16_t status) { return http::reason_phrase(status); }

std::string json_response_head(std::uint16_t status, std::size_t body_length,
                               std::optional<std::uint64_t> retry_after, bool no_retry) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason_phrase(status);
  head += "\r\ncontent-type: application/json\r\ncontent-length: ";
  head += std::to_string(body_length);
  head += "\r\n";
  if (retry_after) head += "retry-after: " + std::to_string(*retry_after) + "\r\n";
  if (no_retry) head += "x-should-retry: false\r\n";
  head += "connection: close\r\n\r\n";
  return head;
}

std::optional<std::uint64_t> retry_after_seconds(const bj::value& body) {
  const auto seconds = [](const bj::value* value) -> std::optional<std::uint64_t> {
    if (value == nullptr) return std::nullopt;
    if (value->is_uint64()) return value->as_uint64();
    if (value->is_int64() && value->as_int64() >= 0) {
      return static_cast<std::uint64_t>(value->as_int64());
    }
    return std::nullopt;
  };
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  if (auto found = seconds(object->if_contains("retryAfterSeconds"))) return found;
  if (const auto* error = object->if_contains("error"); error && error->is_object()) {
    if (const auto* kelvo = error->as_object().if_contains("kelvo"); kelvo && kelvo->is_object()) {
      if (auto found = seconds(kelvo->as_object().if_contains("retryAfterSeconds"))) return found;
    }
  }
  if (const auto* kelvo = object->if_contains("kelvo"); kelvo && kelvo->is_object()) {
    return seconds(kelvo->as_object().if_contains("retryAfterSeconds"));
  }
  return std::nullopt;
}

std::string json_response_bytes(std::uint16_t status, const bj::value& body,
                                const AnswerHints& hints) {
  const auto text = kelvo_support::json::write_sorted(body);
  const auto retry = status == 429 ? retry_after_seconds(body) : hints.retry_after;
  return json_response_head(status, text.size(), retry, hints.no_retry) + text;
}

Answer without_retry(Answer answer) {
  if (auto* json = std::get_if<JsonAnswer>(&answer)) json->hints.no_retry = true;
  return answer;
}

std::string raw_response_head(std::uint16_t status, std::size_t body_length,
                              std::string_view output_digest, std::string_view shard_state) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason_phrase(status);
  head += "\r\ncontent-type: application/octet-stream\r\ncontent-length: ";
  head += std::to_string(body_length);
  head += "\r\nx-kelvo-output-digest: ";
  head += output_digest;
  head += "\r\nx-kelvo-shard-state: ";
  head += shard_state;
  head += "\r\nconnection: close\r\n\r\n";
  return head;
}

std::optional<std::uint16_t> operation_refusal_status(std::string_view code) {
  const auto row = refusal_row(code);
  return row ? std::optional(row->status) : std::nullopt;
}

std::optional<std::uint64_t> retry_after_of(std::string_view code) {
  if (consume::asks_again(code)) return kBusyRetryAfterSeconds;
  return std::nullopt;
}

Refusal refusal_http(const CoreRefusalView& refused) {
  if (refused.over_limit) {
    auto body = refused_body(refused.code, refused.cause);
    if (refused.retry_after_seconds) body["retryAfterSeconds"] = *refused.retry_after_seconds;
    if (refused.resets_at) body["resetsAt"] = *refused.resets_at;
    return Refusal{429, std::move(body)};
  }
  if (refused.hub_fault) {
    return Refusal{*refused.hub_fault, refused_body(refused.code, refused.cause),
                   AnswerHints{.retry_after = refused.hub_retry_after}};
  }
  const auto status = operation_refusal_status(refused.code).value_or(kUnlistedRefusalStatus);
  const bool may_stand = refused.may_have_started;
  return Refusal{
      status, refused_body(refused.code, refused.cause),
      AnswerHints{.no_retry = refused.code == kDrainingCode || may_stand,
                  .retry_after = may_stand ? std::nullopt : retry_after_of(refused.code)}};
}

Refusal app_authority_refusal(std::string_view code, const std::optional<std::string>& cause) {
  const bool forbidden = code == "app_token_revoked" || code == "app_scope_missing";
  return refusal(forbidden ? 403 : 503, code, forbidden ? std::nullopt : cause);
}

}  // namespace kelvo_agent::app_gateway
