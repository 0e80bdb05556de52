// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "agent/base/background.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "support/blocking_pool.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::control {
namespace {

namespace asio = boost::asio;
using kelvo_support::blocking_pool::BoundedPool;

struct FamilySize {
  std::string_view name;
  std::size_t threads;
  std::size_t waiting;
};

// Lane reads may each wait long on a silent origin; sensing runs probe programs; policy writers
// take their turn one at a time anyway; local file verbs are short and many. The status verb is
// never refused, so no other verb's work may hold its place: it waits on a pool of its own with
// a place for every connection the control socket serves at once.
constexpr std::array<FamilySize, kVerbFamilyCount> kSizes = {{
    {"lane", 2, 6},
    {"sensing", 2, 4},
    {"policy", 1, 3},
    {"local file", 2, 32},
    {"status", 1, kControlConnections},
}};

boost::json::object family_busy(VerbFamily family) {
  return error_response_limited("control_server_busy",
                                "too many " +
                                    std::string(kSizes[static_cast<std::size_t>(family)].name) +
                                    " requests are already waiting; retry shortly",
                                1, std::nullopt);
}

}  // namespace

struct VerbPools::Pools {
  std::array<std::unique_ptr<BoundedPool>, kVerbFamilyCount> family;
};

VerbPools::VerbPools() : pools_(std::make_unique<Pools>()) {
  for (std::size_t i = 0; i < kVerbFamilyCount; ++i) {
    pools_->family[i] = std::make_unique<BoundedPool>(kSizes[i].threads, kSizes[i].waiting);
  }
}

VerbPools::~VerbPools() = default;

asio::awaitable<boost::json::object> VerbPools::finish(BlockingAnswer blocking) {
  auto& pool = *pools_->family[static_cast<std::size_t>(blocking.family)];
  auto place = pool.admit();
  if (!place) co_return blocking.busy ? blocking.busy() : family_busy(blocking.family);
  std::expected<boost::json::object, std::string> answer = std::unexpected(std::string());
  try {
    auto work = [work = std::move(blocking.work), deadline = blocking.deadline] {
      std::optional<kelvo_support::writer_lock::CallerBound> bound;
      if (deadline) bound.emplace(*deadline);
      return work();
    };
    auto running = kelvo_support::blocking_pool::run(pool.executor(), std::move(work));
    answer = co_await std::move(running);
  } catch (...) {
    // An exception out of the work is a failed job, answered with its text.
    answer = std::unexpected(kelvo_agent::failure_text(std::current_exception()));
  }
  co_return blocking.finish(std::move(answer));
}

asio::awaitable<boost::json::object> VerbPools::finish(AwaitedAnswer awaited) {
  auto answering =
      awaited.run(awaited.family ? executor(*awaited.family) : asio::any_io_executor());
  co_return co_await std::move(answering);
}

asio::any_io_executor VerbPools::executor(VerbFamily family) const {
  return pools_->family[static_cast<std::size_t>(family)]->executor();
}

std::optional<VerbFamily> VerbPools::family_of_this_thread() const {
  for (std::size_t i = 0; i < kVerbFamilyCount; ++i) {
    if (pools_->family[i]->runs_this_thread()) return static_cast<VerbFamily>(i);
  }
  return std::nullopt;
}

void VerbPools::stop() {
  for (auto& pool : pools_->family) pool->stop();
}

void VerbPools::join() {
  for (auto& pool : pools_->family) pool->join();
}

}  // namespace kelvo_agent::control
