#pragma once

// A control state with the LAN switch on and a pool identity, apps with "storage" tokens, and
// a stand-in for the daemon's side of the door queue.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "agent/seal/sealed_access.hpp"
#include "support/temp_dir.hpp"
#include "support/text.hpp"

namespace kelvo_test {

inline constexpr std::string_view kDoorPool = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr std::string_view kOtherPool = "99999999-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// The one file the door's catalogs list in its pool.
inline constexpr std::string_view kReportId = "00000000-0000-4000-8000-000000000001";

// A file's text, or "<absent>" when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  return kelvo_support::text::read_text_file(path, 1 << 20).value_or("<absent>");
}

inline std::string catalog_entry_json(std::string_view pool, std::string_view file_id,
                                      std::string_view name, std::uint64_t size) {
  return R"({"poolId":")" + std::string(pool) + R"(","fileId":")" + std::string(file_id) +
         R"(","name":")" + std::string(name) + R"(","sizeBytes":)" + std::to_string(size) + "}";
}

inline std::string catalog_json(const std::vector<std::string>& entries) {
  std::string text = R"({"schemaVersion":"kelvo.sealed-webdav-catalog/1","entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]}";
}

struct StorageToken {
  kelvo_support::Uuid id;
  std::string text;
};

using Files = std::vector<std::pair<std::string, std::string>>;

template <class Expected>
std::string code_of(const Expected& outcome) {
  return outcome ? std::string() : std::string(outcome.error());
}

class DoorState {
 public:
  // Files written into the state directory before the control state loads.
  // `prepare` may place what Files cannot (a link, a FIFO) before the state loads.
  explicit DoorState(const Files& files = {}, bool lan_enabled = true,
                     const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    for (const auto& [name, content] : files) dir.write(name, content);
    if (prepare) prepare(dir.path());
    kelvo_agent::control::ControlStateOptions options;
    options.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
    options.state_dir = dir.path();
    options.lan_enabled = lan_enabled;
    options.identity_view = boost::json::object{{"nodeId", "11111111-2222-4333-8444-555555555555"},
                                                {"poolId", std::string(kDoorPool)}};
    state = kelvo_agent::control::ControlState::create(std::move(options));
  }

  DoorState(const DoorState&) = delete;
  DoorState& operator=(const DoorState&) = delete;
  virtual ~DoorState() = default;

  kelvo_agent::sealed_access::SealedAccess& access() { return state->sealed_access(); }

  StorageToken token(std::vector<std::string> scopes = {"storage"}) {
    auto ticket = state->apps().create_ask("Files", scopes);
    EXPECT_TRUE(ticket);
    EXPECT_TRUE(state->apps().approve(ticket->request_id));
    auto outcome = state->apps().poll(ticket->request_id, ticket->poll_secret);
    auto& delivered = std::get<kelvo_agent::apps::PollDelivered>(outcome);
    return StorageToken{delivered.token_id, delivered.token};
  }

  // A token with the given rights on a switched-on door.
  StorageToken granted(bool read, bool write) {
    auto made = token();
    EXPECT_TRUE(access().set_enabled(true));
    EXPECT_TRUE(access().set_grant(state->apps(), made.id, read, write));
    return made;
  }

  TempDir dir;
  std::shared_ptr<kelvo_agent::control::ControlState> state;
};

// Answers the door's queue as the daemon would: a put stores the bytes under a new id, a get
// gives them back. `hold` keeps requests waiting, unanswered.
class QueueConsumer {
 public:
  explicit QueueConsumer(kelvo_agent::sealed_access::SealedAccess& access) : access_(access) {
    thread_ = std::thread([this] { run(); });
  }
  QueueConsumer(const QueueConsumer&) = delete;
  QueueConsumer& operator=(const QueueConsumer&) = delete;
  ~QueueConsumer() {
    done_ = true;
    thread_.join();
  }

  void store(const kelvo_support::Uuid& file_id, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[file_id] = std::move(bytes);
  }
  std::map<kelvo_support::Uuid, std::string> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }
  std::atomic<bool> hold{false};
  std::atomic<int> puts{0};

 private:
  void run() {
    namespace sa = kelvo_agent::sealed_access;
    while (!done_) {
      if (hold) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto request = access_.take_request();
      if (!request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (auto* put = std::get_if<sa::PutOperation>(&request->operation)) {
        ++puts;
        const auto id = kelvo_support::Uuid::generate_v4();
        const auto bytes = put->content.span();
        store(id, std::string(bytes.begin(), bytes.end()));
        request->reply.send(sa::SealedResult(
            sa::CatalogEntry{request->pool_id, id, put->name, put->content.size()}));
        continue;
      }
      const auto& get = std::get<sa::GetOperation>(request->operation);
      const auto stored = files();
      const auto found = stored.find(get.file_id);
      if (found == stored.end()) {
        request->reply.send(std::string("storage_file_missing"));
        continue;
      }
      std::vector<std::uint8_t> bytes(found->second.begin(), found->second.end());
      request->reply.send(sa::SealedResult(sa::Plaintext(std::move(bytes))));
    }
  }

  kelvo_agent::sealed_access::SealedAccess& access_;
  std::mutex mutex_;
  std::map<kelvo_support::Uuid, std::string> files_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kelvo_test
