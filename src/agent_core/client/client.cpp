#include "agent_core/client/client.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <utility>

#include "agent_core/client/decode.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"

namespace kelvo_agent_core::client {
namespace {

constexpr std::string_view kUserAgent = "kelvo-agent/0.0.0";

struct Origin {
  std::string text;  // scheme://host[:port]/
  bool https = false;
  bool loopback = false;
};

// One part of a numeric host as URL parsers read it: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Shortened and non-decimal IPv4 forms ("127.1", "0x7f.0.0.1") normalised to dotted decimal;
// nullopt when the host is a name (or an invalid number, which the caller keeps as written).
std::optional<std::string> numeric_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = host.find('.');
    auto part = ipv4_part(host.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  const unsigned last_bits = 8U * static_cast<unsigned>(5 - parts.size());
  if (last_bits < 64 && parts.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t address = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) address += parts[i] << (8U * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::expected<Origin, ClientError> parse_origin(std::string_view text) {
  const ClientError invalid(ClientErrorKind::InvalidBaseUrl);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(invalid);
  const boost::urls::url_view& url = *parsed;
  const bool https = url.scheme_id() == boost::urls::scheme::https;
  const bool http = url.scheme_id() == boost::urls::scheme::http;
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(invalid);
  if (!url.encoded_user().empty() || url.has_password() || url.has_query() || url.has_fragment()) {
    return std::unexpected(invalid);
  }
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return std::unexpected(invalid);

  std::string host;
  bool loopback = false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = "[" + url.host_ipv6_address().to_string() + "]";
      loopback = url.host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      host = kelvo_support::text::ascii_lower(url.encoded_host());
      if (auto numeric = numeric_ipv4(host)) host = *numeric;
      break;
    default:
      return std::unexpected(invalid);
  }
  loopback = loopback || host == "localhost" || host == "127.0.0.1";

  std::string port;
  if (url.has_port() && !url.port().empty()) {
    std::uint32_t number = 0;
    std::string_view digits = url.port();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size() || number > 65535) {
      return std::unexpected(invalid);
    }
    if (!((https && number == 443) || (http && number == 80))) port = ":" + std::to_string(number);
  }
  std::string scheme = kelvo_support::text::ascii_lower(url.scheme());
  return Origin{scheme + "://" + host + port + "/", https, loopback && http};
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The certificates of a PEM bundle in DER; other sections and the text around them are skipped.
std::expected<std::vector<std::vector<std::uint8_t>>, ClientError> read_trust_bundle(
    std::string_view pem) {
  auto invalid = [](std::string text) {
    return std::unexpected(
        ClientError::with_underlying(ClientErrorKind::InvalidTrustBundle, std::move(text)));
  };
  std::vector<std::vector<std::uint8_t>> certificates;
  std::size_t at = 0;
  while (at < pem.size()) {
    auto next = pem.find('\n', at);
    auto line = strip_cr(pem.substr(at, next == std::string_view::npos ? next : next - at));
    at = next == std::string_view::npos ? pem.size() : next + 1;
    if (!line.starts_with("-----BEGIN ") || !line.ends_with("-----") || line.size() < 16) continue;
    std::string label(line.substr(11, line.size() - 16));
    const std::string end_line = "-----END " + label + "-----";
    std::string body;
    bool closed = false;
    while (at < pem.size()) {
      next = pem.find('\n', at);
      auto inner = strip_cr(pem.substr(at, next == std::string_view::npos ? next : next - at));
      at = next == std::string_view::npos ? pem.size() : next + 1;
      if (inner == end_line) {
        closed = true;
        break;
      }
      for (char c : inner) {
        if (c != ' ' && c != '\t') body.push_back(c);
      }
    }
    if (!closed) return invalid("a " + label + " section has no end line");
    auto der = kelvo_support::base64::decode_standard(body);
    if (!der) return invalid("a " + label + " section is not base64");
    if (label != "CERTIFICATE") continue;
    const unsigned char* cursor = der->data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der->size()));
    if (cert == nullptr) return invalid("a certificate section does not hold a certificate");
    X509_free(cert);
    certificates.push_back(std::move(*der));
  }
  if (certificates.empty()) {
    return std::unexpected(ClientError(ClientErrorKind::EmptyTrustBundle));
  }
  return certificates;
}

std::optional<std::string> first_set(const kelvo_support::environment::EnvLookup& lookup,
                                     std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto value = lookup(name)) return value;
  }
  return std::nullopt;
}

}  // namespace

ClientError rejection(const http::Response& response) {
  const std::string_view body = response.outcome == http::Outcome::Complete
                                    ? std::string_view(response.body)
                                    : std::string_view();
  return classify_rejection(response.status, response.header("retry-after"), body);
}

struct AgentClient::Impl {
  Origin origin;
  bool mesh = false;
  ClientLimits limits;
  std::unique_ptr<http::Transport> transport;
};

AgentClient::AgentClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentClient::AgentClient(AgentClient&&) noexcept = default;
AgentClient& AgentClient::operator=(AgentClient&&) noexcept = default;
AgentClient::~AgentClient() = default;

const std::string& AgentClient::base_url() const { return impl_->origin.text; }
bool AgentClient::rides_mesh() const { return impl_->mesh; }

std::expected<AgentClient, ClientError> AgentClient::build(
    std::string_view base_url, bool allow_insecure_loopback,
    std::optional<std::string_view> trust_bundle_pem, std::optional<std::uint16_t> mesh_proxy_port,
    ClientOptions options) {
  auto origin = parse_origin(base_url);
  if (!origin) return std::unexpected(origin.error());

  http::Settings settings;
  if (mesh_proxy_port) {
    if (!origin->https) return std::unexpected(ClientError(ClientErrorKind::MeshRequiresTlsHub));
  } else if (!origin->https && !(allow_insecure_loopback && origin->loopback)) {
    return std::unexpected(ClientError(ClientErrorKind::InsecureTransport));
  }
  settings.https_only = origin->https;
  settings.connect_limit = options.limits.connect;
  settings.user_agent = kUserAgent;

  if (mesh_proxy_port) {
    settings.proxy = "http://127.0.0.1:" + std::to_string(*mesh_proxy_port);
  } else if (origin->https) {
    settings.proxy =
        first_set(options.environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            .value_or("");
    settings.no_proxy = first_set(options.environment, {"no_proxy", "NO_PROXY"}).value_or("");
  }
  // A plain-HTTP development hub is never proxied: the bearer would cross the network in clear.

  if (trust_bundle_pem) {
    auto roots = read_trust_bundle(*trust_bundle_pem);
    if (!roots) return std::unexpected(roots.error());
    settings.extra_roots = std::move(*roots);
  }

  auto transport = http::Transport::start(std::move(settings));
  if (!transport) {
    return std::unexpected(
        ClientError::with_underlying(ClientErrorKind::ClientBuild, std::move(transport.error())));
  }
  auto impl = std::make_unique<Impl>();
  impl->origin = std::move(*origin);
  impl->mesh = mesh_proxy_port.has_value();
  impl->limits = options.limits;
  impl->transport = std::move(*transport);
  return AgentClient(std::move(impl));
}

std::expected<AgentClient, ClientError> AgentClient::new_with_ca_bundle(
    std::string_view base_url, bool allow_insecure_loopback,
    std::optional<std::string_view> trust_bundle_pem, ClientOptions options) {
  return build(base_url, allow_insecure_loopback, trust_bundle_pem, std::nullopt,
               std::move(options));
}

std::expected<std::string, ClientError> AgentClient::endpoint(std::string_view route) const {
  auto unformed = [&] {
    return std::unexpected(ClientError::with_underlying(
        ClientErrorKind::InvalidResponse, "the route could not be formed: " + std::string(route)));
  };
  auto reference = boost::urls::parse_relative_ref(route);
  if (!reference) return unformed();
  auto base = boost::urls::parse_absolute_uri(impl_->origin.text);
  if (!base) return unformed();
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return unformed();
  if (resolved.encoded_origin() != base->encoded_origin()) return unformed();
  return std::string(resolved.buffer());
}

boost::asio::awaitable<std::expected<http::Response, ClientError>> AgentClient::send(
    const Call& call) const {
  auto url = endpoint(call.route);
  if (!url) co_return std::unexpected(url.error());
  http::Request request;
  request.method = call.method;
  request.url = *url;
  if (call.bearer) {
    request.sensitive_headers.push_back("Authorization: Bearer " + std::string(*call.bearer));
  }
  for (const auto& header : call.headers) request.headers.push_back(header);
  request.body = call.body;
  request.exchange_limit = call.long_limit ? impl_->limits.long_exchange : impl_->limits.exchange;
  if (call.download != nullptr) request.download = *call.download;

  http::Response response = co_await impl_->transport->exchange(std::move(request));
  switch (response.outcome) {
    case http::Outcome::NoAnswer:
    case http::Outcome::Cancelled: {
      // The address asked, so an owner sees which hub did not answer.
      std::string text = *url + ": " + std::move(response.error);
      co_return std::unexpected(
          response.request_sent
              ? ClientError::with_underlying(ClientErrorKind::Transport, std::move(text))
              : ClientError::unsent_transport(std::move(text)));
    }
    case http::Outcome::TooLarge:
      co_return std::unexpected(ClientError(ClientErrorKind::ArtifactTooLarge));
    case http::Outcome::SizeMismatch:
      co_return std::unexpected(ClientError(ClientErrorKind::ArtifactSizeMismatch));
    case http::Outcome::AnswerTooLarge:
      // Judged with its status like a body that failed: a refusal keeps its classification
      // with an empty body, and only an expected status becomes InvalidResponse.
      response.error = "the answer body exceeds the 4 MiB bound";
      break;
    case http::Outcome::Complete:
    case http::Outcome::BodyFailed:
      break;
  }
  co_return response;
}

}  // namespace kelvo_agent_core::client
