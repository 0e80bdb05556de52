#include "agent/updater/exec_into.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/process_start.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace kelvo_agent::updater {
namespace {

std::string os_failure(std::string_view what, int error) {
  return std::string(what) + ": " + std::system_category().message(error);
}

using Descriptor = kelvo_support::UniqueFd;

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Marks rather than closes, so a failed exec leaves every descriptor working.
void close_on_exec_past_stderr() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long highest = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (highest > 0 ? highest : 1024); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_failure("identity hand-off write", n < 0 ? errno : EPIPE);
    written += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

boost::json::object ExecRequest::view() const {
  return {{"into", into.string()},
          {"version", version},
          {"releaseSequence", release_sequence},
          {"launchedVia", launched_via}};
}

std::string exec_into(const ExecRequest& request,
                      std::optional<std::span<const std::uint8_t>> handoff) {
  std::vector<std::string> assignments;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (names_variable(text, kHandoffVariable) || names_variable(text, kLaunchedViaVariable)) {
      continue;
    }
    assignments.emplace_back(text);
  }
  assignments.push_back(std::string(kLaunchedViaVariable) + "=" + request.launched_via);
  if (handoff) assignments.push_back(std::string(kHandoffVariable) + "=stdin");
  std::vector<char*> envp;
  for (auto& assignment : assignments) envp.push_back(assignment.data());
  envp.push_back(nullptr);
  std::string program = request.into.string();
  std::string verb = "run";
  std::vector<char*> argv{program.data(), verb.data(), nullptr};

  // The daemon's own standard input comes back if the exec fails.
  Descriptor saved_input;
  if (handoff) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return os_failure("identity hand-off pipe", errno);
    Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);
    if (handoff->size() > 65536) {
      ::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(handoff->size()));
    }
    if (auto failed = write_all(write_end.get(), *handoff)) return *failed;
    write_end.reset();
    saved_input.reset(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    if (::dup2(read_end.get(), 0) < 0) return os_failure("identity hand-off input", errno);
  }
  close_on_exec_past_stderr();
  int error = 0;
  {
    // The new image starts with the descriptor limit and signal mask the first one did.
    const kelvo_support::process_start::InPlaceExec fresh_image;
    ::execve(program.c_str(), argv.data(), envp.data());
    error = errno;
  }
  if (handoff) {
    if (saved_input.get() >= 0) {
      ::dup2(saved_input.get(), 0);
    } else {
      ::close(0);
    }
  }
  return os_failure(program, error);
}

}  // namespace kelvo_agent::updater
