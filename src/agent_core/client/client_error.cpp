#include "agent_core/client/client_error.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace kelvo_agent_core::client {
namespace {

struct KindText {
  std::string_view name;
  std::string_view message;
};

constexpr std::array<KindText, 18> kKinds{{
    {"InvalidBaseUrl", "the control-plane URL is invalid"},
    {"InsecureTransport",
     "plain HTTP is restricted to an explicitly enabled loopback development endpoint"},
    {"ClientBuild", "the HTTP client could not be created"},
    {"InvalidTrustBundle", "the configured TLS CA bundle is invalid"},
    {"EmptyTrustBundle", "the configured TLS CA bundle contains no certificates"},
    {"Transport", "the control-plane request failed"},
    {"Rejected", "the control plane rejected the request with status "},
    {"RateLimited", "the control plane refused the request as over a limit: "},
    {"InvalidResponse", "the control-plane response could not be decoded"},
    {"ArtifactTooLarge", "the assigned artifact exceeds the bounded development limit"},
    {"MissingModelBinding", "the grant carries no llm model binding"},
    {"ModelVerificationFailed", "the streamed model does not match the grant's digest or size"},
    {"ArtifactSizeMismatch", "the assigned artifact size does not match its grant"},
    {"MissingModuleBinding", "the grant carries no wasm module binding"},
    {"MeshRequiresTlsHub", "the pool mesh requires the hub over TLS (mesh_requires_tls_hub)"},
    {"EnrollmentNeverRidesTheMesh",
     "enrollment never rides the mesh: join on the hub's own network"},
    {"Protocol", ""},
    {"InvalidArtifactDigest",
     "the grant's artifact digest is not a sha256 digest text, so nothing was requested"},
}};

const KindText& text_of(ClientErrorKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

void append_quoted(std::string& out, std::string_view text) {
  kelvo_support::json::append_escaped(out, text);  // quotes included
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    out += "Some(";
    append_quoted(out, *text);
    out += ")";
  } else {
    out += "None";
  }
}

bool is_unicode_space_ascii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Header values reach us as bytes; only tab and visible ASCII count as text.
bool is_header_text(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

}  // namespace

std::string_view debug_name(ClientErrorKind kind) { return text_of(kind).name; }

std::optional<ErrorEnvelope> read_error_envelope(std::string_view body) {
  auto envelope = kelvo_support::json::read<ErrorEnvelope>(body);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

ClientError ClientError::with_underlying(ClientErrorKind kind, std::string text) {
  return {kind, Underlying{std::move(text), false}};
}

ClientError ClientError::unsent_transport(std::string text) {
  return {ClientErrorKind::Transport, Underlying{std::move(text), true}};
}

ClientError ClientError::rejected(std::uint16_t status, std::string code,
                                  std::optional<std::uint64_t> retry_after_seconds,
                                  std::optional<std::string> resets_at) {
  return {ClientErrorKind::Rejected,
          Rejection{status, std::move(code), retry_after_seconds, std::move(resets_at)}};
}

ClientError ClientError::rate_limited(RateLimit limit) {
  return {ClientErrorKind::RateLimited, std::move(limit)};
}

ClientError ClientError::protocol(protocol::ProtocolError error) {
  return {ClientErrorKind::Protocol, error};
}

std::string ClientError::message() const {
  if (const auto* error = protocol_error()) return std::string(protocol::message(*error));
  std::string out(text_of(kind_).message);
  if (const auto* r = rejection()) {
    out += std::to_string(r->status);
    out += " and code ";
    out += r->code;
  } else if (const auto* limit = rate_limit()) {
    out += limit->code;
  }
  return out;
}

std::string ClientError::debug() const {
  std::string out(debug_name(kind_));
  if (const auto* u = underlying()) {
    out += "(";
    append_quoted(out, u->text);
    out += ")";
  } else if (const auto* r = rejection()) {
    out += " { status: " + std::to_string(r->status) + ", code: ";
    append_quoted(out, r->code);
    out += " }";
  } else if (const auto* limit = rate_limit()) {
    out += " { code: ";
    append_quoted(out, limit->code);
    out += ", cause: ";
    append_optional_text(out, limit->cause);
    out += ", retry_after_seconds: ";
    out += limit->retry_after_seconds ? "Some(" + std::to_string(*limit->retry_after_seconds) + ")"
                                      : std::string("None");
    out += ", resets_at: ";
    append_optional_text(out, limit->resets_at);
    out += " }";
  } else if (const auto* error = protocol_error()) {
    out += "(";
    out += protocol::debug_name(*error);
    out += ")";
  }
  return out;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view text) {
  while (!text.empty() && is_unicode_space_ascii(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_unicode_space_ascii(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

ClientError classify_rejection(std::uint16_t status, std::optional<std::string_view> retry_after,
                               std::string_view body) {
  if (retry_after && !is_header_text(*retry_after)) retry_after.reset();
  auto envelope = read_error_envelope(body).value_or(
      ErrorEnvelope{std::string(kUnreadableRefusalCode), {}, {}, {}});
  auto seconds = envelope.retry_after_seconds;
  if (!seconds && retry_after) seconds = parse_retry_after(*retry_after);
  if (status != 429) {
    return ClientError::rejected(status, std::move(envelope.code), seconds,
                                 std::move(envelope.resets_at));
  }
  return ClientError::rate_limited({std::move(envelope.code), std::move(envelope.cause), seconds,
                                    std::move(envelope.resets_at)});
}

}  // namespace kelvo_agent_core::client
