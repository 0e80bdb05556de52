#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/control_client.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/host/hardware_capabilities.hpp"
#include "support/fake_environment.hpp"
#include "support/fixture.hpp"
#include "support/needs.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"
#include "unit/agent/control/live_control_server.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

using LiveServer = kelvo_test::LiveControlServer;

int connect_raw(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Sends raw bytes, then reads until the server closes.
std::string round_trip(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = connect_raw(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  auto answer = read_all(fd);
  ::close(fd);
  return answer;
}

std::string status_line() {
  return "{\"schemaVersion\":\"kelvo.agent-control/1\",\"verb\":\"status\"}\n";
}

std::string code_in(const std::string& answer) {
  auto value = bj::parse(answer);
  return std::string(value.at("code").as_string());
}

std::string scan_line() {
  return "{\"schemaVersion\":\"kelvo.agent-control/1\",\"verb\":\"hardware-scan\"}\n";
}

// Work that waits in a verb pool until the test opens the gate, each piece counted as it enters.
struct VerbGate {
  std::counting_semaphore<64> entered{0};
  std::latch opened{1};
  std::atomic<bool> released{false};

  void pass() {
    entered.release();
    opened.wait();
  }
  void open() {
    if (!released.exchange(true)) opened.count_down();
  }
};

// A server whose hardware scans wait in the verb pool until the test opens the gate, so a
// connection that asked for one is at work for as long as the test likes.
class GatedServer {
 public:
  explicit GatedServer(ServeOptions options)
      : server_(std::move(options), [this](ControlStateOptions& state) {
          hardware::SensingSources sources{
              kelvo_test::fake_environment({}), kelvo_test::fixture_path("hosts/desktop"),
              hardware::CommandProbe(hardware::ProbeCommands{"/nonexistent/nvidia-smi", "", ""}),
              [gate = gate_]() -> std::optional<std::uint64_t> {
                gate->pass();
                return 6;
              }};
          state.sensing = std::make_shared<const hardware::SensingSources>(std::move(sources));
        }) {}
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;
  // Before the server's pool is joined.
  ~GatedServer() { open(); }

  const std::filesystem::path& path() const { return server_.path(); }
  // A connection whose scan has reached the gate.
  kelvo_support::UniqueFd at_work() {
    kelvo_support::UniqueFd holder(connect_raw(path()));
    const auto line = scan_line();
    EXPECT_EQ(::send(holder.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(gate_->entered.try_acquire_for(5s)) << "the scan never started";
    return holder;
  }
  void open() { gate_->open(); }

 private:
  std::shared_ptr<VerbGate> gate_ = std::make_shared<VerbGate>();
  LiveServer server_;
};

TEST(ControlServer, StatusAnswersOneObjectAndALineFeed) {
  LiveServer server;
  const auto answer = round_trip(server.path(), status_line());
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.find('\n'), answer.size() - 1);
  const auto value = bj::parse(answer);
  EXPECT_EQ(value.at("status"), "ok");
  EXPECT_TRUE(answer.starts_with(R"({"advertise":)"));
  struct stat info {};
  ASSERT_EQ(::stat(server.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777U, 0600U);
}

TEST(ControlServer, LineLimitIsFourThousandNinetySixBytes) {
  LiveServer server;
  const std::string head = "{\"schemaVersion\":\"kelvo.agent-control/1\",\"verb\":\"status\"}";
  const auto padded = [&](std::size_t total) {
    return head + std::string(total - head.size() - 1, ' ') + "\n";
  };
  EXPECT_EQ(bj::parse(round_trip(server.path(), padded(4096))).at("status"), "ok");
  EXPECT_EQ(code_in(round_trip(server.path(), padded(4097))), "request_line_invalid_or_oversized");
  EXPECT_EQ(code_in(round_trip(server.path(), std::string(10000, 'x'))),
            "request_line_invalid_or_oversized");
  EXPECT_EQ(code_in(round_trip(server.path(), "\xff\n")), "request_line_invalid_or_oversized");
  // A whole request without its line feed, then the end of the stream.
  const int fd = connect_raw(server.path());
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(code_in(read_all(fd)), "request_line_invalid_or_oversized");
  ::close(fd);
}

TEST(ControlServer, ShutdownAnswersAndSetsTheStopFlag) {
  LiveServer server;
  const auto answer = round_trip(
      server.path(), "{\"schemaVersion\":\"kelvo.agent-control/1\",\"verb\":\"shutdown\"}\n");
  EXPECT_EQ(bj::parse(answer).at("stopping"), true);
  EXPECT_TRUE(server.stop().stopping.load());
  // The accept loop ended with the stop: nobody is served any more.
  std::this_thread::sleep_for(100ms);
  const int fd = connect_raw(server.path());
  EXPECT_LT(fd, 0);
}

TEST(ControlServer, AnotherUserGetsNoAnswer) {
  KELVO_NEED(::getuid() == 0, "needs root to act as another user");
  LiveServer server;
  ::chmod(server.dir().path().c_str(), 0711);
  ::chmod(server.path().c_str(), 0666);
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      // The server may close before the request is written: a broken pipe or a reset is
      // also no answer.
      "try:\n"
      "  s.sendall(b'{\\\"schemaVersion\\\":\\\"kelvo.agent-control/"
      "1\\\",\\\"verb\\\":\\\"status\\\"}\\n')\n"
      "  sys.exit(0 if s.recv(100)==b'' else 1)\n"
      "except (BrokenPipeError, ConnectionResetError):\n"
      "  sys.exit(0)\n";
  const auto script_path = server.dir().write("other_user.py", script, 0644);
  const std::string command =
      "setpriv --reuid=12345 --regid=12345 --clear-groups /usr/bin/python3 " +
      script_path.string() + " " + server.path().string();
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ControlServer, SlowClientIsCutWithoutHoldingOthersUp) {
  ServeOptions options;
  options.read_limit = 500ms;
  LiveServer server(std::move(options));
  const int slow = connect_raw(server.path());
  ::send(slow, "{\"schema", 8, MSG_NOSIGNAL);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bj::parse(round_trip(server.path(), status_line())).at("status"), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(read_all(slow), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  ::close(slow);
}

TEST(ControlServer, ClientsBeyondTheCapReadTheBusyRefusal) {
  ServeOptions options;
  options.max_connections = 1;
  LiveServer server(std::move(options));
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      auto answer =
          control_client::request(server.path(), bj::object{{"verb", "status"}}, 5s, 1 << 20);
      if (!answer) return answer.error().message();
      return std::string(answer->at("status").as_string()) +
             (answer->as_object().contains("code")
                  ? ":" + std::string(answer->at("code").as_string())
                  : "");
    }));
  }
  for (auto& client : clients) {
    const auto outcome = client.get();
    EXPECT_TRUE(outcome == "ok" || outcome == "refused:control_server_busy") << outcome;
  }
}

// Diagnostics verbs whose work waits in the file pool until the test opens the gate: each one
// holds a thread of that pool, or a waiting place in it, for as long as the test likes.
class GatedFileVerbs final : public DiagnosticsVerbs {
 public:
  Routed respond(std::string_view, const std::optional<DiagnosticsBody>&, ControlState&,
                 const std::filesystem::path&) override {
    return pooled_work([gate = gate_] {
      gate->pass();
      return bj::object{{"schemaVersion", "kelvo.agent-control/1"}, {"status", "ok"}};
    });
  }
  bool entered(std::chrono::seconds limit) { return gate_->entered.try_acquire_for(limit); }
  void open() { gate_->open(); }

 private:
  std::shared_ptr<VerbGate> gate_ = std::make_shared<VerbGate>();
};

// The status verb is never refused: with both file threads held and every waiting place of that
// pool taken, a file verb is refused busy and the status still answers at once.
TEST(ControlServer, StatusAnswersWhileTheFilePoolIsFull) {
  auto verbs = std::make_shared<GatedFileVerbs>();
  struct Opened {
    GatedFileVerbs& verbs;
    ~Opened() { verbs.open(); }
  };
  LiveServer server({}, [&](ControlStateOptions& state) { state.diagnostics_verbs = verbs; });
  // Before the server's pool is joined.
  const Opened opened{*verbs};
  const std::string show = R"({"schemaVersion":"kelvo.agent-control/1","verb":"diagnostics-show"})"
                           "\n";
  // Two at work, thirty-two waiting.
  std::vector<kelvo_support::UniqueFd> holders;
  for (int i = 0; i < 34; ++i) {
    holders.emplace_back(connect_raw(server.path()));
    ASSERT_EQ(::send(holders.back().get(), show.data(), show.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(show.size()));
  }
  ASSERT_TRUE(verbs->entered(5s));
  ASSERT_TRUE(verbs->entered(5s));
  // The places fill as the lines are read; one more file verb finds none. A probe read before
  // the last holder's line takes that place instead, and waits: the next one is refused.
  bool refused = false;
  for (int attempt = 0; attempt < 4 && !refused; ++attempt) {
    const auto answer = control_client::request(
        server.path(),
        bj::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "diagnostics-show"}}, 1s,
        1 << 20);
    refused = answer && answer->as_object().contains("code") &&
              answer->at("code") == "control_server_busy";
  }
  ASSERT_TRUE(refused) << "the file pool never filled";

  for (int i = 0; i < 3; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const auto answer = round_trip(server.path(), status_line());
    const auto value = bj::parse(answer);
    EXPECT_EQ(value.at("status"), "ok") << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
}

// A full house gives the place of its longest silent connection (nothing sent, or less than a
// line) to a newcomer, which is served while the silent one is closed unanswered; a holder at
// work keeps its place, and the newcomer reads the busy refusal.
TEST(ControlServer, ASilentHolderGivesItsPlaceAndOneAtWorkKeepsIt) {
  struct Case {
    const char* name;
    std::string sent;  // by the holder; a whole line puts it at work
    bool newcomer_served;
  };
  const std::vector<Case> cases = {
      {"connected, nothing sent", "", true},
      {"half a line", "{\"schema", true},
      {"a scan at work", scan_line(), false},
  };
  for (const auto& [name, sent, newcomer_served] : cases) {
    SCOPED_TRACE(name);
    ServeOptions options;
    options.max_connections = 1;
    // Far beyond the test: a newcomer whose line is there takes a silent place within it.
    options.line_grace = 60s;
    GatedServer server(std::move(options));
    kelvo_support::UniqueFd holder;
    if (sent == scan_line()) {
      holder = server.at_work();
    } else {
      holder = kelvo_support::UniqueFd(connect_raw(server.path()));
      if (!sent.empty()) ::send(holder.get(), sent.data(), sent.size(), MSG_NOSIGNAL);
    }
    const auto answer = round_trip(server.path(), status_line());
    if (newcomer_served) {
      EXPECT_EQ(bj::parse(answer).at("status"), "ok") << answer;
      // Its line may have been on its way: it reads why it lost its place, not a reset.
      EXPECT_EQ(code_in(read_all(holder.get())), "control_server_busy");
    } else {
      EXPECT_EQ(code_in(answer), "control_server_busy");
      server.open();
      EXPECT_EQ(bj::parse(read_all(holder.get())).at("status"), "ok");
    }
  }
}

// However a newcomer that finds every place at work ends its side, it reads the refusal and then
// the close: at once when its line or its stream's end came, at the read limit when it sent
// nothing.
TEST(ControlServer, ARefusedNewcomerReadsTheRefusalHoweverItEnds) {
  constexpr auto kLimit = 2s;
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
    bool waits_out_the_limit;
  };
  const std::vector<Case> cases = {
      {"a whole line", status_line(), false, false},
      {"half a line, then the end of its stream", "{\"schema", true, false},
      {"more than a line may hold", std::string(10000, 'x'), false, false},
      {"the end of its stream at once", "", true, false},
      {"nothing at all", "", false, true},
  };
  for (const auto& [name, bytes, half_close, waits_out_the_limit] : cases) {
    SCOPED_TRACE(name);
    ServeOptions options;
    options.max_connections = 1;
    options.read_limit = kLimit;
    GatedServer server(std::move(options));
    const auto holder = server.at_work();
    const kelvo_support::UniqueFd newcomer(connect_raw(server.path()));
    ASSERT_TRUE(holder.valid() && newcomer.valid());
    const auto started = std::chrono::steady_clock::now();
    if (!bytes.empty()) ::send(newcomer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(newcomer.get(), SHUT_WR);
    const auto answer = read_all(newcomer.get());
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.find('\n'), answer.size() - 1);
    EXPECT_EQ(code_in(answer), "control_server_busy");
    if (waits_out_the_limit) {
      EXPECT_GE(waited, kLimit - 200ms);
    } else {
      EXPECT_LT(waited, kLimit - 500ms);
    }
  }
}

// Hundreds refused at once, while both places are at work, hold nothing once they are gone: the
// holders are answered, and a client is served again.
TEST(ControlServer, ACrowdOfRefusedClientsLeavesThePlacesFree) {
  ServeOptions options;
  options.max_connections = 2;
  GatedServer server(std::move(options));
  const auto first = server.at_work();
  const auto second = server.at_work();
  std::vector<kelvo_support::UniqueFd> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.emplace_back(connect_raw(server.path()));
    ASSERT_TRUE(crowd.back().valid());
  }
  const auto line = status_line();
  for (const auto& client : crowd) ::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL);
  for (const auto& client : crowd)
    EXPECT_EQ(code_in(read_all(client.get())), "control_server_busy");
  crowd.clear();
  server.open();
  for (const auto* holder : {&first, &second}) {
    EXPECT_EQ(bj::parse(read_all(holder->get())).at("status"), "ok");
  }
  // The last refusal's close may reach the client a moment before the server counts it gone.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  std::string status;
  while (status != "ok" && std::chrono::steady_clock::now() < give_up) {
    status = bj::parse(round_trip(server.path(), status_line())).at("status").as_string();
  }
  EXPECT_EQ(status, "ok");
}

TEST(ControlServer, BindingNeedsAPrivateParent) {
  kelvo_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0750);
  EXPECT_EQ(bind_control_socket(dir.path() / "s").error().kind,
            ControlSocketError::ParentNotPrivate);
  ::chmod(dir.path().c_str(), 0700);
  // The socket of an earlier daemon, nobody answering on it any more.
  const auto leftover = dir.path() / "s";
  { const kelvo_test::SilentSocket ended(leftover); }
  // A killed start leaves its binding name behind too. The socket appears under its own name
  // only once it listens, with its private mode, and nothing else stays.
  { (void)bind_control_socket(dir.path() / "s.binding"); }
  ASSERT_TRUE(std::filesystem::is_socket(dir.path() / "s.binding"));
  const auto bound = bind_control_socket(leftover);
  ASSERT_TRUE(bound.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(leftover.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.binding"));
  const kelvo_support::UniqueFd client(connect_raw(leftover));
  EXPECT_TRUE(client.valid());
  EXPECT_EQ(bind_control_socket("relative").error().kind, ControlSocketError::NoParent);
  EXPECT_EQ(run_directory("relative").error().message(),
            "the control socket path has no parent directory");
  EXPECT_EQ(bind_control_socket(leftover / "x").error().kind,
            ControlSocketError::ParentNotDirectory);
}

// No descriptor can be made while it lives: the next one would pass the process's limit.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &was_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    const rlimit capped{static_cast<rlim_t>(lowest_free), was_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &capped);
  }
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;
  ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &was_); }

 private:
  rlimit was_{};
};

// A socket at the path is replaced only when a connect to it is refused: one with a listener is
// answering, and one whose probe tells nothing sure (no probe socket could be made) refuses the
// start, naming the path, and stays as it was.
TEST(ControlServer, OnlyASocketFoundDeadIsReplaced) {
  enum class Standing : std::uint8_t { Dead, Listening, Unprobed };
  struct Case {
    const char* name;
    Standing standing;
    std::optional<ControlSocketError> refused;
    int os_error = 0;
  };
  const std::vector<Case> cases = {
      {"a socket nobody answers on", Standing::Dead, std::nullopt},
      {"a listener", Standing::Listening, ControlSocketError::Answering},
      {"no probe socket", Standing::Unprobed, ControlSocketError::System, EMFILE},
  };
  const auto inode = [](const std::filesystem::path& at) {
    struct stat info {};
    return ::lstat(at.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const auto path = dir.path() / "control.sock";
    std::optional<kelvo_test::SilentSocket> listener;
    listener.emplace(path);
    if (c.standing != Standing::Listening) listener.reset();
    const auto left = inode(path);
    ASSERT_NE(left, ino_t{0});
    auto bound = [&] {
      std::optional<NoMoreDescriptors> capped;
      if (c.standing == Standing::Unprobed) capped.emplace();
      return bind_control_socket(path);
    }();
    if (!c.refused) {
      ASSERT_TRUE(bound.has_value()) << bound.error().message();
      EXPECT_NE(inode(path), left);
      continue;
    }
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind, *c.refused);
    if (c.os_error != 0) {
      EXPECT_EQ(bound.error().os_error.value(), c.os_error) << bound.error().message();
      EXPECT_EQ(bound.error().at, path);
    }
    EXPECT_EQ(inode(path), left) << "a socket not found dead was replaced";
  }
}

// One binder at a time, under the lock beside the socket: a start while it is held makes and
// removes nothing, and what other programs keep at the lock's or the binding's name, or at the
// path itself, is left where it is.
TEST(ControlServer, BindingIsOneDaemonsActAndLeavesOthersFilesAlone) {
  kelvo_test::TempDir dir;
  const auto path = dir.path() / "control.sock";
  const auto lock_path = control_socket_lock_path(path);
  const auto inode = [](const std::filesystem::path& at) {
    struct stat info {};
    return ::lstat(at.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  {
    // Another program's listener at the old binding name, and at this process's.
    kelvo_test::SilentSocket planted(dir.path() / "control.sock.binding");
    kelvo_test::SilentSocket mine(dir.path() /
                                  ("control.sock.binding-" + std::to_string(::getpid())));
    const auto planted_at = inode(dir.path() / "control.sock.binding");
    const auto refused = bind_control_socket(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Address already in use");
    EXPECT_EQ(inode(dir.path() / "control.sock.binding"), planted_at);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Closed, the planted listener leaves a socket file nobody answers on.
  std::filesystem::remove(dir.path() / "control.sock.binding");
  {
    kelvo_test::SilentSocket planted(dir.path() / "control.sock.binding");
    auto bound = bind_control_socket(path);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    EXPECT_TRUE(std::filesystem::is_socket(dir.path() / "control.sock.binding"));
    const kelvo_support::UniqueFd client(connect_raw(path));
    EXPECT_TRUE(client.valid());
    // The lock stays held with the socket: the next start is refused, however it finds the path.
    std::filesystem::remove(path);
    EXPECT_EQ(bind_control_socket(path).error().kind, ControlSocketError::Held);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Let go as the socket file goes, the path is free for the next daemon.
    OwnedSocketFile owned(path, bound->file, std::move(bound->lock));
    owned.remove();
    EXPECT_TRUE(bind_control_socket(path).has_value());
  }
  {
    // A lock another process holds, before anything listens.
    const kelvo_support::UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    // What the last daemon left stays for the holder to clear.
    const auto left = inode(path);
    ASSERT_NE(left, ino_t{0});
    const auto refused = bind_control_socket(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ControlSocketError::Held);
    EXPECT_EQ(inode(path), left);
  }
  {
    std::filesystem::remove(lock_path);
    kelvo_test::SilentSocket planted(lock_path);
    const auto planted_at = inode(lock_path);
    const auto refused = bind_control_socket(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ControlSocketError::LockUnusable);
    EXPECT_EQ(refused.error().at, lock_path);
    EXPECT_EQ(inode(lock_path), planted_at);
    EXPECT_TRUE(control_socket_answering(lock_path));
  }
  std::filesystem::remove(lock_path);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  const auto refused = bind_control_socket(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_error, std::errc::is_a_directory);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

std::set<std::string> names_in(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Only a socket nobody answers on is replaced: a file, a link or a FIFO at the path is someone's,
// and the bind refuses it before it makes anything, leaving it as it was.
TEST(ControlServer, WhatIsNotASocketAtThePathIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& path)> plant;
  };
  const std::vector<Case> cases = {
      {"the node's identity file",
       [](const auto& path) { std::ofstream(path) << R"({"schemaVersion":"kept"})"; }},
      {"an empty file", [](const auto& path) { std::ofstream{path}; }},
      {"a link to a file",
       [](const auto& path) {
         std::ofstream(path.string() + "-target") << "named";
         std::filesystem::create_symlink(path.string() + "-target", path);
       }},
      {"a dangling link", [](const auto& path) { std::filesystem::create_symlink("gone", path); }},
      {"a link to a socket nobody answers on",
       [](const auto& path) {
         { const kelvo_test::SilentSocket ended(path.string() + "-socket"); }
         std::filesystem::create_symlink(path.string() + "-socket", path);
       }},
      {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvo_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    const auto path = dir.path() / "control.sock";
    c.plant(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const auto names = names_in(dir.path());
    const auto content = [&] {
      if (!S_ISREG(before.st_mode)) return std::string();
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const auto refused = bind_control_socket(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ControlSocketError::NotASocket);
    EXPECT_EQ(refused.error().message(),
              "something other than a socket is at the control socket's path, and is left "
              "there: move it away, or set KELVO_AGENT_CONTROL_SOCKET_PATH to another path");
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    if (S_ISREG(before.st_mode)) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
    // Not even the lock is made beside it.
    EXPECT_EQ(names_in(dir.path()), names);
  }
}

// A socket bound at `path` and closed again, reached through a descriptor on its directory
// wherever the path is too long for a socket address: what a daemon killed while it bound leaves.
void plant_ended_socket(const std::filesystem::path& path) {
  const kelvo_support::UniqueFd directory(
      ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  const std::string through =
      "/proc/self/fd/" + std::to_string(directory.get()) + "/" + path.filename().string();
  const kelvo_support::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(through.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
}

// Paths of 92 to 107 bytes leave no room for "<path>.binding-<pid>" in a socket address; their
// socket is still bound and made private under that name (through the directory's descriptor)
// and only then given its own, so the name is never made in place, and a client that sees it can
// connect. A path whose own name is too long even for that is refused before anything is made.
TEST(ControlServer, ALongPathIsBoundPrivatelyBeforeItsNameAppears) {
  for (const std::size_t length : {92U, 100U, 107U}) {
    SCOPED_TRACE("a path of " + std::to_string(length) + " bytes");
    kelvo_test::TempDir dir;
    const std::string name = "control.sock";
    const std::size_t padding = length - dir.path().string().size() - 2 - name.size();
    ASSERT_GT(padding, 0U);
    const auto parent = dir.path() / std::string(padding, 'd');
    std::filesystem::create_directory(parent);
    ::chmod(parent.c_str(), 0700);
    const auto path = parent / name;
    ASSERT_EQ(path.string().size(), length);
    // An earlier daemon's socket at the path, and a killed start's at a binding name.
    { const kelvo_test::SilentSocket ended(path); }
    const auto killed = parent / (name + ".binding-1");
    plant_ended_socket(killed);
    ASSERT_TRUE(std::filesystem::is_socket(killed));

    const kelvo_support::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), parent.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    auto bound = bind_control_socket(path);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    bool created_in_place = false;
    bool moved_in = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const auto got = ::read(watch.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      for (auto at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && std::string_view(event->name) == name) {
          created_in_place = created_in_place || (event->mask & IN_CREATE) != 0;
          moved_in = moved_in || (event->mask & IN_MOVED_TO) != 0;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    EXPECT_FALSE(created_in_place);
    EXPECT_TRUE(moved_in);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    const kelvo_support::UniqueFd client(connect_raw(path));
    EXPECT_TRUE(client.valid());
    EXPECT_EQ(names_in(parent), (std::set<std::string>{name, name + ".lock"}));
  }

  kelvo_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const std::string name(107 - dir.path().string().size() - 1, 's');
  const auto path = dir.path() / name;
  ASSERT_GT(name.size(), 80U);
  const auto refused = bind_control_socket(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ControlSocketError::NoPrivateBinding);
  EXPECT_EQ(refused.error().message(),
            "the control socket path is too long to bind its socket under a private name first: "
            "choose a path of at most 91 bytes, or a socket name of at most 69");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The commands' default directory lies in a shared /tmp: made private when missing, refused
// when it is someone else's, open to others or a link, and never taken from a live daemon.
TEST(ControlServer, AnUnconfiguredSocketIsClaimedOnlyInAPrivateDirectoryNoDaemonServes) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& parent)> prepare;
    bool make_parent;
    std::string refusal;  // empty: claimed
  };
  const std::string not_private = " must be a private 0700 directory of this user";
  const std::vector<Case> cases{
      {"missing, made", [](const auto&) {}, true, ""},
      {"missing, not made", [](const auto&) {}, false, "cannot read"},
      {"open to the group",
       [](const auto& parent) {
         std::filesystem::create_directory(parent);
         ::chmod(parent.c_str(), 0750);
       },
       true, not_private},
      {"a link to a private directory",
       [](const auto& parent) {
         std::filesystem::create_directory(parent.string() + "-real");
         ::chmod((parent.string() + "-real").c_str(), 0700);
         std::filesystem::create_directory_symlink(parent.string() + "-real", parent);
       },
       true, not_private},
      {"another user's",
       [](const auto& parent) {
         std::filesystem::create_directory(parent);
         ::chmod(parent.c_str(), 0700);
         if (::chown(parent.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
       },
       true, not_private},
      {"a leftover socket file",
       [](const auto& parent) {
         std::filesystem::create_directory(parent);
         ::chmod(parent.c_str(), 0700);
         auto bound = bind_control_socket(parent / "control.sock");
         // Closed again: nobody answers there any more.
         ASSERT_TRUE(bound.has_value());
       },
       false, ""},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const auto parent = dir.path() / "lumaveste-test";
    c.prepare(parent);
    const auto claimed = claim_unconfigured_socket(parent / "control.sock", c.make_parent);
    if (c.refusal.empty()) {
      EXPECT_TRUE(claimed.has_value()) << claimed.error();
      struct stat info {};
      ASSERT_EQ(::lstat(parent.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(claimed.has_value());
      EXPECT_NE(claimed.error().find(c.refusal), std::string::npos) << claimed.error();
    }
  }

  LiveServer live;
  const auto answered = claim_unconfigured_socket(live.path(), false);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "another daemon already answers on the control socket " +
                                  live.path().string() +
                                  ": set KELVO_AGENT_CONTROL_SOCKET_PATH to give this one its own");
}

TEST(ControlClient, RefusesUnsafeSocketsAndReportsItsErrors) {
  kelvo_test::TempDir dir;
  const auto missing = control_client::request(dir.path() / "none", bj::object{}, 1s, 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("the daemon control channel is unreachable: "));
  LiveServer server;
  ::chmod(server.dir().path().c_str(), 0755);
  const auto open_dir = control_client::request(server.path(), bj::object{}, 1s, 100);
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().message(),
            "the daemon control channel is unreachable: the control socket directory is open to "
            "other users");
  ::chmod(server.dir().path().c_str(), 0700);
  const auto cut = control_client::request(
      server.path(), bj::object{{"verb", "status"}, {"schemaVersion", "x"}}, 2s, 100);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("the control response was not JSON: "));
}

TEST(ControlClient, AHungDaemonEndsTheWaitAtItsLimitOrAtACancel) {
  kelvo_test::TempDir dir;
  // A backlog that is already full holds a connect; the request's own limit still ends it.
  const auto full = dir.path() / "full.sock";
  const kelvo_test::SilentSocket backlogged(full, 0);
  std::vector<kelvo_support::UniqueFd> waiting;
  for (int i = 0; i < 64; ++i) {
    kelvo_support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, full.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      break;
    }
    waiting.push_back(std::move(fd));
  }
  const auto held = control_client::request(full, bj::object{{"verb", "status"}}, 200ms, 100);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, control_client::ControlClientErrorKind::Unreachable);

  // Taken, never answered: a cancel ends the wait long before its limit.
  const auto silent = dir.path() / "silent.sock";
  const kelvo_test::SilentSocket quiet(silent);
  kelvo_support::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    (void)::eventfd_write(cancel.get(), 1);
  });
  const auto cancelled =
      control_client::request(silent, bj::object{{"verb", "status"}}, 60s, 100, cancel.get());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "the control response could not be read: cancelled");
}

// A peer that takes one connection and serves it as `serve` says, on a thread of its own.
class OnePeer {
 public:
  OnePeer(const std::filesystem::path& path, std::function<void(int)> serve) {
    listener_ = kelvo_support::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
      kelvo_support::UniqueFd connection(
          ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) serve(connection.get());
    });
  }
  OnePeer(const OnePeer&) = delete;
  OnePeer& operator=(const OnePeer&) = delete;
  ~OnePeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  kelvo_support::UniqueFd listener_;
  std::thread thread_;
};

// The answer is its first line: the client returns with it at once, though the peer keeps the
// connection open. A client that read on would meet the cancel that comes two seconds after the
// line, and fail.
TEST(ControlClient, ReturnsWithTheAnswerLineWhileThePeerStaysConnected) {
  kelvo_test::TempDir dir;
  kelvo_support::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  kelvo_support::UniqueFd written(::eventfd(0, EFD_CLOEXEC));
  kelvo_support::UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  std::thread canceller([&] {
    pollfd line_out{written.get(), POLLIN, 0};
    if (::poll(&line_out, 1, 30'000) != 1) return;
    std::this_thread::sleep_for(2s);
    (void)::eventfd_write(cancel.get(), 1);
  });
  const OnePeer peer(dir.path() / "lingering.sock", [&](int fd) {
    char request[256];
    (void)::read(fd, request, sizeof request);
    const std::string_view answer = "{\"status\":\"ok\",\"n\":1}\n{\"late\":true}";
    (void)::write(fd, answer.data(), answer.size());
    (void)::eventfd_write(written.get(), 1);
    pollfd until_done{done.get(), POLLIN, 0};
    (void)::poll(&until_done, 1, 30'000);
  });
  const auto answer = control_client::request(
      dir.path() / "lingering.sock", bj::object{{"verb", "status"}}, 60s, 100, cancel.get());
  (void)::eventfd_write(done.get(), 1);
  canceller.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, bj::parse(R"({"status":"ok","n":1})"));
}

// A crowded daemon answers its refusal and closes before reading the line. A line larger than
// the socket's buffers cannot be written whole before that close, so the client's write fails:
// the refusal that came is still its answer, and a close with none is the write's failure.
TEST(ControlClient, ARefusalThatComesBeforeTheLineIsWrittenIsTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"a refusal, then the close",
       R"({"schemaVersion":"kelvo.agent-control/1","status":"refused","code":"control_server_busy"})"
       "\n",
       "refused"},
      {"the close alone", "",
       "the control request could not be written: Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const OnePeer peer(dir.path() / "crowded.sock", [&](int fd) {
      if (!c.answer.empty()) (void)::write(fd, c.answer.data(), c.answer.size());
    });
    const std::string line =
        "{\"verb\":\"status\",\"pad\":\"" + std::string(4 << 20, 'x') + "\"}\n";
    const auto answer =
        control_client::request_line(dir.path() / "crowded.sock", line, 10s, 1 << 20, -1);
    if (c.answer.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), c.expected);
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(bj::parse(*answer).at("status").as_string(), c.expected);
    }
  }
}

// Silence, or a byte now and then without the line's end, ends at the limit with a sentence that
// says so; the limit covers the whole answer, not each read.
TEST(ControlClient, ADaemonThatDoesNotAnswerInTimeIsToldByItsLimit) {
  kelvo_test::TempDir dir;
  const auto silent = dir.path() / "silent.sock";
  const kelvo_test::SilentSocket quiet(silent);
  const auto waited = control_client::request(silent, bj::object{{"verb", "status"}}, 300ms, 100);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, control_client::ControlClientErrorKind::TimedOut);
  EXPECT_EQ(waited.error().message(), "the daemon did not answer within 0.3 s");

  std::atomic<bool> stop{false};
  const OnePeer dribbler(dir.path() / "dribble.sock", [&stop](int fd) {
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(25ms);
    }
  });
  const auto dribbled = control_client::request(dir.path() / "dribble.sock",
                                                bj::object{{"verb", "status"}}, 1s, 1000);
  stop = true;
  ASSERT_FALSE(dribbled);
  EXPECT_EQ(dribbled.error().message(), "the daemon did not answer within 1 s");
}

}  // namespace
}  // namespace kelvo_agent::control
