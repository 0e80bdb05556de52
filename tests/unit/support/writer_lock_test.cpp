#include "support/writer_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_file.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_support::writer_lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WriterLockTest : public ::testing::Test {
 protected:
  kelvo_test::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

int read_count(const fs::path& file) {
  std::ifstream in(file);
  int count = 0;
  in >> count;
  return count;
}

// Each thread reads a counter file, adds one and writes it back, through its own spelling of the
// path: no increment is lost, whatever spelling the writers use.
TEST_F(WriterLockTest, WritersOfOneFileTakeTurnsWhateverTheSpelling) {
  fs::create_directory(dir_ / "sub");
  const fs::path counter = dir_ / "counter";
  ASSERT_TRUE(private_file::write_atomic(counter, "0").has_value());
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::vector<fs::path> spellings = {counter, dir_ / "sub" / ".." / "counter",
                                           dir_ / "." / "counter", "counter", "sub/../counter"};
  constexpr int kRounds = 300;
  std::vector<std::thread> writers;
  for (const auto& spelling : spellings) {
    writers.emplace_back([spelling] {
      for (int round = 0; round < kRounds; ++round) {
        const auto held = hold(spelling);
        const int count = read_count(spelling);
        (void)private_file::write_atomic(spelling, std::to_string(count + 1));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  fs::current_path(before);
  EXPECT_EQ(read_count(counter), static_cast<int>(spellings.size()) * kRounds);
}

// A writer of another file is not held up, and a moved lock is released once.
TEST_F(WriterLockTest, OtherFilesAreFreeAndAMovedLockIsReleasedOnce) {
  auto first = hold(dir_ / "a");
  Held moved = std::move(first);
  std::atomic<bool> other_taken{false};
  std::thread other([&] {
    const auto held = hold(dir_ / "b");
    other_taken = true;
  });
  other.join();
  EXPECT_TRUE(other_taken);

  std::atomic<bool> same_taken{false};
  std::thread same([&] {
    const auto held = hold(dir_ / "a");
    same_taken = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(same_taken) << "the lock of a file was taken twice at once";
  moved = Held();
  same.join();
  EXPECT_TRUE(same_taken);
}

// Two writers that each need the same two files, named in opposite orders, finish.
TEST_F(WriterLockTest, SeveralFilesAreTakenInOneOrder) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  std::atomic<int> changes{0};
  const auto change = [&](std::vector<fs::path> files) {
    for (int round = 0; round < 2000; ++round) {
      const auto held = hold_all(files);
      ++changes;
    }
  };
  std::thread forward(change, std::vector<fs::path>{a, b});
  std::thread backward(change, std::vector<fs::path>{b, a, dir_ / "." / "b"});
  forward.join();
  backward.join();
  EXPECT_EQ(changes, 4000);
}

}  // namespace
}  // namespace kelvo_support::writer_lock
