#include "agent/host/listening_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvo_agent::listening_owner {
namespace {

namespace fs = std::filesystem;

std::string code(const ListeningOwner& owner) {
  return owner ? *owner : std::string(failure_code(owner.error()));
}

// One /proc/net/tcp line: local address:port, state, uid and inode in their columns.
std::string tcp_line(std::string_view local, std::string_view state, std::string_view inode,
                     std::string_view uid = "1000") {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  " + std::string(uid) + "        0 " +
         std::string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

class FakeProc : public ::testing::Test {
 protected:
  void tables(std::string_view tcp, std::optional<std::string_view> tcp6 = std::nullopt) {
    proc_.write("net/tcp", std::string(kHeader) + std::string(tcp), 0644);
    if (tcp6) proc_.write("net/tcp6", std::string(kHeader) + std::string(*tcp6), 0644);
  }
  // A process directory holding the given socket inodes, named by its exe link and comm file.
  void process(std::string_view dir, std::vector<std::string> sockets,
               std::optional<std::string> exe, std::string comm = "") {
    const fs::path base = proc_.path() / dir;
    fs::create_directories(base / "fd");
    int fd = 3;
    for (const std::string& inode : sockets) {
      fs::create_symlink("socket:[" + inode + "]", base / "fd" / std::to_string(fd++));
    }
    fs::create_symlink("/dev/null", base / "fd" / std::to_string(fd++));
    if (exe) fs::create_symlink(*exe, base / "exe");
    if (!comm.empty()) proc_.write(std::string(dir) + "/comm", comm, 0644);
  }
  std::string owner(std::uint16_t port) { return code(listening_owner(port, proc_.path())); }
  kelvo_test::TempDir proc_;
};

TEST_F(FakeProc, WhichListenersCount) {
  // Port 11434 is 2CAA.
  tables(tcp_line("0100007F:2CAA", "01", "100") + tcp_line("0501A8C0:2CAA", "0A", "101") +
             tcp_line("0100007F:2CAB", "0A", "102") + tcp_line("0100007F:2CAA", "0A", "+103") +
             tcp_line("00000000:2caa", "0A", "104", "x"),
         tcp_line("0000000000000000FFFF00000100007F:2CAA", "0A", "105"));
  process("400", {"100", "101", "102", "104"}, "/usr/bin/impostor");
  process("401", {"103"}, "/usr/bin/Ollama");
  process("402", {"105"}, std::nullopt, "  Ollama\n");
  process("cpu", {"103"}, "/usr/bin/other");
  EXPECT_EQ(owner(11434), "ollama");
  EXPECT_EQ(owner(80), "no_listener");
}

TEST_F(FakeProc, Verdicts) {
  tables(tcp_line("00000000000000000000000000000000:04D2", "0A", "7"));
  EXPECT_EQ(owner(1234), "owner_not_visible");
  process("10", {"7"}, "/opt/lms/LMS");
  process("11", {"7"}, "/opt/lms/lms");
  EXPECT_EQ(owner(1234), "lms");
  process("12", {"7"}, "/usr/bin/ollama (deleted)");
  EXPECT_EQ(owner(1234), "owner_ambiguous");
}

TEST_F(FakeProc, OwnProcessIsAskedFirst) {
  tables(tcp_line("0100007F:04D3", "0A", "9"));
  process("self", {"9"}, "/usr/bin/kelvo-agent");
  process("77", {"9"}, "/usr/bin/other");
  EXPECT_EQ(owner(1235), "kelvo-agent");
}

TEST_F(FakeProc, Tables) {
  EXPECT_EQ(owner(1234), "owner_lookup_unavailable");
  // One readable table is enough, even with nothing in it.
  proc_.write("net/tcp6", std::string(kHeader), 0644);
  EXPECT_EQ(owner(1234), "no_listener");
}

TEST(ImageName, Forms) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/usr/bin/Ollama", "ollama"},
      {"C:\\Program Files\\LM Studio\\LMS.EXE", "lms.exe"},
      {"/usr/bin/ollama (deleted)", "ollama (deleted)"},
      {" \"Ollama\" ", "ollama"},
      {"Grüße", "grüße"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(image_name(text), name) << text;
  EXPECT_EQ(verdict_from_images({"b", "a"}).error(), OwnerFailure::Ambiguous);
}

// A free loopback port: bound and released by the test.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(RealProc, FindsAPythonListener) {
  const std::uint16_t port = free_port();
  const std::string port_text = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>("python3"),
                             const_cast<char*>("-m"),
                             const_cast<char*>("http.server"),
                             const_cast<char*>("--bind"),
                             const_cast<char*>("127.0.0.1"),
                             const_cast<char*>(port_text.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  ListeningOwner found = std::unexpected(OwnerFailure::NoListener);
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = listening_owner(port);
  }
  ASSERT_TRUE(found) << failure_code(found.error());
  EXPECT_TRUE(found->starts_with("python3")) << *found;
  // The test's own process holds nothing there.
  EXPECT_FALSE(linux::pid_holds("/proc/self", std::vector<std::uint64_t>{}));
}

}  // namespace
}  // namespace kelvo_agent::listening_owner
