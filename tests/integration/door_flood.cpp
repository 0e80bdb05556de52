// A flood of connections on loopback doors, run as another user: each second `rate` new
// connections to every port, each sending one byte of a request head that never ends every
// `every_ms`, until the door cuts it. It never holds more descriptors than its own limit leaves
// it, and skips an opening rather than wait. At the end it prints one JSON line of what it did.
//
//   door_flood <seconds> <rate> <every_ms> <port>...
//
// Run as root, it takes the user and group 65534 first.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The bytes every connection sends, one at a time: a head that never reaches its blank line.
constexpr std::string_view kHeadStart = "GET / HTTP/1.1\r\nX-Flood: ";
// Descriptors kept back from the flood for the tool's own use.
constexpr std::size_t kOwnDescriptors = 32;

struct Counts {
  std::uint64_t opened = 0;
  std::uint64_t failed = 0;
  std::uint64_t cut = 0;
  std::uint64_t skipped = 0;
  std::size_t most_open = 0;
};

class Flood {
 public:
  Flood(std::vector<std::uint16_t> ports, std::chrono::milliseconds every)
      : ports_(std::move(ports)), every_(every), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    most_ = limit.rlim_cur > kOwnDescriptors ? limit.rlim_cur - kOwnDescriptors : 0;
    sent_.assign(limit.rlim_cur, 0);
    generation_.assign(limit.rlim_cur, 0);
  }
  ~Flood() {
    for (std::size_t fd = 0; fd < sent_.size(); ++fd) {
      if (open_fd(static_cast<int>(fd))) ::close(static_cast<int>(fd));
    }
    ::close(epoll_);
  }

  void run(std::chrono::seconds length, std::uint64_t rate) {
    const auto start = Clock::now();
    const auto end = start + length;
    std::uint64_t due = 0;
    for (auto now = start; now < end; now = Clock::now()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start);
      const auto wanted = static_cast<std::uint64_t>(elapsed.count()) * rate / 1'000'000;
      for (; due < wanted; ++due) {
        for (const auto port : ports_) open_one(port, now);
      }
      send_due(now);
      wait(std::chrono::milliseconds(1));
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    std::uint32_t generation;
  };

  bool open_fd(int fd) const { return generation_[static_cast<std::size_t>(fd)] % 2 == 1; }

  void open_one(std::uint16_t port, Clock::time_point now) {
    if (open_ >= most_) {
      ++counts_.skipped;
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || static_cast<std::size_t>(fd) >= sent_.size()) {
      if (fd >= 0) ::close(fd);
      ++counts_.skipped;
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      ++counts_.failed;
      return;
    }
    epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = fd}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    const auto index = static_cast<std::size_t>(fd);
    ++generation_[index];
    sent_[index] = 0;
    ++open_;
    ++counts_.opened;
    counts_.most_open = std::max(counts_.most_open, open_);
    due_.push_back(Due{now + every_, fd, generation_[index]});
  }

  void close_one(int fd) {
    ::close(fd);
    ++generation_[static_cast<std::size_t>(fd)];
    --open_;
  }

  // Every connection sends on the same interval, so the queue stays in time order.
  void send_due(Clock::time_point now) {
    while (!due_.empty() && due_.front().at <= now) {
      const auto due = due_.front();
      due_.pop_front();
      const auto index = static_cast<std::size_t>(due.fd);
      if (generation_[index] != due.generation) continue;
      const char byte = sent_[index] < kHeadStart.size() ? kHeadStart[sent_[index]] : 'x';
      const auto sent = ::send(due.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != ENOTCONN && errno != EINPROGRESS) {
        ++counts_.cut;
        close_one(due.fd);
        continue;
      }
      if (sent == 1) ++sent_[index];
      due_.push_back(Due{due.at + every_, due.fd, due.generation});
    }
  }

  // Whatever the doors answer is read; an end or an error closes the connection.
  void wait(std::chrono::milliseconds timeout) {
    std::array<epoll_event, 256> events{};
    const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(timeout.count()));
    std::array<char, 4096> bytes{};
    for (int i = 0; i < count; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      const auto got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      ++counts_.cut;
      close_one(fd);
    }
  }

  std::vector<std::uint16_t> ports_;
  std::chrono::milliseconds every_;
  int epoll_;
  std::size_t most_ = 0;
  std::size_t open_ = 0;
  // By descriptor: bytes sent, and a generation that is odd while the descriptor is the flood's.
  std::vector<std::size_t> sent_;
  std::vector<std::uint32_t> generation_;
  std::deque<Due> due_;
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: door_flood <seconds> <rate> <every_ms> <port>...\n");
    return 2;
  }
  if (::geteuid() == 0) {
    const gid_t other = 65534;
    if (::setgroups(1, &other) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0) return 3;
  }
  const auto seconds = std::chrono::seconds(std::strtoul(argv[1], nullptr, 10));
  const auto rate = std::strtoull(argv[2], nullptr, 10);
  const auto every = std::chrono::milliseconds(std::strtoul(argv[3], nullptr, 10));
  std::vector<std::uint16_t> ports;
  for (int i = 4; i < argc; ++i) {
    ports.push_back(static_cast<std::uint16_t>(std::strtoul(argv[i], nullptr, 10)));
  }
  Flood flood(std::move(ports), every);
  flood.run(seconds, rate);
  const auto& counts = flood.counts();
  std::printf(
      "{\"opened\":%llu,\"failed\":%llu,\"cut\":%llu,\"skipped\":%llu,\"mostOpen\":%zu,"
      "\"uid\":%u}\n",
      static_cast<unsigned long long>(counts.opened),
      static_cast<unsigned long long>(counts.failed), static_cast<unsigned long long>(counts.cut),
      static_cast<unsigned long long>(counts.skipped), counts.most_open, ::getuid());
  std::fflush(stdout);
  return 0;
}
