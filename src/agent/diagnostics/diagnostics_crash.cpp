#include "agent/diagnostics/diagnostics_crash.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <time.h>

#include "agent/base/build_info.hpp"
#include "agent/diagnostics/diagnostics_store.hpp"
#include "support/file_access.hpp"
#include "support/invariant.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kAtMark = "@AT@";
constexpr std::string_view kUptimeMark = "\"@UPTIME@\"";
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

bool word_char(char c, bool hyphen) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (hyphen && c == '-');
}

// A terminate handler and a signal handler cannot carry state of their own: the process's one
// collector and what was installed before are kept here, set once by `install_hook`.
struct Hook {
  std::atomic<Collector*> collector{nullptr};
  std::terminate_handler previous_terminate = nullptr;
  std::array<struct sigaction, kFatalSignals.size()> previous_actions{};
};
Hook& hook() {
  static Hook installed;
  return installed;
}

std::optional<std::string> current_thread_name() {
  std::array<char, 64> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(name.data());
}

void on_terminate() {
  if (auto* collector = hook().collector.load()) {
    std::string_view kind = "other";
    std::optional<CrashPlace> place;
    if (auto failure = std::current_exception()) {
      try {
        std::rethrow_exception(failure);
      } catch (const kelvo_support::InvariantFailure& invariant) {
        place = CrashPlace{invariant.where().file_name(), invariant.where().line()};
      } catch (const std::bad_optional_access&) {
        kind = "option-unwrap-none";
      } catch (const std::bad_expected_access<void>&) {
        kind = "result-unwrap-err";
      } catch (const std::out_of_range&) {
        kind = "index-out-of-bounds";
      } catch (...) {
      }
    }
    collector->record_exception(kind, place, current_thread_name());
  }
  auto previous = hook().previous_terminate;
  if (previous != nullptr) previous();
  std::abort();
}

void on_fatal_signal(int number) {
  if (auto* collector = hook().collector.load()) collector->record_signal();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == number) ::sigaction(number, &hook().previous_actions[i], nullptr);
  }
  ::raise(number);
}

// Decimal digits into `out`, without allocation.
std::size_t put_number(char* out, std::uint64_t value, std::size_t width = 0) {
  std::array<char, 24> digits{};
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

void write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string crate_of(std::string_view file) {
  const auto at = file.find("/src/");
  if (at == std::string_view::npos) return "unknown";
  auto rest = file.substr(at + 5);
  const auto name = rest.substr(0, rest.find('/'));
  if (name.empty() || name.size() == rest.size()) return "unknown";
  for (const char c : name) {
    if (!word_char(c, true)) return "unknown";
  }
  return std::string(name);
}

bool is_source_file(std::string_view name) {
  if (!name.ends_with(".cpp")) return false;
  const auto stem = name.substr(0, name.size() - 4);
  if (stem.empty() || stem.size() > 64) return false;
  for (const char c : stem) {
    if (!word_char(c, false)) return false;
  }
  return true;
}

std::string thread_word(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->size() > 64) return "withheld";
  for (const char c : *name) {
    if (!word_char(c, true)) return "withheld";
  }
  return *name;
}

bj::object crash_record(std::string_view panic_kind, const std::optional<CrashPlace>& place,
                        const std::optional<std::string>& thread, std::uint64_t uptime_seconds,
                        std::string_view at) {
  bj::object location{{"crate", "unknown"}, {"line", 0}, {"sourceFile", "withheld"}};
  if (place) {
    const std::string_view file = place->file;
    const auto slash = file.rfind('/');
    const auto base = slash == std::string_view::npos ? file : file.substr(slash + 1);
    location = bj::object{{"crate", crate_of(file)},
                          {"line", place->line},
                          {"sourceFile", is_source_file(base) ? std::string(base) : "withheld"}};
  }
  return bj::object{{"agentVersion", build_info::kAgentVersion},
                    {"at", at},
                    {"kind", "panic"},
                    {"location", std::move(location)},
                    {"panicKind", panic_kind},
                    {"releaseSequence", build_info::kReleaseSequence},
                    {"sourceSha", build_info::source_sha()},
                    {"thread", thread_word(thread)},
                    {"uptimeSeconds", uptime_seconds}};
}

void write_crash_record(const fs::path& home, const bj::object& record) {
  const auto text = kelvo_support::json::write_indented(record, true);
  if (text.size() > kCrashRecordMaxBytes) return;
  const int fd = ::open((home / "crash.json").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  write_all(fd, "\n", 1);
  ::fsync(fd);
  ::close(fd);
}

void install_hook(Collector& collector) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto& installed = hook();
    installed.collector.store(&collector);
    installed.previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      ::sigaction(kFatalSignals[i], &action, &installed.previous_actions[i]);
    }
  });
}

void Collector::record_exception(std::string_view panic_kind,
                                 const std::optional<CrashPlace>& place,
                                 const std::optional<std::string>& thread) {
  if (!armed_.load()) return;
  if (panics_this_run_.fetch_add(1) != 0) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !store_) return;
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - armed_at_);
  write_crash_record(store_->home,
                     crash_record(panic_kind, place, thread,
                                  static_cast<std::uint64_t>(uptime.count()),
                                  rfc3339_text(options_.now())));
}

void Collector::prepare_signal_record(const fs::path& home) {
  if (home_fd_ >= 0) ::close(home_fd_);
  // Opened now: the signal handler may only write through a descriptor it already holds.
  auto directory = kelvo_support::file_access::open_directory(home);
  home_fd_ = directory ? directory->release() : -1;
  auto record = crash_record("other", std::nullopt, std::nullopt, 0, kAtMark);
  record["uptimeSeconds"] = "@UPTIME@";
  const auto text = kelvo_support::json::write_indented(record, true) + "\n";
  const auto at = text.find(kAtMark);
  const auto uptime = text.find(kUptimeMark);
  signal_head_ = text.substr(0, at);
  signal_middle_ = text.substr(at + kAtMark.size(), uptime - at - kAtMark.size());
  signal_tail_ = text.substr(uptime + kUptimeMark.size());
}

void Collector::record_signal() noexcept {
  if (!armed_.load() || home_fd_ < 0) return;
  if (panics_this_run_.fetch_add(1) != 0) return;
  timespec wall{}, steady{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_MONOTONIC, &steady);
  // YYYY-MM-DDThh:mm:ssZ from the seconds since 1970, by the civil-from-days arithmetic.
  const std::int64_t seconds = wall.tv_sec;
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::array<char, 32> at{};
  std::size_t n = put_number(at.data(), static_cast<std::uint64_t>(year), 4);
  const auto part = [&](char separator, std::int64_t value) {
    at[n++] = separator;
    n += put_number(at.data() + n, static_cast<std::uint64_t>(value), 2);
  };
  part('-', month);
  part('-', day);
  part('T', of_day / 3600);
  part(':', of_day / 60 % 60);
  part(':', of_day % 60);
  at[n++] = 'Z';
  const auto armed_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 armed_at_.time_since_epoch())
                                 .count();
  const auto up = steady.tv_sec > armed_seconds ? steady.tv_sec - armed_seconds : 0;
  std::array<char, 24> uptime{};
  const auto uptime_size = put_number(uptime.data(), static_cast<std::uint64_t>(up));
  const int fd = ::openat(home_fd_, "crash.json", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
  if (fd < 0) return;
  write_all(fd, signal_head_.data(), signal_head_.size());
  write_all(fd, at.data(), n);
  write_all(fd, signal_middle_.data(), signal_middle_.size());
  write_all(fd, uptime.data(), uptime_size);
  write_all(fd, signal_tail_.data(), signal_tail_.size());
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kelvo_agent::diagnostics
