#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "agent_core/benchmarks/disk_benchmark.hpp"

namespace kelvo_agent_core::host_bandwidth_benchmark {
namespace {

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Exact in 32 bits: 4096 products of at most 2^14 each stay below 2^26.
std::int32_t dot(const std::int8_t* row, const std::int8_t* vector) {
  std::int32_t sum = 0;
  for (std::size_t c = 0; c < kColumns; ++c) {
    sum += static_cast<std::int16_t>(row[c]) * static_cast<std::int16_t>(vector[c]);
  }
  return sum;
}

std::uint64_t elapsed_nanoseconds(std::chrono::steady_clock::time_point start) {
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return count <= 0 ? 1 : static_cast<std::uint64_t>(count);
}

// A generation barrier. The library's std::barrier of this compiler was seen to let a
// two-party phase complete without its second party, so the passes time nothing.
class Barrier {
 public:
  explicit Barrier(std::size_t parties) : parties_(parties) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = generation_;
    if (++arrived_ == parties_) {
      complete();
      return;
    }
    changed_.wait(lock, [&] { return generation_ != generation; });
  }

  // Arrives for the current phase and leaves the later ones.
  void arrive_and_drop() {
    std::unique_lock lock(mutex_);
    --parties_;
    if (arrived_ == parties_) complete();
  }

 private:
  void complete() {
    arrived_ = 0;
    ++generation_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t parties_;
  std::size_t arrived_ = 0;
  std::uint64_t generation_ = 0;
};

struct Worker {
  std::size_t first = 0;
  std::size_t last = 0;
  std::vector<std::int32_t> output;
  std::vector<std::uint64_t> partials;
};

struct Shared {
  const std::vector<std::vector<std::int8_t>>& ring;
  const std::vector<std::int8_t>& vector;
  Barrier& start;
  Barrier& end;
  const std::atomic<bool>& abandoned;
};

void work(const Shared& shared, Worker& worker) {
  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    const std::int8_t* matrix = shared.ring[pass % kRingCopies].data();
    shared.start.arrive_and_wait();
    if (shared.abandoned.load(std::memory_order_relaxed)) return;
    for (std::size_t r = worker.first; r < worker.last; ++r) {
      worker.output[r - worker.first] = dot(matrix + r * kColumns, shared.vector.data());
    }
    shared.end.arrive_and_wait();
    std::uint64_t partial = 0;
    for (std::size_t r = worker.first; r < worker.last; ++r) {
      partial += static_cast<std::uint64_t>(static_cast<std::uint32_t>(worker.output[r - worker.first])) *
                 (r + 1);
    }
    worker.partials.push_back(partial);
  }
}

std::vector<std::int8_t> signed_pattern(std::uint64_t seed, std::size_t length) {
  const std::vector<std::uint8_t> bytes = pattern_bytes(seed, length);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::string HostBandwidthBenchmarkError::message() const {
  switch (fault) {
    case HostBandwidthFault::NoThreads:
      return "the host bandwidth benchmark needs at least one thread";
    case HostBandwidthFault::ChecksumMismatch:
      return "the host bandwidth benchmark computed checksum " + hex(observed) + " where " +
             hex(expected) + " was pinned";
    case HostBandwidthFault::ThreadStartFailed:
      return "the host bandwidth benchmark could not start a worker thread";
  }
  return {};
}

std::string HostBandwidthBenchmarkError::debug() const {
  switch (fault) {
    case HostBandwidthFault::NoThreads:
      return "NoThreads";
    case HostBandwidthFault::ChecksumMismatch:
      return "ChecksumMismatch { observed: " + std::to_string(observed) +
             ", expected: " + std::to_string(expected) + " }";
    case HostBandwidthFault::ThreadStartFailed:
      return "ThreadStartFailed";
  }
  return {};
}

std::vector<std::uint8_t> pattern_bytes(std::uint64_t seed, std::size_t length) {
  return disk_benchmark::seeded_pattern(seed, length);
}

std::expected<HostBandwidthBenchmarkMeasurement, HostBandwidthBenchmarkError>
run_host_bandwidth_benchmark(const kelvo_support::Timestamp& observed_at, std::size_t threads,
                             const WorkerStartGate& may_start) {
  if (threads == 0) return std::unexpected(HostBandwidthBenchmarkError{HostBandwidthFault::NoThreads, 0, 0});
  const std::size_t count = std::min(threads, kMaxThreads);
  const std::vector<std::int8_t> matrix = signed_pattern(kMatrixSeed, kMatrixBytes);
  const std::vector<std::int8_t> vector = signed_pattern(kVectorSeed, kColumns);
  const std::vector<std::vector<std::int8_t>> ring(kRingCopies, matrix);
  const std::size_t rows_each = (kRows + count - 1) / count;

  std::vector<Worker> workers(count);
  for (std::size_t k = 0; k < count; ++k) {
    workers[k].first = std::min(k * rows_each, kRows);
    workers[k].last = std::min((k + 1) * rows_each, kRows);
    workers[k].output.resize(workers[k].last - workers[k].first);
    workers[k].partials.reserve(kPasses);
  }
  Barrier start(count + 1);
  Barrier end(count + 1);
  std::atomic<bool> abandoned{false};
  const Shared shared{ring, vector, start, end, abandoned};

  std::vector<std::thread> started;
  started.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    try {
      if (may_start && !may_start(k)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      started.emplace_back(work, std::cref(shared), std::ref(workers[k]));
    } catch (const std::system_error&) {
      // Stand in for the workers that never came, so the started ones pass the first barrier,
      // see the run abandoned and leave.
      for (std::size_t missing = started.size(); missing < count; ++missing) {
        start.arrive_and_drop();
      }
      abandoned.store(true, std::memory_order_relaxed);
      start.arrive_and_wait();
      for (std::thread& thread : started) thread.join();
      return std::unexpected(HostBandwidthBenchmarkError{HostBandwidthFault::ThreadStartFailed, 0, 0});
    }
  }

  HostBandwidthBenchmarkMeasurement measurement;
  measurement.observed_at = observed_at;
  measurement.threads = static_cast<std::uint32_t>(count);
  measurement.sample_durations_nanoseconds.reserve(kPasses - 1);
  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    start.arrive_and_wait();
    const auto began = std::chrono::steady_clock::now();
    end.arrive_and_wait();
    const std::uint64_t duration = elapsed_nanoseconds(began);
    if (pass > 0) measurement.sample_durations_nanoseconds.push_back(duration);
  }
  for (std::thread& thread : started) thread.join();

  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    std::uint64_t checksum = 0;
    for (const Worker& worker : workers) {
      if (pass < worker.partials.size()) checksum += worker.partials[pass];
    }
    if (checksum != kExpectedChecksum) {
      return std::unexpected(HostBandwidthBenchmarkError{HostBandwidthFault::ChecksumMismatch,
                                                         checksum, kExpectedChecksum});
    }
  }
  measurement.checksum = kExpectedChecksum;
  return measurement;
}

std::optional<std::uint64_t> host_bandwidth_median_bytes_per_second(
    std::uint64_t sample_bytes, std::span<const std::uint64_t> durations_nanoseconds) {
  return disk_benchmark::disk_benchmark_median_bytes_per_second(sample_bytes,
                                                                durations_nanoseconds);
}

}  // namespace kelvo_agent_core::host_bandwidth_benchmark
