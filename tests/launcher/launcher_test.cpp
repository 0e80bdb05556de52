// The test launcher, started from inside a test as ctest starts it: the owner's daemon and a
// program on the engine door's port sit in this test's world, and a probe launched beside them
// must see neither, must still see its own checkout under /tmp, and must leave nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_ports.hpp"
#include "support/needs.hpp"
#include "support/run_process.hpp"
#include "support/slurp.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kLauncher = KELVO_TEST_LAUNCHER_PATH;

// Checks its host from inside and prints what it found, one finding a line; leaves a directory
// closed to its owner and a process running, for the launcher to clear away.
constexpr const char* kProbe = R"(#!/usr/bin/python3
import os, socket, stat, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
print("mark", os.environ.get("KELVO_TEST_PRIVATE_HOST"))
print("tmpdir", os.environ.get("TMPDIR"))
print("owner socket directory", os.path.exists("/tmp/lumaveste-%d" % os.getuid()))
print("tmp mode", oct(stat.S_IMODE(os.stat("/tmp").st_mode)))
print("checkout", open(os.path.join(here, "kept")).read().strip())
door = socket.socket()
door.bind(("127.0.0.1", 11435))
door.listen()
print("door port connects", socket.create_connection(("127.0.0.1", 11435)).fileno() >= 0)
os.makedirs("/tmp/closed/inner")
open("/tmp/closed/inner/file", "w").close()
os.chmod("/tmp/closed", 0)
left = subprocess.Popen(["sleep", "300"])
open(os.path.join(here, "left-pid"), "w").write(str(left.pid))
)";

// A directory under /tmp, as a checkout there would be.
fs::path make_under_tmp(const std::string& name) {
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

std::vector<std::string> private_roots(const fs::path& in) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(in)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("kelvo-test-")) found.push_back(name);
  }
  return found;
}

// A listening socket, left open to the end of the test as a daemon's would be.
template <typename Address>
void listen_at(int family, const Address& address) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    throw std::runtime_error("cannot listen where the owner's programs would");
  }
}

// Ended and reaped, or ended and waiting for init to reap it.
bool gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = kelvo_test::slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Launcher, ATestSeesNeitherTheOwnersDaemonNorItsPortsAndLeavesNothing) {
  // This test plants the owner's daemon in /tmp and takes the door's port: only in a host of
  // its own.
  KELVO_NEED_PRIVATE_HOST();
  const fs::path owner_dir = "/tmp/lumaveste-" + std::to_string(::getuid());
  fs::create_directory(owner_dir);
  fs::permissions(owner_dir, fs::perms::owner_all, fs::perm_options::replace);
  sockaddr_un owner{};
  owner.sun_family = AF_UNIX;
  std::snprintf(owner.sun_path, sizeof owner.sun_path, "%s/control.sock", owner_dir.c_str());
  listen_at(AF_UNIX, owner);
  listen_at(AF_INET, kelvo_test::loopback_address(11435));

  const fs::path checkout = make_under_tmp("checkout");
  const fs::path scratch = make_under_tmp("scratch");
  std::ofstream(checkout / "kept") << "in sight\n";
  std::ofstream(checkout / "probe.py") << kProbe;
  fs::permissions(checkout / "probe.py", fs::perms::owner_all);

  const auto done =
      kelvo_test::run_process(kLauncher, {kLauncher.string(), (checkout / "probe.py").string()},
                              {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", scratch.string()}});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(done.out,
            "mark 1\n"
            "tmpdir /tmp\n"
            "owner socket directory False\n"
            "tmp mode 0o1777\n"
            "checkout in sight\n"
            "door port connects True\n")
      << done.err;

  const std::string left = kelvo_test::slurp(checkout / "left-pid");
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(gone(std::stoi(left))) << "the probe's child outlived it";
  EXPECT_TRUE(private_roots(scratch).empty());
  EXPECT_TRUE(fs::is_empty(scratch));
  fs::remove_all(checkout);
  fs::remove_all(scratch);
}

// Where no private /tmp can be made, a run outside CI goes on without one, and says so; under CI
// the test fails before it starts.
TEST(Launcher, WithoutAHostOfItsOwnATestFailsOnlyUnderCi) {
  struct Case {
    const char* ci;
    int status;
    const char* out;
  };
  const Case cases[] = {{"true", 1, ""}, {"false", 0, "ran, mark \n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ci);
    const auto done = kelvo_test::run_process(
        kLauncher,
        {kLauncher.string(), "/bin/sh", "-c", "echo \"ran, mark $KELVO_TEST_PRIVATE_HOST\""},
        {{"PATH", "/usr/bin:/bin"}, {"CI", c.ci}, {"TMPDIR", "/nonexistent-kelvo-tmp"}});
    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(done.out, c.out);
    EXPECT_NE(done.err.find("no /tmp and network of the test's own"), std::string::npos)
        << done.err;
  }
}

// A test reads the null device, and a process it left in a session of its own, still holding the
// output, ends with it: the launcher returns and the output closes.
TEST(Launcher, ATestReadsNothingAndWhatItLeftInASessionOfItsOwnEndsWithIt) {
  const auto done = kelvo_test::run_process(
      kLauncher,
      {kLauncher.string(), "/bin/sh", "-c", "readlink /proc/self/fd/0; setsid sleep 300 & echo $!"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(done.status, 0) << done.err;
  const auto newline = done.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << done.out;
  EXPECT_EQ(done.out.substr(0, newline), "/dev/null");
  EXPECT_TRUE(gone(std::stoi(done.out.substr(newline + 1)))) << "the escaped child outlived it";
}

// A test past its limit fails with the launcher's word and the stacks of what it runs, and
// nothing it started outlives it.
TEST(Launcher, ATestPastItsLimitFailsShowingWhatItsProcessesDo) {
  const auto done = kelvo_test::run_process(
      kLauncher,
      {kLauncher.string(), "/bin/sh", "-c", "setsid sleep 301 & echo $!; exec sleep 302"},
      {{"PATH", "/usr/bin:/bin"}, {"KELVO_TEST_TIME_LIMIT", "1"}});
  EXPECT_EQ(done.status, 124) << done.err;
  EXPECT_NE(done.err.find("the test still runs after 1 s"), std::string::npos) << done.err;
  for (const char* shown : {": sleep 301", ": sleep 302"}) {
    EXPECT_NE(done.err.find(shown), std::string::npos) << shown << "\n" << done.err;
  }
  EXPECT_TRUE(gone(std::stoi(done.out))) << "the escaped child outlived it";
}

}  // namespace
