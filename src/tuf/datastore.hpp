#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/private_file.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"
#include "tuf/error.hpp"

namespace kelvo_tuf {

// A file of the datastore with the one bound it is both written and read back under.
struct StoredFile {
  std::string_view name;
  std::size_t max_bytes = 0;
};

// The trusted metadata and the latest known time of one repository, in a private directory that
// the caller created. The directory stays locked while this object lives: loads in this process
// take turns in the order they asked, then the holder takes an exclusive flock on its lock file
// against other processes.
class Datastore {
 public:
  // The queue of this process's loads of one store.
  class Turn;
  struct TurnRelease {
    void operator()(Turn* turn) const;
  };
  using HeldTurn = std::unique_ptr<Turn, TurnRelease>;

  // The longest wait for a lock another load holds: within the daemon's lane read limit, and
  // long enough for a load of the same lane on another thread to finish first.
  static constexpr std::chrono::milliseconds kLockPatience{10000};

  // Waits for the lock for at most `patience`.
  static std::expected<Datastore, Error> open(const std::filesystem::path& directory,
                                              std::chrono::milliseconds patience = kLockPatience);

  // Where the latest known time is kept.
  static constexpr StoredFile kTimeFile{"latest-known-time", 64};

  // Nothing when the file does not exist or is over its bound (left by a client with another
  // bound): it is fetched again rather than locking every later load out.
  std::expected<std::optional<std::string>, Error> read(const StoredFile& file) const;
  // As read, for a file that every later load builds its trust on: only a missing file reads as
  // nothing, and any other failure, a file over its bound among them, is told as it is.
  std::expected<std::optional<std::string>, kelvo_support::private_file::FileFailure> read_trusted(
      const StoredFile& file) const;
  // Replaces the file atomically and durably; content over the bound is refused and nothing is
  // written. A write whose file took its name is done, also when the directory sync after it
  // failed: the result then says that its durability is in doubt.
  std::expected<kelvo_support::private_file::Written, Error> write(const StoredFile& file,
                                                                   std::string_view content) const;
  const std::filesystem::path& directory() const { return directory_; }
  std::expected<void, Error> remove(std::string_view name) const;

  std::expected<std::optional<kelvo_support::Timestamp>, Error> latest_known_time() const;
  std::expected<kelvo_support::private_file::Written, Error> set_latest_known_time(
      const kelvo_support::Timestamp& when) const;

 private:
  Datastore(std::filesystem::path directory, HeldTurn turn, kelvo_support::UniqueFd lock)
      : directory_(std::move(directory)), turn_(std::move(turn)), lock_(std::move(lock)) {}

  std::filesystem::path directory_;
  // Given back after the flock, so the next load in this process finds the file free.
  HeldTurn turn_;
  kelvo_support::UniqueFd lock_;
};

}  // namespace kelvo_tuf
