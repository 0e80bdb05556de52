#pragma once

// One writer at a time for each file of this process. Request handlers run at once on several
// threads, and a file that is read, changed and written back loses a change whenever two of them
// overlap; the writer of such a file holds its lock around the whole read-change-write.
//
//   const auto held = kelvo_support::writer_lock::hold(state_dir / "registry.json");
//   if (!held) return refusal(held.error().message());
//
// Locks name files by their absolute, lexically normal path, so two spellings of one path share a
// lock. They are not recursive: a writer never takes the lock of a file it already holds. Nothing
// that waits on anything else runs while a lock is held (no hub call, no co_await).
//
// A holder keeps its lock across a durable write, which a stalled disk can hold up for as long as
// it likes; so no writer waits for another longer than its patience, and a wait that ends unheld
// is the caller's refusal.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/file_lock.hpp"

namespace kelvo_support::writer_lock {

// As long as a command waits for another process's lock of the state: a disk that keeps one
// write longer is told well within a control client's wait and the drain's ten seconds, and a
// writer behind a few others in turn still gets its turn on a slow disk.
inline constexpr std::chrono::milliseconds kPatience = kStateLockPatience;

// A wait that ended with the lock still another writer's.
struct Unheld {
  std::filesystem::path file;
  std::chrono::milliseconds waited{};
  // "<file>: another writer of this process still held it after 2000 ms"
  std::string message() const;
  // For callers whose failures are error codes; its text names no file.
  std::error_code code() const;
};

struct Entry;

// Released when destroyed.
class Held {
 public:
  Held() = default;
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

 private:
  friend std::expected<Held, Unheld> hold(const std::filesystem::path& file,
                                          std::chrono::milliseconds patience);
  explicit Held(Entry* entry) : entry_(entry) {}
  void release() noexcept;

  Entry* entry_ = nullptr;
};

// Waits until no other writer of this process holds `file`, for `patience` at most.
std::expected<Held, Unheld> hold(const std::filesystem::path& file,
                                 std::chrono::milliseconds patience = kPatience);

// Several files for one change, taken in one fixed order so that two writers of the same files
// cannot each wait for the other; a path named twice is taken once. `patience` is for all of
// them; when it runs out none is held.
std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files,
                                                  std::chrono::milliseconds patience = kPatience);

// The writer lock of one object that keeps its state in memory and on disk (a registry, a
// journal): held by each change across its writes, waited for no longer than its patience.
class Gate {
 public:
  explicit Gate(std::chrono::milliseconds patience = kPatience) : patience_(patience) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Held until dropped; none when another writer kept it for the whole patience.
  std::optional<std::unique_lock<std::timed_mutex>> enter();

 private:
  std::timed_mutex mutex_;
  std::chrono::milliseconds patience_;
};

}  // namespace kelvo_support::writer_lock
