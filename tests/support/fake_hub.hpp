#pragma once

// Starts tests/fixtures/fake_hub/fake_hub.py for one test and talks to its control port.
//
//   kelvo_test::FakeHub hub;                       // HTTPS with a fresh test CA
//   hub.script({.method = "POST", .path = "/v1/agent/sessions", .status = 201, .body = "..."});
//   ... call hub.base_url() with hub.ca_pem() as the trust bundle ...
//   auto seen = hub.requests();                    // what the client sent, in order

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fixture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvo_test {

struct HubAnswer {
  std::string method;
  std::string path;  // without the query
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::uint64_t> repeat_count;  // a body of this many "a" bytes instead
  // Set: the Content-Length to announce (nullopt inside: none, close-delimited).
  std::optional<std::optional<std::uint64_t>> content_length;
  bool chunked = false;
  double delay_seconds = 0;
  std::string stall = "none";  // "headers" or "body"
  bool once = false;  // answers the next request of its route only, before any standing answer
  std::optional<std::string> body_base64;  // binary bodies, in place of `body`
  // Joins the route's queue: answered in order, the last one repeats.
  bool queue = false;
  // Serves only requests with this bearer, ahead of the route's answers for any bearer.
  std::optional<std::string> bearer;
  // Each "{{key}}" in the body becomes that text member of the request's JSON body.
  std::vector<std::string> echo;
  // Offered only while the node's latest heartbeat lists this runner digest, as a hub offers
  // work; otherwise the route's other answers apply.
  std::optional<std::string> for_runner;
  // Each request it serves waits, unanswered, until the gate of this name opens (`open_gate`).
  std::optional<std::string> gate;
};

struct HubRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<int> status;  // what the hub answered, once it has

  // The first value of a header, compared without case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// A child process, stopped and reaped when the value goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls until a file exists (a child announcing itself).
inline void wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("timed out waiting for " + path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One HTTP/1.0 exchange with a loopback port; returns the answer body.
inline std::string loopback_exchange(std::uint16_t port, const std::string& method,
                                     const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach the fake hub's control port");
  }
  std::string request = method + " " + path +
                        " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  for (;;) {
    auto n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("bad answer from the control port");
  return answer.substr(split + 4);
}

class FakeHub {
 public:
  struct Options {
    bool plain = false;
    std::string python = "/usr/bin/python3";
  };

  FakeHub() : FakeHub(Options{}) {}
  explicit FakeHub(Options options)
      : plain_(options.plain), process_(arguments(options, dir_.path())) {
    wait_for_file(dir_.path() / "ports.json", std::chrono::seconds(20));
    auto ports = boost::json::parse(read_file(dir_.path() / "ports.json")).as_object();
    hub_port_ = static_cast<std::uint16_t>(ports.at("hub").to_number<int>());
    control_port_ = static_cast<std::uint16_t>(ports.at("control").to_number<int>());
    if (!plain_) ca_pem_ = read_file(ports.at("ca").as_string().c_str());
  }

  std::uint16_t port() const { return hub_port_; }
  std::string base_url() const {
    return std::string(plain_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(hub_port_);
  }
  // The test CA, to give the client as its trust bundle.
  const std::string& ca_pem() const { return ca_pem_; }

  void script(const HubAnswer& answer) const {
    boost::json::object o;
    o["method"] = answer.method;
    o["path"] = answer.path;
    o["status"] = answer.status;
    boost::json::array headers;
    for (const auto& [name, value] : answer.headers) headers.push_back({name, value});
    o["headers"] = std::move(headers);
    if (answer.body_base64) {
      o["body_base64"] = *answer.body_base64;
    } else if (answer.repeat_count) {
      o["body_repeat"] = {{"byte", "a"}, {"count", *answer.repeat_count}};
    } else {
      o["body"] = answer.body;
    }
    if (answer.content_length) {
      if (*answer.content_length) {
        o["content_length"] = **answer.content_length;
      } else {
        o["content_length"] = nullptr;
      }
    }
    o["chunked"] = answer.chunked;
    o["delay"] = answer.delay_seconds;
    o["stall"] = answer.stall;
    if (answer.once) o["once"] = true;
    if (answer.queue) o["queue"] = true;
    if (answer.bearer) o["bearer"] = *answer.bearer;
    if (answer.for_runner) o["for_runner"] = *answer.for_runner;
    if (answer.gate) o["gate"] = *answer.gate;
    if (!answer.echo.empty()) {
      boost::json::array keys;
      for (const auto& key : answer.echo) keys.push_back(boost::json::value(key));
      o["echo"] = std::move(keys);
    }
    loopback_exchange(control_port_, "POST", "/script", boost::json::serialize(o));
  }

  std::vector<HubRequest> requests() const {
    std::vector<HubRequest> out;
    std::istringstream lines(loopback_exchange(control_port_, "GET", "/requests", ""));
    for (std::string line; std::getline(lines, line);) {
      auto o = boost::json::parse(line).as_object();
      HubRequest r;
      r.method = o.at("method").as_string().c_str();
      r.path = o.at("path").as_string().c_str();
      r.body = o.at("body").as_string().c_str();
      if (const auto* status = o.if_contains("status")) r.status = status->to_number<int>();
      for (const auto& pair : o.at("headers").as_array()) {
        r.headers.emplace_back(pair.as_array().at(0).as_string().c_str(),
                               pair.as_array().at(1).as_string().c_str());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  void reset() const { loopback_exchange(control_port_, "POST", "/reset", ""); }

  // A frozen hub records every request and answers none, until it is thawed.
  void freeze(bool frozen = true) const {
    loopback_exchange(control_port_, "POST", "/freeze", frozen ? R"({"frozen":true})"
                                                               : R"({"frozen":false})");
  }

  // Once requests for the routes of `after` (method, path) have come in that order, the last is
  // answered and the hub takes no connection for `seconds`, or for the next `connections` of
  // them; with `repeat`, again after each such run of requests (see fake_hub.py).
  void refuse_after(const std::vector<std::pair<std::string, std::string>>& after, double seconds,
                    std::optional<std::size_t> connections = std::nullopt,
                    bool repeat = false) const {
    boost::json::array steps;
    for (const auto& [method, path] : after) steps.push_back(boost::json::array{method, path});
    boost::json::object options{
        {"after", std::move(steps)}, {"seconds", seconds}, {"repeat", repeat}};
    if (connections) options["connections"] = *connections;
    loopback_exchange(control_port_, "POST", "/refuse", boost::json::serialize(options));
  }
  // Takes connections again, and refuses none later.
  void stop_refusing() const { loopback_exchange(control_port_, "POST", "/refuse", "{}"); }
  // Whether the armed refusal began, and how many connections it has reset.
  std::pair<bool, std::size_t> refusal() const {
    const auto state =
        boost::json::parse(loopback_exchange(control_port_, "GET", "/refuse", "")).as_object();
    return {state.at("tripped").as_bool(), state.at("refused").to_number<std::size_t>()};
  }

  // Answers every request held at the gate `name`, and those that come to it later.
  void open_gate(const std::string& name) const {
    loopback_exchange(control_port_, "POST", "/gate",
                      boost::json::serialize(boost::json::object{{"name", name}, {"open", true}}));
  }

  void unscript(const std::string& method, const std::string& path) const {
    boost::json::object o{{"method", method}, {"path", path}};
    loopback_exchange(control_port_, "POST", "/unscript", boost::json::serialize(o));
  }

  // Credential mode (see fake_hub.py): `options_json` may add members to the enrolment answer
  // ("enroll") and delay routes after the hub has acted ("delays").
  void credential_mode(const std::string& options_json = "{}") const {
    loopback_exchange(control_port_, "POST", "/credentials", options_json);
  }

  // The job state the serving pool's resolution gives the runs it holds, from now on.
  void serving_settled(std::string_view state) const {
    loopback_exchange(control_port_, "POST", "/serving/settled",
                      boost::json::serialize(boost::json::object{{"state", state}}));
  }

  // Plays a pool of serving nodes for sealed runs (see serving_pool.py); answers their ids.
  std::vector<std::string> serving(const boost::json::object& config) const {
    const auto answer = boost::json::parse(
        loopback_exchange(control_port_, "POST", "/serving", boost::json::serialize(config)));
    std::vector<std::string> ids;
    for (const auto& id : answer.at("nodes").as_array()) ids.emplace_back(id.as_string());
    return ids;
  }

  // Serves the consume routes of app operations (see app_submission.py); answers the pool id.
  std::string app_submission(const boost::json::object& config) const {
    const auto answer = boost::json::parse(loopback_exchange(
        control_port_, "POST", "/app-submission", boost::json::serialize(config)));
    return std::string(answer.at("poolId").as_string());
  }
  // What the hub holds of app submissions: posts per key, groups, runs and embeddings.
  boost::json::object app_submission_state() const {
    return boost::json::parse(loopback_exchange(control_port_, "GET", "/app-submission", ""))
        .as_object();
  }

  // What the serving node opened of each sealed run, one JSON object per line.
  std::string opened() const { return loopback_exchange(control_port_, "GET", "/opened", ""); }

  // Holds app operations for resolution, cancel and group status (see app_reconcile.py).
  void app_operations(const boost::json::object& config) const {
    loopback_exchange(control_port_, "POST", "/app-operations", boost::json::serialize(config));
  }
  // {"cancels": [route, ...], "resolves": [key, ...]} as the hub met them.
  boost::json::object app_operations_seen() const {
    return boost::json::parse(loopback_exchange(control_port_, "GET", "/app-operations", ""))
        .as_object();
  }

 private:
  static std::vector<std::string> arguments(const Options& options,
                                            const std::filesystem::path& dir) {
    std::vector<std::string> argv{options.python, fixture_path("fake_hub/fake_hub.py").string(),
                                  "--state-dir", dir.string()};
    if (options.plain) argv.emplace_back("--plain");
    return argv;
  }

  TempDir dir_;
  bool plain_;
  ChildProcess process_;
  std::uint16_t hub_port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string ca_pem_;
};

}  // namespace kelvo_test
