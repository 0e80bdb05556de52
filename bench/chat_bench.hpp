#pragma once

// What the chat benches share: chats over raw loopback sockets with each streamed text frame's
// arrival timed, the fake hub's serving pool set up for sealed chats, and a direct client that
// replays the hub calls a chat made with the daemon's own HTTP transport.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "agent_core/runners/runner.hpp"
#include "bench_daemon.hpp"
#include "support/fake_hub.hpp"
#include "support/loopback_ports.hpp"

namespace kelvo_bench::chat {

namespace json = boost::json;
namespace http = kelvo_agent_core::client::http;
using Clock = std::chrono::steady_clock;
using kelvo_bench::cpu_seconds;

inline constexpr std::string_view kPlaceholderKey = "sk-local-chat-placeholder";
inline constexpr std::string_view kRunsPrefix = "/v1/agent/consume/llm-runs/";
inline constexpr double kPollPauseMs = 500.0;

// One control verb, its answer's object; a refusal to connect throws.
inline json::object control(const std::filesystem::path& socket, std::string_view verb,
                            json::object app = {}) {
  json::object request{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}};
  if (!app.empty()) request["app"] = std::move(app);
  auto answer = kelvo_agent::control_client::request(socket, request, std::chrono::seconds(5),
                                                     1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

// The owner allows the one consent ask that an app's first call opened.
inline void approve_pending_app(const std::filesystem::path& socket) {
  const auto status = control(socket, "status");
  const auto& pending = status.at("apps").at("pending").as_array();
  if (pending.size() != 1) throw std::runtime_error("no consent ask: " + json::serialize(status));
  control(socket, "app-approve", {{"requestId", pending[0].at("requestId")}});
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

inline std::string chat_body(bool stream, int n) {
  json::object body{{"model", "chat"},
                    {"messages", json::array{json::object{
                                     {"role", "user"},
                                     {"content", "question " + std::to_string(n)}}}}};
  if (stream) body["stream"] = true;
  return json::serialize(body);
}

inline std::string chat_head(std::uint16_t port, std::size_t length) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + std::string(kPlaceholderKey) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// The answer's status and its code: "error"."code" in the provider shapes, "code" in the
// gateway's own refusals.
inline std::pair<int, std::string> status_and_code(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return {0, "no answer"};
  const int status = std::stoi(answer.substr(9, 3));
  std::string code;
  const auto split = answer.find("\r\n\r\n");
  boost::system::error_code error;
  auto body = json::parse(answer.substr(split == std::string::npos ? 0 : split + 4), error);
  if (!error && body.is_object()) {
    if (const auto* c = body.as_object().if_contains("code"); c && c->is_string()) {
      code = std::string(c->as_string());
    }
    if (const auto* e = body.as_object().if_contains("error"); e && e->is_object()) {
      if (const auto* c = e->as_object().if_contains("code"); c && c->is_string()) {
        code = std::string(c->as_string());
      }
    }
  }
  return {status, code};
}

inline std::string ask(std::uint16_t port, bool stream, int n) {
  const auto body = chat_body(stream, n);
  return kelvo_test::loopback_round_trip(port, {chat_head(port, body.size()), body}, 120);
}

// A streamed chat: the arrival of each text frame in milliseconds from the connect, and the
// whole answer as it came.
struct Streamed {
  std::vector<double> arrivals;
  std::string answer;
};

inline Streamed ask_streamed(std::uint16_t port, int n) {
  const auto start = Clock::now();
  const int fd = kelvo_test::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("nothing answers on port " + std::to_string(port));
  const timeval quiet{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  const auto body = chat_body(true, n);
  const auto request = chat_head(port, body.size()) + body;
  for (std::string_view left = request; !left.empty();) {
    const auto sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  Streamed out;
  std::string raw;      // what came, past the head; chunk framing still in it when chunked
  std::string pending;  // event text not yet split into frames
  std::optional<bool> chunked;
  char chunk[16384];
  for (;;) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    const double at = ms_since(start);
    out.answer.append(chunk, static_cast<std::size_t>(got));
    if (!chunked) {
      const auto head_end = out.answer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      chunked = out.answer.substr(0, head_end).find("Transfer-Encoding: chunked") != std::string::npos;
      raw = out.answer.substr(head_end + 4);
    } else {
      raw.append(chunk, static_cast<std::size_t>(got));
    }
    if (!*chunked) {
      pending += raw;
      raw.clear();
    }
    // Whole chunks only: "<size in hex>\r\n<bytes>\r\n".
    for (std::size_t line; *chunked && (line = raw.find("\r\n")) != std::string::npos;) {
      const std::size_t size = std::stoul(raw.substr(0, line), nullptr, 16);
      if (raw.size() < line + 2 + size + 2) break;
      pending.append(raw, line + 2, size);
      raw.erase(0, line + 2 + size + 2);
    }
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      // Text frames only: the opening frame's content is empty.
      const auto text = pending.substr(0, end).find(R"("delta":{"content":")");
      if (text != std::string::npos && text + 20 < end && pending[text + 20] != '"') {
        out.arrivals.push_back(at);
      }
      pending.erase(0, end + 2);
    }
  }
  ::close(fd);
  return out;
}

// The hub's CA in DER, as the transport takes extra roots.
inline std::vector<std::uint8_t> der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("the hub's CA does not read");
  const int size = i2d_X509(cert, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  auto* out = der.data();
  i2d_X509(cert, &out);
  X509_free(cert);
  return der;
}

// The consume calls the daemon made for one chat, as the hub recorded them.
inline std::vector<kelvo_test::HubRequest> consume_calls(const kelvo_test::FakeHub& hub,
                                                  std::size_t from) {
  std::vector<kelvo_test::HubRequest> calls;
  auto all = hub.requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].path.starts_with("/v1/agent/consume/")) calls.push_back(std::move(all[i]));
  }
  return calls;
}

struct Replayed {
  double total_ms = 0;
  double after_post_ms = 0;  // from the run's receipt to the last read
  int reads = 0;             // stream-slice reads
};

// Replays recorded calls with the daemon's transport: the same methods, paths, headers and
// bodies, the run's new job id in place of the recorded one.
class DirectClient {
 public:
  DirectClient(const kelvo_test::FakeHub& hub, std::string ca_pem)
      : base_(hub.base_url()) {
    http::Settings settings;
    settings.extra_roots.push_back(der_of(ca_pem));
    auto started = http::Transport::start(std::move(settings));
    if (!started) throw std::runtime_error(started.error());
    transport_ = std::move(*started);
  }

  Replayed replay(const std::vector<kelvo_test::HubRequest>& calls) {
    Replayed out;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run(calls, out), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
    io.run();
    return out;
  }

 private:
  boost::asio::awaitable<void> run(const std::vector<kelvo_test::HubRequest> calls,
                                   Replayed& out) {
    std::string old_job;
    std::string new_job;
    const auto start = Clock::now();
    std::optional<Clock::time_point> received;
    for (const auto& call : calls) {
      http::Request request;
      request.method = call.method == "POST" ? http::Method::Post : http::Method::Get;
      std::string path = call.path;
      if (path.starts_with(kRunsPrefix)) {
        if (old_job.empty()) old_job = path.substr(kRunsPrefix.size(), 36);
        if (!new_job.empty()) path.replace(kRunsPrefix.size(), 36, new_job);
        if (path.find("/stream") != std::string::npos) ++out.reads;
      }
      request.url = base_ + path;
      for (const auto& [name, value] : call.headers) {
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == "authorization") {
          request.sensitive_headers.push_back(name + ": " + value);
        } else if (lower != "host" && lower != "content-length" && lower != "content-type" &&
                   lower != "user-agent" && lower != "accept-encoding" && lower != "connection") {
          request.headers.push_back(name + ": " + value);
        }
      }
      if (call.method == "POST") request.body = call.body;
      auto answer = co_await transport_->exchange(std::move(request));
      // The hub answers what the daemon met, 404s of routes the fake hub lacks included.
      if (answer.outcome != http::Outcome::Complete || answer.status >= 500) {
        throw std::runtime_error("direct " + call.method + " " + path + " answered " +
                                 std::to_string(answer.status) + " " + answer.body + answer.error);
      }
      if (call.method == "POST" && call.path == "/v1/agent/consume/llm-runs") {
        new_job = std::string(json::parse(answer.body).at("jobId").as_string());
        received = Clock::now();
      }
    }
    out.total_ms = ms_since(start);
    if (received) out.after_post_ms = ms_since(*received);
  }

  std::string base_;
  std::unique_ptr<http::Transport> transport_;
};

// The length of a run's sealed answer text, read once from the hub directly: `calls` are the
// hub calls of a chat whose run is still held there.
inline std::size_t sealed_text_length(const kelvo_test::FakeHub& hub,
                                      const std::vector<kelvo_test::HubRequest>& calls) {
  http::Settings settings;
  settings.extra_roots.push_back(der_of(hub.ca_pem()));
  auto transport = http::Transport::start(std::move(settings));
  if (!transport) throw std::runtime_error(transport.error());
  std::size_t length = 0;
  boost::asio::io_context io;
  for (const auto& call : calls) {
    if (call.path.find("/stream") == std::string::npos) continue;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          http::Request request;
          request.url = hub.base_url() + call.path;
          auto answer = co_await (*transport)->exchange(std::move(request));
          length = json::parse(answer.body).at("totalLength").to_number<std::size_t>();
        },
        boost::asio::detached);
    break;
  }
  io.run();
  if (length == 0) throw std::runtime_error("the chat made no stream read");
  return length;
}

// Sealed chats from the fake hub's serving node, answered in `chunks` sealed frames, `slice_chars`
// of frame text per stream read.
inline json::object pool_config(int chunks, std::size_t slice_chars = std::size_t{1} << 30) {
  return {{"runners", json::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
          {"nodes", json::array{json::object{}}},
          {"chatDigest", "sha256:" + std::string(64, 'c')},
          {"answer", "The pool answers this question in a few sealed frames of text."},
          {"chunks", chunks},
          {"sliceChars", slice_chars},
          {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}};
}

// Makes the hub hand out one sealed frame per stream read: one chat on `port` shows how long
// the sealed text of `chunks` frames is. Answers that length.
inline std::size_t serve_one_frame_per_read(const kelvo_test::FakeHub& hub, std::uint16_t port,
                                            int chunks) {
  hub.serving(pool_config(chunks));
  const auto before = hub.requests().size();
  const auto probe = ask(port, false, 0);
  if (status_and_code(probe).first != 200) throw std::runtime_error("chat: " + probe);
  const std::size_t text = sealed_text_length(hub, consume_calls(hub, before));
  hub.serving(pool_config(chunks, text / static_cast<std::size_t>(chunks)));
  return text;
}

}  // namespace kelvo_bench::chat
