#include "tuf/datastore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/private_file.hpp"
#include "support/turn_queue.hpp"

namespace kelvo_tuf {
namespace {

namespace pf = kelvo_support::private_file;

constexpr std::string_view kLockName = ".lock";
constexpr std::string_view kStoreFailed = "metadata store failed";

std::unexpected<Error> store_failed(std::string_view detail) {
  return std::unexpected(Error::other(kStoreFailed, detail));
}

}  // namespace

// The loads of one store in this process, served in the order they asked.
class Datastore::Turn : public kelvo_support::TurnQueue {};

void Datastore::TurnRelease::operator()(Turn* turn) const { turn->give_back(); }

namespace {

// One queue per store directory for the life of the process; a daemon has a handful of stores.
Datastore::Turn& turns_of(const std::filesystem::path& directory) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<Datastore::Turn>> registry;
  const auto resolved = kelvo_support::file_access::resolve(directory);
  const std::string key = resolved ? resolved->string() : directory.lexically_normal().string();
  const std::lock_guard lock(registry_mutex);
  auto& turn = registry[key];
  if (!turn) turn = std::make_unique<Datastore::Turn>();
  return *turn;
}

}  // namespace

std::expected<Datastore, Error> Datastore::open(const std::filesystem::path& directory,
                                                std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  Turn& turns = turns_of(directory);
  if (!turns.take(deadline)) {
    return store_failed("an earlier load in this process still holds the metadata store");
  }
  HeldTurn turn(&turns);
  const std::filesystem::path lock_path = directory / kLockName;
  auto lock = kelvo_support::file_access::open_lock_file(lock_path);
  if (!lock) return store_failed(pf::describe(lock.error()));
  kelvo_support::UniqueFd fd = std::move(lock->fd);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (auto locked = kelvo_support::lock_within(fd.get(), std::max(left, decltype(left)::zero()));
      !locked) {
    if (locked.error().busy) return store_failed("another process holds the metadata store's lock");
    return store_failed(std::strerror(locked.error().error_number));
  }
  return Datastore(directory, std::move(turn), std::move(fd));
}

std::expected<std::optional<std::string>, Error> Datastore::read(const StoredFile& file) const {
  auto content = pf::read_guarded(directory_ / file.name, file.max_bytes);
  if (content) return std::optional<std::string>(std::move(*content));
  const pf::FileError kind = content.error().kind;
  if (kind == pf::FileError::NotFound || kind == pf::FileError::TooLarge) {
    return std::optional<std::string>();
  }
  return store_failed(pf::describe(content.error()));
}

std::expected<std::optional<std::string>, pf::FileFailure> Datastore::read_trusted(
    const StoredFile& file) const {
  auto content = pf::read_guarded(directory_ / file.name, file.max_bytes);
  if (content) return std::optional<std::string>(std::move(*content));
  if (content.error().kind == pf::FileError::NotFound) return std::optional<std::string>();
  return std::unexpected(content.error());
}

std::expected<pf::Written, Error> Datastore::write(const StoredFile& file,
                                                   std::string_view content) const {
  if (content.size() > file.max_bytes) {
    return store_failed(pf::message(pf::FileError::TooLarge));
  }
  auto written = pf::write_atomic(directory_ / file.name, content);
  if (!written) return store_failed(pf::describe(written.error()));
  return *written;
}

std::expected<void, Error> Datastore::remove(std::string_view name) const {
  if (auto removed = kelvo_support::file_access::remove_file(directory_ / name); !removed) {
    return store_failed(pf::describe(removed.error()));
  }
  return {};
}

std::expected<std::optional<kelvo_support::Timestamp>, Error> Datastore::latest_known_time() const {
  auto text = read(kTimeFile);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<kelvo_support::Timestamp>();
  auto when = kelvo_support::Timestamp::parse_rfc3339(**text);
  if (!when) return store_failed("latest known time is unreadable");
  return std::optional<kelvo_support::Timestamp>(*when);
}

std::expected<pf::Written, Error> Datastore::set_latest_known_time(
    const kelvo_support::Timestamp& when) const {
  return write(kTimeFile, when.to_utc().to_rfc3339());
}

}  // namespace kelvo_tuf
