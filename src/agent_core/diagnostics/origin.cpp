#include "agent_core/diagnostics/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kelvo_agent_core::diagnostics {

std::optional<ValidatedOrigin> validate_origin(std::string_view text,
                                               bool allow_insecure_loopback) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  if (!url.user().empty() || url.has_password()) return std::nullopt;
  if (url.has_query() || url.has_fragment()) return std::nullopt;
  if (!url.path().empty() && url.path() != "/") return std::nullopt;
  url.set_path("/");
  const auto scheme = url.scheme();
  if (scheme == "https" && !url.host().empty()) return ValidatedOrigin{std::string(url.buffer()), "https"};
  if (scheme == "http" && allow_insecure_loopback && url.host() == "127.0.0.1") {
    return ValidatedOrigin{std::string(url.buffer()), "loopback-plaintext"};
  }
  return std::nullopt;
}

}  // namespace kelvo_agent_core::diagnostics
