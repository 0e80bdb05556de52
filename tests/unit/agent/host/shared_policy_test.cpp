#include "agent/host/shared_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvo_agent::contribution {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string policy_text(bool app_connections) {
  return std::string(R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)") +
         R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,"appConnections":)" +
         (app_connections ? "true" : "false") + "}";
}

class Shared : public ::testing::Test {
 public:
  void write(std::string_view content, mode_t mode = 0600) {
    const auto staged = dir_.write("policy.json.next", content, mode);
    std::filesystem::rename(staged, path_);
  }
  // `fresh` run to its end on an io thread of its own.
  std::shared_ptr<const PolicyReading> fresh(SharedPolicy& shared,
                                             std::chrono::milliseconds bound = 2000ms) {
    asio::io_context io;
    auto answer = asio::co_spawn(io, shared.fresh(bound), asio::use_future);
    io.run();
    return answer.get();
  }
  kelvo_test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "policy.json";
};

// The doors keep the answers a direct read gave them: every state of the path reads as
// `load_current_policy` reads it, refusal texts included, and each change is seen by the next
// refresh.
TEST_F(Shared, EachStateOfThePathReadsAsADirectReadDoes) {
  struct Case {
    std::string name;
    std::function<void(Shared&)> plant;
  };
  const std::vector<Case> cases = {
      {"missing", [](Shared& t) { std::filesystem::remove_all(t.path_); }},
      {"loaded", [](Shared& t) { t.write(policy_text(true)); }},
      {"switched off", [](Shared& t) { t.write(policy_text(false)); }},
      {"not a record", [](Shared& t) { t.write("{"); }},
      {"open to others", [](Shared& t) { t.write(policy_text(true), 0644); }},
      {"fifo",
       [](Shared& t) {
         std::filesystem::remove_all(t.path_);
         ASSERT_EQ(::mkfifo(t.path_.c_str(), 0600), 0);
       }},
      {"directory",
       [](Shared& t) {
         std::filesystem::remove_all(t.path_);
         std::filesystem::create_directory(t.path_);
       }},
      {"loaded again",
       [](Shared& t) {
         std::filesystem::remove_all(t.path_);
         t.write(policy_text(true));
       }},
  };
  SharedPolicy shared(path_);
  EXPECT_FALSE(*shared.current()) << "nothing is granted before the first read";
  for (const auto& row : cases) {
    row.plant(*this);
    const auto direct = load_current_policy(path_);
    const auto started = std::chrono::steady_clock::now();
    const auto seen = fresh(shared);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << row.name;
    EXPECT_EQ(*seen, direct) << row.name;
    EXPECT_EQ(*shared.current(), direct) << row.name;
  }
}

// Readers on many threads while the owner flips the switch: each sees one of the two records
// whole, and once the writing ends the next refresh sees the last one.
TEST_F(Shared, ConcurrentReadersSeeWholeRecordsAndTheLastWrite) {
  write(policy_text(true));
  SharedPolicy shared(path_);
  shared.refresh();
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      asio::io_context io;
      while (writing.load()) {
        auto answer = asio::co_spawn(io, shared.fresh(), asio::use_future);
        io.restart();
        io.run();
        for (const auto& reading : {answer.get(), shared.current()}) {
          if (!*reading || !(*reading)->app_connections || !(*reading)->enabled) ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) write(policy_text(i % 2 == 0));
  write(policy_text(false));
  writing.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  const auto last = fresh(shared);
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->app_connections, false);
}

}  // namespace
}  // namespace kelvo_agent::contribution
