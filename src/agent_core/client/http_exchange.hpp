#pragma once

// The HTTP transport under AgentClient: one libcurl multi handle driven by one worker thread,
// so every easy handle and every connection of a client lives on that thread. Calls are
// awaitable; cancelling one through its Asio cancellation slot removes its transfer at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/client/request_body.hpp"

namespace kelvo_agent_core::client::http {

enum class Method { Get, Post, Patch };

// A body-size rule for downloads, applied to 200 answers only.
struct DownloadBound {
  std::uint64_t max_bytes = 0;
  std::uint64_t expected_bytes = 0;
};

// Far above any answer the hub gives outside downloads; a body past it is never buffered whole.
inline constexpr std::size_t kAnswerBodyMaxBytes = 4U * 1024U * 1024U;

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  RequestBody body;                  // sent as application/json when present
  std::chrono::milliseconds exchange_limit{30'000};
  std::optional<DownloadBound> download;
  // Headers that carry a secret, sent after `headers`: the transport never puts them in an error
  // text, and wipes every copy it holds once the transfer ends.
  std::vector<std::string> sensitive_headers;
  // The most a body other than a bounded download may hold; past it the answer is AnswerTooLarge.
  std::size_t answer_max_bytes = kAnswerBodyMaxBytes;
};

enum class Outcome {
  Complete,
  // Sending failed or no complete status and header block arrived.
  NoAnswer,
  // The header block arrived, then reading the body failed.
  BodyFailed,
  // A download refused by its bound (declared or counted) or by its declared size.
  TooLarge,
  SizeMismatch,
  // Any other answer whose body passed the request's answer_max_bytes.
  AnswerTooLarge,
  Cancelled,
};

struct Response {
  Outcome outcome = Outcome::NoAnswer;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercase, in order
  std::string body;
  std::string error;  // libcurl's text when the exchange failed
  // False when the exchange failed before any byte of the request left, so the peer cannot have
  // acted on it; true whenever that is in doubt.
  bool request_sent = true;

  // The first value of a header, if any.
  std::optional<std::string_view> header(std::string_view lowercase_name) const;
};

struct Settings {
  std::chrono::milliseconds connect_limit{10'000};
  std::string user_agent;
  bool https_only = true;
  // Given to libcurl as is; the empty text means no proxy and stops libcurl reading the
  // environment itself.
  std::string proxy;
  std::string no_proxy;
  // Extra trusted roots in DER, added to the system's roots.
  std::vector<std::vector<std::uint8_t>> extra_roots;
};

class Transport {
 public:
  // Stops every transport of the process: transfers in flight complete as Cancelled, each
  // worker thread is joined, and later exchanges on them complete at once as Cancelled. Called
  // at a process's end while its executors still run, so that no completion is posted to an
  // executor that has gone and no worker outlives what it posts to.
  static void stop_all();

  // Fails with libcurl's text when the multi handle or the worker cannot be set up.
  static std::expected<std::unique_ptr<Transport>, std::string> start(Settings settings);

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // Stops the worker; transfers still in flight complete as Cancelled. Safe on any thread,
  // the worker's own included.
  ~Transport();

  boost::asio::awaitable<Response> exchange(Request request) const;

  struct Worker;

 private:
  explicit Transport(std::shared_ptr<Worker> worker);
  std::shared_ptr<Worker> worker_;
};

}  // namespace kelvo_agent_core::client::http
