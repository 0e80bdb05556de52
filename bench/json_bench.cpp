// Strict record reading and writing of a 1 MiB record-shaped document, side by side with plain
// Boost.JSON parsing and serialising of the same text.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "support/json_record.hpp"

namespace {

using namespace kelvo_support;
using namespace kelvo_support::json;

enum class Lane { Stable, Beta };
constexpr auto json_words(Lane) {
  return std::array{Word<Lane>{"stable", Lane::Stable}, Word<Lane>{"beta", Lane::Beta}};
}

struct Meter {
  std::uint64_t fuel = 0;
  std::uint32_t millis = 0;
  static constexpr auto json_record() {
    return record<Meter>("Meter", UnknownKeys::Refuse, required("fuel", &Meter::fuel),
                         required("millis", &Meter::millis));
  }
};

struct Item {
  Uuid assignment_id;
  std::string fence_token;
  std::uint64_t fence_epoch = 0;
  Timestamp expires_at;
  std::string digest;
  Lane lane = Lane::Stable;
  bool sealed = false;
  std::optional<std::string> note;
  std::vector<std::string> labels;
  Meter meter;
  static constexpr auto json_record() {
    return record<Item>("Item", UnknownKeys::Ignore, required("assignmentId", &Item::assignment_id),
                        required("fenceToken", &Item::fence_token),
                        required("fenceEpoch", &Item::fence_epoch),
                        required("expiresAt", &Item::expires_at), required("digest", &Item::digest),
                        required("lane", &Item::lane), defaulted("sealed", &Item::sealed),
                        optional("note", &Item::note, WhenNone::Omit),
                        defaulted("labels", &Item::labels), required("meter", &Item::meter));
  }
};

struct Batch {
  std::string schema_version;
  std::vector<Item> items;
  static constexpr auto json_record() {
    return record<Batch>("Batch", UnknownKeys::Ignore,
                         required("schemaVersion", &Batch::schema_version),
                         required("items", &Batch::items));
  }
};

const std::string& document() {
  static const std::string text = [] {
    Batch batch;
    batch.schema_version = "kelvo.contracts/1";
    std::uint64_t n = 0;
    std::string out;
    while (out.size() < (1u << 20)) {
      Item item;
      item.assignment_id = Uuid::generate_v4();
      item.fence_token = "fence-" + std::to_string(n * 7919);
      item.fence_epoch = n;
      item.expires_at = Timestamp::from_unix(1'800'000'000 + static_cast<std::int64_t>(n), 250'000'000);
      item.digest = "sha256:" + std::string(64, "0123456789abcdef"[n % 16]);
      item.lane = n % 3 == 0 ? Lane::Beta : Lane::Stable;
      item.sealed = n % 2 == 0;
      if (n % 4 == 0) item.note = "caf\xc3\xa9 \"quoted\" line\nbreak";
      item.labels = {"cpu", "batch", std::to_string(n)};
      item.meter = {n * 1'000'003, static_cast<std::uint32_t>(n % 100'000)};
      batch.items.push_back(std::move(item));
      ++n;
      if (n % 256 == 0) out = write(batch);
    }
    return out;
  }();
  return text;
}

void BM_StrictRecordRead(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto batch = read<Batch>(text);
    if (!batch) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_StrictRecordWrite(benchmark::State& state) {
  const std::string& text = document();
  const Batch batch = *read<Batch>(text);
  for (auto _ : state) {
    auto out = write(batch);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BoostSerialize(benchmark::State& state) {
  const std::string& text = document();
  const auto value = boost::json::parse(text);
  for (auto _ : state) {
    auto out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_StrictRecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictRecordWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
