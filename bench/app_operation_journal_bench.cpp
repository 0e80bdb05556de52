// One commit of the app-operation journal when it is close to its 3 MiB bound, and the steps a
// commit is made of, so the figure shows where the time goes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/app_operations/app_operation_store.hpp"
#include "agent/app_operations/app_operations_owner.hpp"
#include "support/crypto.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace persistence = kelvo_agent::app_operation_persistence;
using kelvo_support::Uuid;

Uuid numbered(std::uint8_t kind, std::uint32_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = kind;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[14] = static_cast<std::uint8_t>(n >> 8U);
  bytes[15] = static_cast<std::uint8_t>(n);
  return Uuid(bytes);
}

std::string hex_digest(std::uint32_t n) {
  std::string text = "sha256:" + std::string(64, '0');
  const std::string tail = std::to_string(n);
  text.replace(text.size() - tail.size(), tail.size(), tail);
  return text;
}

// 256 tokens and job groups of 1,024 shards each until the journal nears 3 MiB.
ops::Journal near_bound(const Uuid& node, const ops::PreparedRequestRules& rules) {
  ops::Journal journal;
  journal.node_id = node;
  journal.revision = 1;
  for (std::uint32_t t = 0; t < 256; ++t) journal.tokens.push_back({numbered(1, t), 0, false});
  for (std::uint32_t i = 0;; ++i) {
    ops::PreparedJobGroup group;
    group.workload_id = numbered(2, i);
    group.workload_name = "render-" + std::to_string(i);
    group.module_digest = hex_digest(i);
    group.max_runtime_seconds = 600;
    group.max_attempts = 3;
    for (std::uint32_t s = 0; s < 1024; ++s) group.shards.push_back({hex_digest(s), 600'000});
    ops::OperationRecord op;
    op.operation_id = numbered(3, i);
    op.owner_token_id = numbered(1, i % 256);
    op.requester_node_id = node;
    op.consume_pool_id = numbered(4, 0);
    op.kind = ops::OperationKind::JobGroup;
    op.caller_intent_sha256 = hex_digest(i);
    op.created_at_ms = op.updated_at_ms = 1'700'000'000'000;
    op.hub_idempotency_key = ops::expected_hub_key(op.owner_token_id, op.kind, op);
    const std::string digest = *ops::effective_request_sha256(group, op.hub_idempotency_key, rules);
    op.phase = ops::PhasePrepared{{digest, group}};
    journal.operations.push_back(op);
    if (ops::encode_journal(journal)->size() > 2'900'000) {
      journal.operations.pop_back();
      break;
    }
  }
  return journal;
}

struct Bed {
  std::filesystem::path root;
  Uuid node = numbered(9, 1);
  std::shared_ptr<const ops::PreparedRequestRules> rules = ops::job_group_rules();
  ops::Journal journal = near_bound(node, *rules);
  std::unique_ptr<ops::AppOperations> owner;

  Bed() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-journal-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    auto store = std::make_shared<persistence::CustodyPersistence>(root / "app-operations");
    (void)store->load_existing();
    (void)store->initialize(*ops::encode_journal(journal));
    owner = std::make_unique<ops::AppOperations>(store, node, rules, journal);
  }
  ~Bed() {
    owner.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Bed& bed() {
  static Bed instance;
  return instance;
}

void BM_CommitNearBound(benchmark::State& state) {
  auto& b = bed();
  for (auto _ : state) {
    auto done = b.owner->mutate([](ops::Journal&) -> std::expected<void, ops::JournalError> { return {}; });
    if (!done) state.SkipWithError("commit refused");
  }
  state.counters["journal_bytes"] = static_cast<double>(ops::encode_journal(b.journal)->size());
  state.counters["operations"] = static_cast<double>(b.journal.operations.size());
}
BENCHMARK(BM_CommitNearBound)->Unit(benchmark::kMillisecond);

// One commit near the bound that changes one operation of 1,024 shards, as a submission's or a
// settlement's commit does.
void BM_CommitOneChangeNearBound(benchmark::State& state) {
  auto& b = bed();
  const Uuid changed = b.journal.operations.front().operation_id;
  std::uint64_t stamp = 1'700'000'000'000;
  for (auto _ : state) {
    auto done = b.owner->mutate([&](ops::Journal& journal) -> std::expected<void, ops::JournalError> {
      ops::find_operation(journal, changed)->updated_at_ms = ++stamp;
      return {};
    });
    if (!done) state.SkipWithError("commit refused");
  }
}
BENCHMARK(BM_CommitOneChangeNearBound)->Unit(benchmark::kMillisecond);

void BM_StepSort(benchmark::State& state) {
  auto copy = *ops::clone_secret_value(bed().journal);
  for (auto _ : state) {
    ops::sort_journal(copy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StepSort)->Unit(benchmark::kMillisecond);

void BM_StepClone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ops::clone_secret_value(bed().journal));
}
BENCHMARK(BM_StepClone)->Unit(benchmark::kMillisecond);

void BM_StepValidate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ops::validate_journal(bed().journal, bed().node, *bed().rules));
}
BENCHMARK(BM_StepValidate)->Unit(benchmark::kMillisecond);

void BM_StepRevocationReserve(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ops::validate_revocation_reserve(bed().journal, *bed().rules));
}
BENCHMARK(BM_StepRevocationReserve)->Unit(benchmark::kMillisecond);

void BM_StepEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ops::encode_journal(bed().journal));
}
BENCHMARK(BM_StepEncode)->Unit(benchmark::kMillisecond);

void BM_StepStoreWrite(benchmark::State& state) {
  persistence::CustodyPersistence store(bed().root / "store-only" / "app-operations");
  std::filesystem::create_directories(bed().root / "store-only");
  std::filesystem::permissions(bed().root / "store-only", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::string bytes = *ops::encode_journal(bed().journal);
  (void)store.load_existing();
  (void)store.initialize(bytes);
  for (auto _ : state) {
    if (store.write(bytes) != persistence::PersistenceOutcome::Written) state.SkipWithError("write refused");
  }
}
BENCHMARK(BM_StepStoreWrite)->Unit(benchmark::kMillisecond);

// The store's write taken apart with the same system calls in the same order, each phase timed:
// read the current file and hash it (the store's check that nobody else wrote it), write a new
// temporary, fsync it, rename it over the journal, fsync the directory, then read it back and
// compare. The counters are milliseconds per commit.
void BM_StepStoreWritePhases(benchmark::State& state) {
  const auto dir = bed().root / "phases";
  std::filesystem::create_directories(dir);
  const auto target = dir / "operations.json";
  const auto temporary = dir / ".operations.tmp";
  const std::string bytes = *ops::encode_journal(bed().journal);
  // A new private file with the journal's bytes, left open.
  const auto write_new = [&](const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    for (std::size_t done = 0; done < bytes.size();) {
      const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return fd;
  };
  // As the store reads: a buffer sized from the file, filled by pread, then cut.
  const auto read_file = [](const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1,
                                          kelvo_agent::app_operation_store::kMaxStoredBytes + 1),
                    '\0');
    std::size_t done = 0;
    for (ssize_t n; (n = ::pread(fd, out.data() + done, out.size() - done,
                                 static_cast<off_t>(done))) > 0;) {
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
  };
  std::filesystem::remove(target);
  ::close(write_new(target));
  using clock = std::chrono::steady_clock;
  std::array<double, 6> spent{};
  for (auto _ : state) {
    auto mark = clock::now();
    const auto lap = [&](std::size_t phase) {
      const auto now = clock::now();
      spent[phase] += std::chrono::duration<double, std::milli>(now - mark).count();
      mark = now;
    };
    const std::string current = read_file(target);
    benchmark::DoNotOptimize(kelvo_support::crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(current.data()), current.size()}));
    lap(0);
    const int fd = write_new(temporary);
    lap(1);
    ::fsync(fd);
    ::close(fd);
    lap(2);
    std::filesystem::rename(temporary, target);
    lap(3);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir_fd);
    ::close(dir_fd);
    lap(4);
    const std::string back = read_file(target);
    if (back != bytes) state.SkipWithError("read back differs");
    benchmark::DoNotOptimize(kelvo_support::crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(back.data()), back.size()}));
    lap(5);
  }
  const char* names[] = {"read_hash_ms", "write_ms", "fsync_ms", "rename_ms", "dirsync_ms", "readback_ms"};
  for (std::size_t i = 0; i < spent.size(); ++i) {
    state.counters[names[i]] = spent[i] / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_StepStoreWritePhases)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
