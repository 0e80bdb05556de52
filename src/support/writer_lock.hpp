#pragma once

// One writer at a time for each file of this process. Request handlers run at once on several
// threads, and a file that is read, changed and written back loses a change whenever two of them
// overlap; the writer of such a file holds its lock around the whole read-change-write.
//
//   const auto held = kelvo_support::writer_lock::hold(state_dir / "registry.json");
//
// Locks name files by their absolute, lexically normal path, so two spellings of one path share a
// lock. They are not recursive: a writer never takes the lock of a file it already holds. Nothing
// that waits on anything else runs while a lock is held (no hub call, no co_await).

#include <filesystem>
#include <memory>
#include <vector>

namespace kelvo_support::writer_lock {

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
  friend Held hold(const std::filesystem::path& file);
  explicit Held(Entry* entry) : entry_(entry) {}
  void release() noexcept;

  Entry* entry_ = nullptr;
};

// Waits until no other writer of this process holds `file`.
Held hold(const std::filesystem::path& file);

// Several files for one change, taken in one fixed order so that two writers of the same files
// cannot each wait for the other; a path named twice is taken once.
std::vector<Held> hold_all(std::vector<std::filesystem::path> files);

}  // namespace kelvo_support::writer_lock
