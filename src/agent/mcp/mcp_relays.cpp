#include "agent/mcp/mcp_relays.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <optional>
#include <system_error>

#include "support/blocking_pool.hpp"

namespace kelvo_agent::mcp {
namespace {

kelvo_support::UniqueFd new_eventfd() {
  kelvo_support::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) throw std::system_error(errno, std::system_category(), "eventfd");
  return fd;
}

void drain(int fd) {
  eventfd_t ignored = 0;
  (void)::eventfd_read(fd, &ignored);
}

}  // namespace

bool ReplyWriter::write(std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (failed_) return false;
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t put = ::write(fd_, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      failed_ = true;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool ReplyWriter::failed() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

Relays::Relays(ReplyWriter& out, std::size_t cap)
    : out_(out),
      finished_(new_eventfd()),
      pool_(std::make_unique<kelvo_support::blocking_pool::BoundedPool>(cap, 0)) {}

Relays::~Relays() {
  cancel_all();
  pool_->join();
}

void Relays::signal(int fd) { (void)::eventfd_write(fd, 1); }

bool Relays::start(std::string id, Work work) {
  reap();
  auto place = pool_->admit();
  if (!place) return false;
  auto relay = std::make_shared<Relay>();
  relay->id = std::move(id);
  relay->cancel = new_eventfd();
  relays_.push_back(relay);
  auto held = std::make_shared<std::optional<kelvo_support::blocking_pool::BoundedPool::Place>>(
      std::move(place));
  boost::asio::post(pool_->executor(), [this, relay, held, work = std::move(work)] {
    std::optional<std::string> reply;
    try {
      reply = work(relay->cancel.get());
    } catch (...) {
      // The work answers its own failures; one that escapes it leaves no reply to write.
    }
    if (reply && !relay->cancelled.load()) (void)out_.write(*reply);
    // The place is back before the relay reads as finished, so a request that follows its
    // reply finds it free.
    held->reset();
    relay->finished.store(true);
    signal(finished_.get());
  });
  return true;
}

void Relays::cancel_one(Relay& relay) {
  relay.cancelled.store(true);
  signal(relay.cancel.get());
}

void Relays::cancel(std::string_view id) {
  for (auto& relay : relays_) {
    if (relay->id == id) cancel_one(*relay);
  }
}

void Relays::cancel_all() {
  for (auto& relay : relays_) cancel_one(*relay);
}

void Relays::reap() {
  std::erase_if(relays_,
                [](const std::shared_ptr<Relay>& relay) { return relay->finished.load(); });
}

void Relays::settle(std::chrono::milliseconds limit, int stop_fd) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    reap();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (relays_.empty() || left.count() <= 0) return;
    std::array<pollfd, 2> ready{pollfd{finished_.get(), POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    const auto watched = stop_fd >= 0 ? 2U : 1U;
    const int count = ::poll(ready.data(), watched, static_cast<int>(left.count()));
    if (count < 0 && errno != EINTR) return;
    if (count > 0 && ready[1].revents != 0) return;
    drain(finished_.get());
  }
}

}  // namespace kelvo_agent::mcp
