#include "support/writer_lock.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "support/io_thread.hpp"

namespace kelvo_support::writer_lock {

struct Entry {
  std::string key;
  std::timed_mutex mutex;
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
    return "another writer of this process still held the file when the wait ran out";
  }
};

}  // namespace

std::string Unheld::message() const {
  return file.string() + ": another writer of this process still held it after " +
         std::to_string(waited.count()) + " ms";
}

std::error_code Unheld::code() const {
  static const UnheldCategory category;
  return {1, category};
}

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

std::expected<Held, Unheld> hold(const std::filesystem::path& file,
                                 std::chrono::milliseconds patience) {
  io_thread::blocking("writer lock wait");
  Entry* entry = enter(key_of(file));
  bool taken = false;
  try {
    taken = entry->mutex.try_lock_for(patience);
  } catch (...) {
    leave(entry);
    throw;
  }
  if (!taken) {
    leave(entry);
    return std::unexpected(Unheld{file, patience});
  }
  return Held(entry);
}

std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files,
                                                  std::chrono::milliseconds patience) {
  io_thread::blocking("writer lock wait");
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& file : files) keys.push_back(key_of(file));
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<Held> held;
  held.reserve(keys.size());
  for (auto& key : keys) {
    const auto left = std::max(std::chrono::milliseconds::zero(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    auto one = hold(key, left);
    // Those taken so far go back as `held` goes.
    if (!one) return std::unexpected(Unheld{key, patience});
    held.push_back(std::move(*one));
  }
  return held;
}

// Not marked as blocking: some of its owners' readers take it on the thread they were called on,
// as they took the plain lock it replaces.
std::optional<std::unique_lock<std::timed_mutex>> Gate::enter() {
  std::unique_lock entered(mutex_, patience_);
  if (!entered.owns_lock()) return std::nullopt;
  return entered;
}

}  // namespace kelvo_support::writer_lock
