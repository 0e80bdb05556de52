#pragma once

// One reading of an HTTP/1.1 request head for every door of the daemon. It is strict where a
// lenient reading lets two parties see two different requests: a line without a colon, a name
// outside the token characters, a folded line, a Content-Length that is not decimal digits alone
// ("+5", "5, 5", "-1", "0x5"), two Content-Lengths, Transfer-Encoding beside a Content-Length and
// a head past the door's bound are all malformed. What a door then makes of the other fields
// (duplicates, values, versions) stays with the door.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_agent::http {

struct HeadField {
  // As sent.
  std::string name;
  // Without the whitespace around it.
  std::string value;
};

// What a head's Expect fields ask of the door.
enum class Expectation {
  None,
  // An HTTP/1.1 client waits for "100 Continue" before it sends its body. An HTTP/1.0 client
  // reads no interim answer, so its "100-continue" counts for nothing.
  Continue,
  // Something other than "100-continue", which no door meets.
  Unmet,
};

struct HttpHead {
  std::string method;
  std::string target;
  // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2.0.
  unsigned version = 11;
  // Every field in order, Content-Length apart.
  std::vector<HeadField> fields;
  // The one Content-Length, decimal digits within 64 bits.
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;
  Expectation expect = Expectation::None;
  // Bytes of the head, the blank line included; what follows is body.
  std::size_t consumed = 0;

  // The last value of the field named `lower` (lower case), or none.
  const std::string* field(std::string_view lower) const;
  // How many fields are named `lower`.
  std::size_t count(std::string_view lower) const;
};

enum class HeadFault {
  // The request line is not one.
  RequestLine,
  // A field line, or the framing the fields declare.
  Fields,
  // No blank line within the door's bound.
  Oversized,
  // The peer stopped before the blank line.
  Cut,
};

struct HeadPending {};
using HeadStep = std::variant<HeadPending, HttpHead, HeadFault>;

// `bytes` are what the connection has sent so far; `ended` says no more will come. A head is
// whole once its blank line arrives within `limit` bytes.
HeadStep parse_head(std::string_view bytes, bool ended, std::size_t limit);

// The interim answer that lets a client waiting on `Expectation::Continue` send its body.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The standard reason phrase of a status the doors answer with, for every door's status line;
// empty for any other, as a status line may carry.
std::string_view reason_phrase(unsigned status);

}  // namespace kelvo_agent::http
