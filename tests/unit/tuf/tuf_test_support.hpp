#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"
#include "tuf/client.hpp"
#include "tuf/fetcher.hpp"

namespace kelvo_tuf::testing {

inline constexpr std::string_view kMetadataUrl = "https://lane.test/tuf/metadata/";
inline constexpr std::string_view kTargetsUrl = "https://lane.test/tuf/targets/";

// Serves one repository state from disk under the two base URLs; reads at most one byte past the
// limit, as a streaming fetcher would.
class DirectoryFetcher final : public Fetcher {
 public:
  void serve(std::filesystem::path state) { state_ = std::move(state); }
  std::expected<std::string, FetchFailure> fetch(std::string_view url,
                                                 std::size_t max_bytes) override;

  std::vector<std::string> urls;  // every URL asked for, in order
  std::size_t largest_read = 0;   // most bytes held for one request
  // Told of each URL before it is served.
  std::function<void(std::string_view url)> on_fetch;

 private:
  std::filesystem::path state_;
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(kelvo_support::Timestamp now) : now_(now) {}
  kelvo_support::Timestamp now() const override { return now_; }
  void set(kelvo_support::Timestamp now) { now_ = now; }
  void advance_seconds(std::int64_t seconds) {
    now_ = kelvo_support::Timestamp::from_unix(now_.unix_seconds() + seconds);
  }

 private:
  kelvo_support::Timestamp now_;
};

// A private scratch directory, removed with its owner.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path repos_dir();
// The instant the fixture counted its expiries from.
kelvo_support::Timestamp fixture_now(const std::filesystem::path& repos = repos_dir());
std::string read_file(const std::filesystem::path& path);

// One client's view of a scenario: its datastore persists across loads of successive states.
class Lane {
 public:
  explicit Lane(std::string scenario, const std::filesystem::path& repos = repos_dir());

  // Loads `state` of the scenario with a fresh client, as a new process would.
  std::expected<void, Error> load(int state);
  // load() and then find and read `name`.
  std::expected<std::string, Error> fetch_target(int state, std::string_view name);

  Client& client() { return *client_; }
  DirectoryFetcher fetcher;
  std::atomic<bool> abandon{false};  // the clients' abandon flag
  FakeClock clock;
  ScratchDir store;
  Limits limits;
  std::string shipped_root;

 private:
  std::filesystem::path scenario_dir_;
  std::unique_ptr<Client> client_;
};

}  // namespace kelvo_tuf::testing
