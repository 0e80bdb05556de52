#pragma once

// The gateway's small HTTP/1.1: one request per connection, a head read by the doors' one parser
// under a fixed bound, a body read only by its declared length (after "100 Continue" to a client
// that waits for it), and answers with a fixed head that always closes the connection. The engine
// door speaks the same framing.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvo_agent::app_gateway {

inline constexpr std::string_view kGatewaySchema = "kelvo.app-gateway/1";
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::uint64_t kJsonBodyCap = 262'144;
inline constexpr std::uint64_t kModuleBodyCap = 16'777'216;
inline constexpr std::uint64_t kArtifactBodyCap = 675'000;

struct RequestHead {
  std::optional<std::uint64_t> content_length;
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> authorization;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  // Kept so that pages the owner visits cannot reach the door (cross-origin, DNS rebinding).
  std::optional<std::string> host;
  std::optional<std::string> origin;
  // False with a Transfer-Encoding: no body length the door can hold the client to.
  bool framing_ok = true;
  // 10 for HTTP/1.0, 11 for HTTP/1.1: an HTTP/1.0 client reads no interim answer.
  unsigned version = 11;
  // An HTTP/1.1 client sends its body only after "100 Continue".
  bool expect_continue = false;
};

// Head lines an answer adds for the client libraries that retry on their own.
struct AnswerHints {
  // "x-should-retry: false": a retry by the library would start the pool's work again.
  bool no_retry = false;
  // A retry-after line on a status other than 429, whose line comes from its body.
  std::optional<std::uint64_t> retry_after;
};

// A status with its JSON body, answered as it is.
struct Refusal {
  std::uint16_t status = 0;
  boost::json::object body;
  AnswerHints hints{};
};

// Progress of a head over the bytes received so far.
struct HeadIncomplete {};
struct HeadComplete {
  RequestHead head;
  // Bytes of the buffer the head took; what follows is the start of the body.
  std::size_t consumed = 0;
};
using HeadProgress = std::variant<HeadIncomplete, HeadComplete, Refusal>;

// `bytes` are the first bytes of the connection (at most the head bound); `ended` says no more
// will come, because the peer closed, a read failed or the bound was reached.
HeadProgress parse_head(std::string_view bytes, bool ended);
// The path of a sound request line at the start of `bytes`, so that a refused head can still be
// answered in its route's form.
std::optional<std::string> request_path(std::string_view bytes);

// The refusal a body of the declared length meets before any of it is read.
std::optional<Refusal> body_refusal(const std::optional<std::uint64_t>& content_length,
                                    std::uint64_t cap);
Refusal body_truncated();
// The JSON body step over bytes already read.
std::variant<boost::json::value, Refusal> parse_json_body(std::string_view bytes);

bool idempotency_key_shape(std::string_view key);
bool sha256_digest_shape(std::string_view text);

boost::json::object refused_body(std::string_view code,
                                 const std::optional<std::string>& cause = std::nullopt);
Refusal refusal(std::uint16_t status, std::string_view code,
                const std::optional<std::string>& cause = std::nullopt);
boost::json::object ok_body(const boost::json::value& fields);

std::string_view reason_phrase(std::uint16_t status);
std::string json_response_head(std::uint16_t status, std::size_t body_length,
                               std::optional<std::uint64_t> retry_after, bool no_retry = false);
std::optional<std::uint64_t> retry_after_seconds(const boost::json::value& body);
// Head and body of a JSON answer, as written.
std::string json_response_bytes(std::uint16_t status, const boost::json::value& body,
                                const AnswerHints& hints = {});
std::string raw_response_head(std::uint16_t status, std::size_t body_length,
                              std::string_view output_digest, std::string_view shard_state);

// What the consumption side refuses with; the gateway only reads these fields of it.
struct CoreRefusalView {
  std::string code;
  std::optional<std::string> cause;
  bool over_limit = false;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> resets_at;
  // A hub that failed as a server: the status for it, and the hub's Retry-After.
  std::optional<std::uint16_t> hub_fault;
  std::optional<std::uint64_t> hub_retry_after;
  // A run may stand behind it: it is never offered for a retry.
  bool may_have_started = false;
};

std::optional<std::uint16_t> operation_refusal_status(std::string_view code);
// The Retry-After of a refusal that is not the hub's own: a hub that could not be reached is
// asked again after a second, the blink in which a restarting hub refuses connections, and so is
// a busy writer.
std::optional<std::uint64_t> retry_after_of(std::string_view code);
Refusal refusal_http(const CoreRefusalView& refusal);
// `cause`, what keeps the authority out of service, goes with every refusal but the 403s.
Refusal app_authority_refusal(std::string_view code,
                              const std::optional<std::string>& cause = std::nullopt);

// Answers that may be written whatever a request held.
struct JsonAnswer {
  std::uint16_t status = 0;
  boost::json::value body;
  AnswerHints hints{};
};
struct RawAnswer {
  std::uint16_t status = 0;
  std::string bytes;
  std::string output_digest;
  std::string shard_state;
};
// A chat answer streamed as events; the connection hands it to the stream writer.
struct SseJob;
using Answer = std::variant<JsonAnswer, RawAnswer, std::shared_ptr<SseJob>>;

// A stream's head is always 200: its refusals come before it, as JSON.
inline std::uint16_t answer_status(const Answer& answer) {
  if (const auto* json = std::get_if<JsonAnswer>(&answer)) return json->status;
  if (const auto* raw = std::get_if<RawAnswer>(&answer)) return raw->status;
  return 200;
}

inline Answer answer_of(Refusal refused) {
  return JsonAnswer{refused.status, boost::json::value(std::move(refused.body)), refused.hints};
}

// The answer with "x-should-retry: false" on its head; a stream's head always says so.
Answer without_retry(Answer answer);

}  // namespace kelvo_agent::app_gateway
