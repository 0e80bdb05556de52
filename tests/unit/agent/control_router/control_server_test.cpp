#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/control_client.hpp"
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
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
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
  // One slow client holds the only place: the next one is refused, and reads the refusal.
  const int slow = connect_raw(server.path());
  ::send(slow, "{", 1, MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(code_in(round_trip(server.path(), status_line())), "control_server_busy");
  ::close(slow);
}

// However a newcomer beyond the cap ends its side, it reads the refusal and then the close: at once
// when its line or its stream's end came, at the read limit when it sent nothing.
TEST(ControlServer, ARefusedNewcomerReadsTheRefusalHoweverItEnds) {
  constexpr auto kLimit = 2s;
  ServeOptions options;
  options.max_connections = 1;
  options.read_limit = kLimit;
  LiveServer server(std::move(options));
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
    // Accepted in order: the holder takes the only place before the newcomer is looked at.
    const kelvo_support::UniqueFd holder(connect_raw(server.path()));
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

// Hundreds refused at once hold the place only while they last: once they are gone, a client is
// served again.
TEST(ControlServer, ACrowdOfRefusedClientsLeavesThePlaceFree) {
  ServeOptions options;
  options.max_connections = 2;
  LiveServer server(std::move(options));
  std::vector<kelvo_support::UniqueFd> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.emplace_back(connect_raw(server.path()));
    ASSERT_TRUE(crowd.back().valid());
  }
  const auto line = status_line();
  for (const auto& client : crowd) ::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL);
  int busy = 0;
  for (const auto& client : crowd) {
    const auto answer = read_all(client.get());
    const auto value = bj::parse(answer);
    if (value.at("status") == "ok") continue;
    EXPECT_EQ(code_in(answer), "control_server_busy");
    ++busy;
  }
  EXPECT_GT(busy, 0);
  crowd.clear();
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
  const auto leftover = dir.write("s", "old");
  EXPECT_TRUE(bind_control_socket(leftover).has_value());
  EXPECT_EQ(bind_control_socket("relative").error().kind, ControlSocketError::NoParent);
  EXPECT_EQ(run_directory("relative").error().message(),
            "the control socket path has no parent directory");
  EXPECT_EQ(bind_control_socket(leftover / "x").error().kind,
            ControlSocketError::ParentNotDirectory);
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

}  // namespace
}  // namespace kelvo_agent::control
