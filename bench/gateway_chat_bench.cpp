// Whole-process figures of the app gateway's chat route: the release `lumaveste-agent run`
// against the fake hub over TLS, whose serving node answers sealed chats. Three phases:
//
//  1. Non-streamed chats one after another, each timed from connect to the whole answer; then
//     the hub exchange one of them made (every call under /v1/agent/consume/, as the hub
//     recorded it) replayed directly with the daemon's own HTTP transport, as often. The
//     difference is what the gateway adds per request.
//  2. Streamed chats whose answer the hub hands out one sealed frame per read, each text frame's
//     arrival timed; then the same exchange replayed directly. The gap between two text frames
//     holds one poll of the hub and the gateway's fixed 500 ms pause between polls.
//  3. Clients at once, each asking non-streamed chats again and again for a while, counting
//     answers beside "app_gateway_busy" refusals and any other code. A refused client pauses
//     before it asks again (without a pause the clients the gateway turns away spin on
//     refusals and take the processors from the chats being answered).
//
//   build/release/bench/kelvo_gateway_chat_bench [requests] [chunks] [clients] [seconds] [pause ms]
//                                                (default 40 8 64 20 100)

// Asio's executor comparison, inlined at -O3 into the direct client's coroutines, trips the
// null-dereference check.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "agent_core/runners/runner.hpp"
#include "bench_daemon.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/loopback_ports.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = kelvo_agent_core::client::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPlaceholderKey = "sk-local-chat-placeholder";
constexpr std::string_view kRunsPrefix = "/v1/agent/consume/llm-runs/";
constexpr double kPollPauseMs = 500.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// User and system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::istringstream stat(kelvo_bench::slurp("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command name may hold spaces; the fields after its closing parenthesis are fixed.
  std::getline(stat, field, ')');
  std::vector<std::string> rest;
  while (stat >> field) rest.push_back(field);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(rest.at(11)) + std::stod(rest.at(12))) / ticks;
}

std::string chat_body(bool stream, int n) {
  json::object body{{"model", "chat"},
                    {"messages", json::array{json::object{
                                     {"role", "user"},
                                     {"content", "question " + std::to_string(n)}}}}};
  if (stream) body["stream"] = true;
  return json::serialize(body);
}

std::string chat_head(std::uint16_t port, std::size_t length) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + std::string(kPlaceholderKey) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// The answer's status and its code: "error"."code" in the provider shapes, "code" in the
// gateway's own refusals.
std::pair<int, std::string> status_and_code(const std::string& answer) {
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

std::string ask(std::uint16_t port, bool stream, int n) {
  const auto body = chat_body(stream, n);
  return kelvo_test::loopback_round_trip(port, {chat_head(port, body.size()), body}, 120);
}

// A streamed chat; the arrival of each text frame in milliseconds from the connect.
std::vector<double> ask_streamed(std::uint16_t port, int n) {
  const auto start = Clock::now();
  const int fd = kelvo_test::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("the gateway does not answer");
  const timeval quiet{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  const auto body = chat_body(true, n);
  const auto request = chat_head(port, body.size()) + body;
  for (std::string_view left = request; !left.empty();) {
    const auto sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::vector<double> arrivals;
  std::string pending;
  char chunk[16384];
  for (;;) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    const double at = ms_since(start);
    pending.append(chunk, static_cast<std::size_t>(got));
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      if (pending.compare(0, 6, "data: ") == 0 &&
          pending.substr(0, end).find(R"("delta":{"content":)") != std::string::npos) {
        arrivals.push_back(at);
      }
      pending.erase(0, end + 2);
    }
  }
  ::close(fd);
  return arrivals;
}

// The hub's CA in DER, as the transport takes extra roots.
std::vector<std::uint8_t> der_of(const std::string& pem) {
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
std::vector<kelvo_test::HubRequest> consume_calls(const kelvo_test::FakeHub& hub,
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

json::object control(const fs::path& socket, std::string_view verb, json::object app = {}) {
  json::object request{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}};
  if (!app.empty()) request["app"] = std::move(app);
  auto answer = kelvo_agent::control_client::request(socket, request, 5s, 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

// The first chat asks the owner for the placeholder key; the owner allows it.
void consent(std::uint16_t port, const fs::path& socket) {
  (void)ask(port, false, 0);
  const auto status = control(socket, "status");
  const auto& pending = status.at("apps").at("pending").as_array();
  if (pending.size() != 1) throw std::runtime_error("no consent ask: " + json::serialize(status));
  control(socket, "app-approve", {{"requestId", pending[0].at("requestId")}});
}

json::object pool_config(std::size_t slice_chars) {
  return {{"runners", json::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
          {"nodes", json::array{json::object{}}},
          {"chatDigest", "sha256:" + std::string(64, 'c')},
          {"answer", "The pool answers this question in a few sealed frames of text."},
          {"chunks", 8},
          {"sliceChars", slice_chars},
          {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}};
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 40;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 8;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 64;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
  const auto pause = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 100);
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);

  kelvo_test::Node node;
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
  auto config = pool_config(1 << 30);
  config["chunks"] = chunks;
  node.hub.serving(config);
  const auto log = node.root.path() / "agent.log";
  const pid_t agent = kelvo_bench::spawn({kelvo_test::kAgent.string(), "run"}, node.env(), log);

  int status = 1;
  try {
    const auto port = json::parse(kelvo_bench::announced(log, "app-gateway-bound"))
                          .at("port")
                          .to_number<std::uint16_t>();
    consent(port, node.socket_path);
    DirectClient direct(node.hub, node.hub.ca_pem());

    // 1. Non-streamed.
    std::vector<double> gateway_ms;
    std::vector<kelvo_test::HubRequest> calls;
    double cpu = cpu_seconds(agent);
    for (int i = 0; i < requests; ++i) {
      const auto before = node.hub.requests().size();
      const auto start = Clock::now();
      const auto answer = ask(port, false, i + 1);
      gateway_ms.push_back(ms_since(start));
      if (status_and_code(answer).first != 200) throw std::runtime_error("chat: " + answer);
      if (i == 0) calls = consume_calls(node.hub, before);
    }
    const double whole_cpu_ms = (cpu_seconds(agent) - cpu) * 1000.0 / requests;
    std::vector<double> direct_ms;
    for (int i = 0; i < requests; ++i) direct_ms.push_back(direct.replay(calls).total_ms);
    std::string exchange;
    for (const auto& call : calls) {
      exchange += "  " + call.method + " " + call.path.substr(0, call.path.find('?')) + "\n";
    }

    // 2. Streamed, one sealed frame per read: learn the frames' length from one direct read.
    node.hub.serving(config);
    const auto before = node.hub.requests().size();
    (void)ask(port, false, 0);
    const auto probe = consume_calls(node.hub, before);
    std::size_t frame_text = 0;
    {
      http::Settings settings;
      settings.extra_roots.push_back(der_of(node.hub.ca_pem()));
      auto transport = std::move(*http::Transport::start(std::move(settings)));
      boost::asio::io_context io;
      for (const auto& call : probe) {
        if (call.path.find("/stream") == std::string::npos) continue;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              http::Request request;
              request.url = node.hub.base_url() + call.path;
              auto answer = co_await transport->exchange(std::move(request));
              frame_text = json::parse(answer.body).at("totalLength").to_number<std::size_t>();
            },
            boost::asio::detached);
        break;
      }
      io.run();
    }
    config["sliceChars"] = frame_text / static_cast<std::size_t>(chunks);
    node.hub.serving(config);
    std::vector<double> gaps, first_ms, stream_total_ms;
    std::vector<kelvo_test::HubRequest> stream_calls;
    cpu = cpu_seconds(agent);
    int frames_seen = 0;
    for (int i = 0; i < requests / 4 + 1; ++i) {
      const auto mark = node.hub.requests().size();
      const auto arrivals = ask_streamed(port, 1000 + i);
      if (arrivals.empty()) throw std::runtime_error("a stream brought no text");
      frames_seen += static_cast<int>(arrivals.size());
      first_ms.push_back(arrivals.front());
      stream_total_ms.push_back(arrivals.back());
      for (std::size_t k = 1; k < arrivals.size(); ++k) gaps.push_back(arrivals[k] - arrivals[k - 1]);
      if (i == 0) stream_calls = consume_calls(node.hub, mark);
    }
    const double stream_cpu_ms = (cpu_seconds(agent) - cpu) * 1000.0 / frames_seen;
    std::vector<double> direct_read_ms, direct_first_ms;
    for (int i = 0; i < requests / 4 + 1; ++i) {
      const auto replayed = direct.replay(stream_calls);
      direct_read_ms.push_back(replayed.after_post_ms / std::max(1, replayed.reads));
      direct_first_ms.push_back(replayed.total_ms - replayed.after_post_ms);
    }

    // 3. Clients at once.
    node.hub.serving(pool_config(1 << 30));
    std::map<std::string, int> outcomes;
    std::mutex outcomes_lock;
    std::atomic<int> next{100000};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    const auto started = Clock::now();
    cpu = cpu_seconds(agent);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (Clock::now() < until) {
          const auto [code_status, code] = status_and_code(ask(port, false, next++));
          const std::string key =
              std::to_string(code_status) + (code.empty() ? "" : " " + code);
          {
            const std::lock_guard hold(outcomes_lock);
            ++outcomes[key];
          }
          if (code_status != 200) std::this_thread::sleep_for(pause);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const double wall = ms_since(started) / 1000.0;
    const double load_cpu = cpu_seconds(agent) - cpu;

    std::printf("machine                  %u cores, load %s", std::thread::hardware_concurrency(),
                kelvo_bench::slurp("/proc/loadavg").c_str());
    std::printf("hub exchange of one chat (%zu calls):\n%s", calls.size(), exchange.c_str());
    std::printf("non-streamed, %d chats   gateway median %.1f ms, direct median %.1f ms, "
                "added %.1f ms; daemon CPU %.1f ms per chat\n",
                requests, median(gateway_ms), median(direct_ms),
                median(gateway_ms) - median(direct_ms), whole_cpu_ms);
    std::printf("streamed, %zu chars of sealed frames handed out in %d reads\n", frame_text,
                chunks);
    std::printf("  first text frame       gateway median %.1f ms, direct run start %.1f ms\n",
                median(first_ms), median(direct_first_ms));
    std::printf("  between text frames    gateway median %.1f ms = %.0f ms pause + %.1f ms; "
                "direct read %.1f ms; added per chunk %.1f ms\n",
                median(gaps), kPollPauseMs, median(gaps) - kPollPauseMs, median(direct_read_ms),
                median(gaps) - kPollPauseMs - median(direct_read_ms));
    std::printf("  daemon CPU             %.2f ms per streamed chunk\n", stream_cpu_ms);
    std::printf("%d clients for %.1f s, %lld ms pause after a refusal; daemon CPU %.1f s\n",
                clients, wall, static_cast<long long>(pause.count()), load_cpu);
    int answered = 0;
    for (const auto& [key, count] : outcomes) {
      std::printf("  %-40s %d (%.1f per second)\n", key.c_str(), count, count / wall);
      if (key.starts_with("200")) answered += count;
    }
    std::printf("  answered per second    %.1f\n", answered / wall);
    status = 0;
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n" << kelvo_bench::slurp(log).substr(0, 20000);
  }
  ::kill(agent, SIGTERM);
  int ended = 0;
  ::waitpid(agent, &ended, 0);
  return status;
}
