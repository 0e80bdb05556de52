#include "support/writer_lock.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "support/io_thread.hpp"

namespace kelvo_support::writer_lock {

struct Entry {
  std::string key;
  std::mutex mutex;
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

}  // namespace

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

Held hold(const std::filesystem::path& file) {
  io_thread::blocking("writer lock wait");
  Entry* entry = enter(key_of(file));
  try {
    entry->mutex.lock();
  } catch (...) {
    leave(entry);
    throw;
  }
  return Held(entry);
}

std::vector<Held> hold_all(std::vector<std::filesystem::path> files) {
  io_thread::blocking("writer lock wait");
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& file : files) keys.push_back(key_of(file));
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Held> held;
  held.reserve(keys.size());
  for (auto& key : keys) held.push_back(hold(key));
  return held;
}

}  // namespace kelvo_support::writer_lock
