#pragma once

// A viewer gateway on 127.0.0.2 with a port the system picks and a broker whose hand-off the test
// drives itself, the daemon's context running on its own thread; plain socket clients for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/control/control.hpp"
#include "agent/theater/viewer_gateway.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::theater_gateway::test_bed {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace handoff = theater_handoff;
using kelvo_support::Uuid;

inline const Uuid kApp = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
inline const Uuid kDevice = *Uuid::parse("dddddddd-0000-4000-8000-000000000003");

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// One request on its own connection; the whole answer.
inline std::string round_trip(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto wrote = ::write(fd, request.data() + sent, request.size() - sent);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  auto answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

inline std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}
inline std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A gateway on 127.0.0.2 with a port the system picks, a one-page bundle and a broker whose
// hand-off the test drives itself, the daemon's context running on its own thread.
struct Gateway {
  kelvo_test::TempDir root;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<asio::thread_pool> blocking = std::make_shared<asio::thread_pool>(1);
  std::shared_ptr<kelvo_agent::StopSignal> stop = std::make_shared<kelvo_agent::StopSignal>();
  std::shared_ptr<control::ControlState> control;
  std::string origin;
  std::uint16_t port = 0;
  std::thread runner;
  std::string media;

  // Without a bundle: an entry page and one script.
  explicit Gateway(std::shared_ptr<BundleMap> bundle = nullptr) {
    for (int i = 0; i < 1000; ++i) media.push_back(static_cast<char>('a' + i % 26));
    control::ControlStateOptions options;
    options.state_dir = root.path() / "state";
    control = control::ControlState::create(std::move(options));
    fs::create_directory(root.path() / "state");
    fs::permissions(root.path() / "state", fs::perms::owner_all, fs::perm_options::replace);
    if (!bundle) bundle = std::make_shared<BundleMap>();
    const std::string page = "<html>viewer</html>";
    bundle->try_emplace("/index.html",
                        Asset{{page.begin(), page.end()}, "text/html; charset=utf-8"});
    bundle->try_emplace("/app.js", Asset{{'j', 's'}, "text/javascript; charset=utf-8"});
    const auto storage = root.path() / "state" / "theater-handoff";
    const auto policy = root.path() / "config" / "theater";
    auto launched = launch(
        LaunchInputs{.io = &io,
                     .blocking = blocking,
                     .bind = {"127.0.0.2", 0},
                     .bundle = bundle,
                     .open_broker =
                         [storage, policy](const std::string& at, handoff::OperationGate gate) {
                           return handoff::open_broker({.storage_directory = storage,
                                                        .policy_directory = policy,
                                                        .gateway_origin = at,
                                                        .gate = std::move(gate),
                                                        .clock = {}});
                         },
                     .control = control,
                     .policy_path = root.path() / "policy.json",
                     .authority = {},
                     .stop = stop});
    if (!launched) throw std::runtime_error(launched.error());
    origin = *launched;
    port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    runner = std::thread([this] { io.run(); });
  }

  ~Gateway() {
    end();
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
    blocking->join();
  }

  void end() {
    if (stop->stopping.exchange(true)) return;
    stop->notifier.notify_all();
  }

  std::shared_ptr<handoff::TheaterHandoffBroker> broker() {
    return control->theater_handoff().value();
  }

  // Prepared, approved, uploaded and finished in-process; answers the request id and ticket.
  std::pair<Uuid, std::string> ticket_ready() {
    auto b = broker();
    const auto digest =
        "sha256:" + kelvo_support::hex::encode(kelvo_support::crypto::sha256(bytes_of(media)));
    auto card =
        b->prepare(kApp, {.schema_version = std::string(handoff::kPrepareTag),
                          .file_sha256 = digest,
                          .size_bytes = media.size(),
                          .mime = "video/mp4",
                          .destination_device_id = kDevice,
                          .destination_label = "TV",
                          .thread_id = kApp,
                          .source_clock = {handoff::PlaybackState::Playing, 5, 640, 480, "g"}});
    if (!card) throw std::runtime_error(card.error());
    const auto id = *Uuid::parse(card->at("requestId").as_string());
    auto approved = b->approve({.card_sha256 = std::string(card->at("cardSha256").as_string()),
                                .request_id = id,
                                .acknowledged = true},
                               kApp);
    if (!approved) throw std::runtime_error(approved.error());
    if (!b->upload(kApp, id, 0, bytes_of(media))) throw std::runtime_error("upload");
    auto receipt =
        b->finish(kApp, {.schema_version = std::string(handoff::kFinishTag),
                         .request_id = id,
                         .file_sha256 = digest,
                         .size_bytes = media.size(),
                         .mime = "video/mp4",
                         .source_clock = {handoff::PlaybackState::Paused, 7, 640, 480, "g"}});
    if (!receipt) throw std::runtime_error(receipt.error());
    const std::string link(receipt->at("link").as_string());
    return {id, link.substr(link.find('=') + 1)};
  }

  std::string get(const std::string& target, const std::string& extra = "",
                  const std::string& method = "GET") {
    return round_trip(port, method + " " + target + " HTTP/1.1\r\nHost: " + origin.substr(7) +
                                "\r\n" + extra + "\r\n");
  }

  std::string redeem(const std::string& body, const std::string& type = "application/json",
                     const std::string& from = "") {
    return round_trip(
        port, "POST /v1/theater/redeem HTTP/1.1\r\nHost: " + origin.substr(7) +
                  "\r\nOrigin: " + (from.empty() ? origin : from) + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

}  // namespace kelvo_agent::theater_gateway::test_bed
