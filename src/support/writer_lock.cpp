#include "support/writer_lock.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "support/io_thread.hpp"

namespace kelvo_support::writer_lock {

struct Entry {
  std::string key;
  TurnLock mutex;
  // Holders and waiters; the entry goes with the last of them, so the table stays as small as
  // the set of files being written at the moment.
  std::size_t users = 0;
};

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
};

// Process-wide by nature: the threads that must agree share nothing else.
Table& table() {
  static Table shared;
  return shared;
}

std::string key_of(const std::filesystem::path& file) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(file, error);
  if (error) absolute = file;
  return absolute.lexically_normal().string();
}

Entry* enter(std::string key) {
  auto& shared = table();
  const std::lock_guard guard(shared.mutex);
  auto& slot = shared.entries[key];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->key = std::move(key);
  }
  ++slot->users;
  return slot.get();
}

void leave(Entry* entry) noexcept {
  auto& shared = table();
  const std::lock_guard guard(shared.mutex);
  if (--entry->users == 0) shared.entries.erase(entry->key);
}

class UnheldCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "writer lock"; }
  std::string message(int) const override {
    return "busy: another writer of this process was still at work on the file when the wait "
           "ran out; it may be tried again";
  }
};

const UnheldCategory& unheld_category() {
  static const UnheldCategory category;
  return category;
}

// The bound of the request or step this thread serves at the moment, and when it was asked for.
thread_local std::optional<Clock::time_point> bound_here;
thread_local std::optional<Clock::time_point> begun_here;
thread_local bool gives_way_here = false;

// When waits that give way to the stop end: never, until the stop says.
std::atomic<Clock::rep> stop_cut{std::numeric_limits<Clock::rep>::max()};

Clock::time_point stop_cut_point() { return Clock::time_point(Clock::duration(stop_cut.load())); }

struct Locks {
  std::mutex mutex;
  TurnLock* first = nullptr;
};

Locks& locks() {
  static Locks all;
  return all;
}

// How long the caller has waited: since its step began, or since its own wait began outside any.
std::chrono::milliseconds waited_since(Clock::time_point start) {
  const auto from = begun_here ? std::min(*begun_here, start) : start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
}

}  // namespace

CallerBound::CallerBound(Clock::time_point deadline, AtStop at_stop)
    : was_(bound_here), gave_way_(gives_way_here) {
  bound_here = was_ ? std::min(*was_, deadline) : deadline;
  gives_way_here = gave_way_ || at_stop == AtStop::GivesWay;
}

CallerBound::~CallerBound() {
  bound_here = was_;
  gives_way_here = gave_way_;
}

OwnBound::OwnBound(Clock::time_point deadline, AtStop at_stop)
    : was_(bound_here), gave_way_(gives_way_here) {
  bound_here = deadline;
  gives_way_here = at_stop == AtStop::GivesWay;
}

OwnBound::~OwnBound() {
  bound_here = was_;
  gives_way_here = gave_way_;
}

void cut_waits_at_stop(Clock::time_point at) {
  const auto wanted = at.time_since_epoch().count();
  auto current = stop_cut.load();
  while (wanted < current && !stop_cut.compare_exchange_weak(current, wanted)) {
  }
  auto& all = locks();
  const std::lock_guard guard(all.mutex);
  for (TurnLock* lock = all.first; lock != nullptr; lock = lock->later_) lock->wake();
}

StepBegun::StepBegun(Clock::time_point asked) : was_(begun_here) {
  begun_here = was_ ? std::min(*was_, asked) : asked;
}

StepBegun::~StepBegun() { begun_here = was_; }

Clock::time_point caller_deadline() {
  if (bound_here) return *bound_here;
  return (begun_here ? *begun_here : Clock::now()) + kStepBound;
}

std::string Unheld::message() const {
  return file.string() + ": busy: another writer of this process was still at work on it after " +
         std::to_string(waited.count()) + " ms; it may be tried again";
}

std::error_code Unheld::code() const { return {1, unheld_category()}; }

bool is_unheld(const std::error_code& error) { return error.category() == unheld_category(); }

Held::Held(Held&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Held::~Held() { release(); }

void Held::release() noexcept {
  if (entry_ == nullptr) return;
  entry_->mutex.unlock();
  leave(std::exchange(entry_, nullptr));
}

std::expected<Held, Unheld> hold(const std::filesystem::path& file, Clock::time_point deadline) {
  io_thread::blocking("writer lock wait");
  const auto start = Clock::now();
  Entry* entry = enter(key_of(file));
  bool taken = false;
  try {
    taken = entry->mutex.try_lock_until(deadline);
  } catch (...) {
    leave(entry);
    throw;
  }
  if (!taken) {
    leave(entry);
    return std::unexpected(Unheld{file, waited_since(start)});
  }
  return Held(entry);
}

std::expected<Held, Unheld> hold(const std::filesystem::path& file) {
  return hold(file, caller_deadline());
}

std::expected<Held, Unheld> hold(const std::filesystem::path& file,
                                 std::chrono::milliseconds wait) {
  return hold(file, Clock::now() + wait);
}

std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files,
                                                  Clock::time_point deadline) {
  io_thread::blocking("writer lock wait");
  const auto start = Clock::now();
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& file : files) keys.push_back(key_of(file));
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Held> held;
  held.reserve(keys.size());
  for (auto& key : keys) {
    auto one = hold(key, deadline);
    // Those taken so far go back as `held` goes.
    if (!one) return std::unexpected(Unheld{key, waited_since(start)});
    held.push_back(std::move(*one));
  }
  return held;
}

std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files) {
  return hold_all(std::move(files), caller_deadline());
}

std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files,
                                                  std::chrono::milliseconds wait) {
  return hold_all(std::move(files), Clock::now() + wait);
}

TurnLock::TurnLock() {
  auto& all = locks();
  const std::lock_guard guard(all.mutex);
  later_ = all.first;
  if (later_ != nullptr) later_->earlier_ = this;
  all.first = this;
}

TurnLock::~TurnLock() {
  auto& all = locks();
  const std::lock_guard guard(all.mutex);
  if (earlier_ != nullptr) {
    earlier_->later_ = later_;
  } else {
    all.first = later_;
  }
  if (later_ != nullptr) later_->earlier_ = earlier_;
}

void TurnLock::wake() {
  // Taken once, so that a waiter between reading the cut and sleeping cannot miss the wake.
  { const std::lock_guard guard(mutex_); }
  turn_.notify_all();
}

bool TurnLock::try_lock_until(Clock::time_point deadline) {
  const bool gives_way = gives_way_here;
  const auto until = [&] { return gives_way ? std::min(deadline, stop_cut_point()) : deadline; };
  std::unique_lock guard(mutex_);
  if (Clock::now() >= until()) return false;
  const auto ticket = next_++;
  const auto mine = [&] { return serving_ == ticket && !held_; };
  // The wait's own end would take a lock that came free at the deadline; the clock decides.
  while (!mine() && Clock::now() < until()) turn_.wait_until(guard, until());
  if (!mine() || Clock::now() >= until()) {
    given_up_.insert(ticket);
    pass_given_up();
    return false;
  }
  held_ = true;
  return true;
}

void TurnLock::unlock() {
  {
    const std::lock_guard guard(mutex_);
    held_ = false;
    ++serving_;
    pass_given_up();
  }
  turn_.notify_all();
}

std::uint64_t TurnLock::in_line() const {
  const std::lock_guard guard(mutex_);
  return next_ - serving_ - given_up_.size();
}

// Under mutex_: the turn goes past tickets whose waiters left.
void TurnLock::pass_given_up() {
  bool passed = false;
  while (!held_ && given_up_.erase(serving_) != 0) {
    ++serving_;
    passed = true;
  }
  if (passed) turn_.notify_all();
}

std::optional<std::unique_lock<TurnLock>> Gate::enter(Clock::time_point deadline) {
  io_thread::blocking("writer gate wait");
  std::unique_lock entered(mutex_, deadline);
  if (!entered.owns_lock()) return std::nullopt;
  return entered;
}

}  // namespace kelvo_support::writer_lock
