#pragma once

// The part of the WHATWG URL parser that judging a web origin needs: the scheme, the
// credentials, the host (domains, IPv4 in every numeric spelling, IPv6), the port, whether a
// path other than "/", a query or a fragment follows, and the origin's ASCII serialization.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_agent::site_keys {

struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string path;  // as serialized: "/" for a special URL without one, opaque paths as given
  bool has_query = false;
  bool has_fragment = false;
  // The origin's ASCII serialization: "scheme://host[:port]", or "null" for an opaque origin.
  std::string origin;
};

// None when the text is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace kelvo_agent::site_keys
