// Throughput of one 1 GiB theater hand-off: the upload in 64 KiB chunks straight into the broker
// (each chunk re-checks the operation gate and the permission record, as the app gateway's
// upload route would), then one ranged GET of the whole media through the viewer gateway over
// loopback TCP, 64 KiB broker reads each re-checked the same way. Prints both rates and whether
// upload and finish fit the 600-second window.
//
//   build/release/bench/kelvo_theater_handoff_bench [mebibytes]      (default 1024)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/theater/viewer_gateway.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace handoff = kelvo_agent::theater_handoff;
namespace gateway = kelvo_agent::theater_gateway;
using kelvo_support::Uuid;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kChunk = 65'536;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Chunk i of the media: a cheap pseudo-random pattern that differs per chunk.
void fill_chunk(std::vector<std::uint8_t>& chunk, std::uint64_t index) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ (index * 0xBF58476D1CE4E5B9ULL);
  for (std::size_t i = 0; i < chunk.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t b = 0; b < 8; ++b) chunk[i + b] = static_cast<std::uint8_t>(state >> (8 * b));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mebibytes = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t size = mebibytes * 1024 * 1024;
  const std::uint64_t chunks = size / kChunk;
  const auto root =
      fs::temp_directory_path() / ("kelvo-theater-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "state");
  fs::permissions(root / "state", fs::perms::owner_all, fs::perm_options::replace);

  std::vector<std::uint8_t> chunk(kChunk);
  kelvo_support::crypto::Sha256 whole;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    fill_chunk(chunk, i);
    whole.update(chunk);
  }
  const auto digest = "sha256:" + kelvo_support::hex::encode(whole.finish());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto stop = std::make_shared<kelvo_agent::StopSignal>();
  kelvo_agent::control::ControlStateOptions options;
  options.state_dir = root / "state";
  auto control = kelvo_agent::control::ControlState::create(std::move(options));
  auto bundle = std::make_shared<gateway::BundleMap>();
  (*bundle)["/index.html"] = gateway::Asset{{'<', '>'}, "text/html; charset=utf-8"};
  const auto storage = root / "state" / "theater-handoff";
  const auto policy = root / "config" / "theater";
  // Filled member by member: from one aggregate initialiser g++ 12 at -O2 takes the bind
  // address for unset when the inputs are destroyed.
  gateway::LaunchInputs inputs;
  inputs.io = &io;
  inputs.blocking = std::make_shared<asio::thread_pool>(2);
  inputs.bind.address = "127.0.0.2";
  inputs.bundle = bundle;
  inputs.open_broker = [&](const std::string& at, handoff::OperationGate gate) {
    return handoff::open_broker({.storage_directory = storage,
                                 .policy_directory = policy,
                                 .gateway_origin = at,
                                 .gate = std::move(gate),
                                 .clock = {}});
  };
  inputs.control = control;
  inputs.policy_path = root / "policy.json";
  inputs.stop = stop;
  auto origin = gateway::launch(std::move(inputs));
  check(origin.has_value(), "launch");
  std::thread runner([&] { io.run(); });
  auto broker = control->theater_handoff().value();

  const Uuid app = Uuid::generate_v4();
  auto card = broker->prepare(
      app, {.schema_version = std::string(handoff::kPrepareTag),
            .file_sha256 = digest,
            .size_bytes = size,
            .mime = "video/mp4",
            .destination_device_id = Uuid::generate_v4(),
            .destination_label = "Bench",
            .thread_id = Uuid::generate_v4(),
            .source_clock = {handoff::PlaybackState::Playing, 0, 1920, 1080, "bench"}});
  check(card.has_value(), "prepare");
  const auto id = *Uuid::parse(card->at("requestId").as_string());
  check(broker
            ->approve({.card_sha256 = std::string(card->at("cardSha256").as_string()),
                       .request_id = id,
                       .acknowledged = true},
                      app)
            .has_value(),
        "approve");

  const auto upload_start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < chunks; ++i) {
    fill_chunk(chunk, i);
    check(broker->upload(app, id, i * kChunk, chunk).has_value(), "upload");
  }
  auto receipt = broker->finish(
      app, {.schema_version = std::string(handoff::kFinishTag),
            .request_id = id,
            .file_sha256 = digest,
            .size_bytes = size,
            .mime = "video/mp4",
            .source_clock = {handoff::PlaybackState::Paused, 0, 1920, 1080, "bench"}});
  check(receipt.has_value(), "finish");
  const Seconds upload_time = std::chrono::steady_clock::now() - upload_start;
  const std::string link(receipt->at("link").as_string());
  auto redeemed = broker->redeem(
      *origin, {std::string(handoff::kRedeemTag), id, link.substr(link.find('=') + 1)});
  check(redeemed.has_value(), "redeem");

  const auto port = static_cast<std::uint16_t>(std::stoi(origin->substr(origin->rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
  const auto request =
      "GET /v1/theater/media/" + id.to_string() + " HTTP/1.1\r\nHost: " + origin->substr(7) +
      "\r\nCookie: lumaveste_theater_lease=" + redeemed->lease + "\r\nRange: bytes=0-\r\n\r\n";
  check(::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()),
        "request");
  const auto get_start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    received += static_cast<std::uint64_t>(got);
  }
  const Seconds get_time = std::chrono::steady_clock::now() - get_start;
  ::close(fd);
  check(received > size, "the whole media came back");

  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("hand-off size: %.0f MiB in %llu chunks of 64 KiB\n", mib,
              static_cast<unsigned long long>(chunks));
  std::printf("upload + finish: %.2f s, %.1f MiB/s (window 600 s, %.0fx margin)\n",
              upload_time.count(), mib / upload_time.count(), 600.0 / upload_time.count());
  std::printf("ranged GET through the gateway: %.2f s, %.1f MiB/s\n", get_time.count(),
              mib / get_time.count());

  stop->stopping.store(true);
  stop->notifier.notify_all();
  broker.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  io.stop();
  runner.join();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
