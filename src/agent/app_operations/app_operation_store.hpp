#pragma once

// The file layer under the app-operation journal: a private directory, its lifetime lock, the
// coordination lock beside it, whole-file replacement and the private-file steps of retirement.
// All of it is blocking file work; callers run it on the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/unique_fd.hpp"

namespace kelvo_agent::app_operation_store {

namespace fs = std::filesystem;

enum class StoreError : std::uint8_t { Invalid, Busy, TooLarge, Unavailable, Uncertain };

std::string_view store_error_text(StoreError error);

inline constexpr std::size_t kMaxStoredBytes = 4'194'304;
inline constexpr std::string_view kDirectoryName = "app-operations";
inline constexpr std::string_view kJournalName = "operations.json";
inline constexpr std::string_view kLockName = "operations.lock";
inline constexpr std::string_view kLockBody = "kelvo.app-operations-lock/1\n";
inline constexpr std::string_view kCoordinationName = "app-operations-coordination.lock";
inline constexpr std::string_view kCoordinationBody = "kelvo.app-operations-coordination-lock/1\n";

template <class T>
using StoreResult = std::expected<T, StoreError>;

// An open lock file holding an exclusive whole-file advisory lock; closing it releases the lock.
class LifetimeLock {
 public:
  // Tries for 1 second, 1 ms apart, then answers Busy.
  static StoreResult<LifetimeLock> open(const fs::path& path, bool create,
                                        std::uint64_t size_bound);
  int fd() const { return file_.get(); }
  std::uint64_t size_bound() const { return size_bound_; }

 private:
  LifetimeLock(kelvo_support::UniqueFd file, std::uint64_t bound)
      : file_(std::move(file)), size_bound_(bound) {}
  kelvo_support::UniqueFd file_;
  std::uint64_t size_bound_ = 0;
};

class CoordinationLock {
 public:
  static StoreResult<CoordinationLock> acquire(const fs::path& state_directory);

 private:
  explicit CoordinationLock(LifetimeLock lock) : lock_(std::move(lock)) {}
  LifetimeLock lock_;
};

using InitialContent = std::function<StoreResult<std::string>()>;

class OperationFile;

struct OpenedFile;

struct ExistingAbsent {};
struct ExistingEmpty {};
struct ExistingLockOnly {};
struct ExistingJournalOnly {
  std::string bytes;
};
struct ExistingPresent;

class OperationFile {
 public:
  // With `initial`, a directory without a journal gets its first content; without, it is Invalid.
  static StoreResult<OpenedFile> open(const fs::path& directory, const InitialContent& initial);
  static StoreResult<std::variant<ExistingAbsent, ExistingEmpty, ExistingLockOnly,
                                  ExistingJournalOnly, ExistingPresent>>
  open_existing(const fs::path& directory);

  StoreResult<void> check_lock() const;
  StoreResult<void> write(std::string_view bytes);
  StoreResult<void> replace(std::string_view bytes, bool require_absent);
  StoreResult<void> remove_record(std::string_view expected);
  bool uncertain() const { return uncertain_; }
  // Whether the last replacement that answered Unavailable did so because its caller's commit
  // deadline had passed before the rename: the journal then stands as it was.
  bool ran_out() const { return ran_out_; }
  const fs::path& directory() const { return directory_; }

 private:
  // What the journal's status read when its bytes were last known: a file left as it was needs
  // no read to tell it unchanged.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  // The journal bytes this handle last read or wrote. Kept whole rather than as a digest: a
  // commit then costs a copy instead of hashing megabytes, and a moved file is compared with
  // them directly. They are journal content, so they are wiped when replaced or dropped.
  class Content {
   public:
    Content() = default;
    Content(Content&& other) noexcept : bytes_(std::exchange(other.bytes_, std::string())) {}
    Content& operator=(Content&& other) noexcept;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    ~Content();
    void assign(std::string_view bytes);
    bool operator==(std::string_view bytes) const { return bytes_ == bytes; }

   private:
    std::string bytes_;
  };

  OperationFile(fs::path directory, LifetimeLock lock)
      : directory_(std::move(directory)), lock_(std::move(lock)) {}
  std::optional<Identity> journal_identity() const;
  fs::path directory_;
  LifetimeLock lock_;
  Content content_;
  std::optional<Identity> known_;
  bool uncertain_ = false;
  bool ran_out_ = false;
};

struct OpenedFile {
  OperationFile file;
  std::string bytes;
};

struct ExistingPresent {
  OperationFile file;
  std::string bytes;
};

using ExistingDirectory = std::variant<ExistingAbsent, ExistingEmpty, ExistingLockOnly,
                                       ExistingJournalOnly, ExistingPresent>;

StoreResult<void> validate_ancestors(const fs::path& path);
StoreResult<void> ensure_directory(const fs::path& directory);
StoreResult<std::string> read_private(const fs::path& path, std::size_t max_length);
StoreResult<void> create_once(const fs::path& path, std::string_view bytes);
StoreResult<void> remove_exact_file(const fs::path& path, std::string_view expected);
StoreResult<void> remove_exact(const fs::path& path, std::string_view expected);
StoreResult<void> require_known_entries(const fs::path& directory);
StoreResult<void> finish_retired_directory(const fs::path& directory, std::string_view expected);

}  // namespace kelvo_agent::app_operation_store
