#include "agent/host/disk_probe.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/json_value.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::disk_probe {
namespace {

using hardware::PowerReading;

TEST(DiskProbe, PreflightOrder) {
  kelvo_test::TempDir dir;
  const auto file = dir.write("state.json", "{}");
  const PowerReading mains{std::nullopt, true, false};
  struct Case {
    std::string name;
    std::filesystem::path directory;
    PowerReading power;
    std::optional<DiskRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {"battery before the directory", "/nonexistent", {50, false, true}, DiskRefusal::OnBattery},
      {"unknown power", dir.path(), {}, DiskRefusal::PowerUnknown},
      {"missing directory", "/nonexistent", mains, DiskRefusal::DirectoryUnavailable},
      {"regular file", file, mains, DiskRefusal::DirectoryUnavailable},
      {"NUL in the path", std::string("/tmp\0x", 6), mains, DiskRefusal::FreeSpaceUnknown},
  };
  for (const Case& c : cases) {
    const auto result = preflight(c.directory, c.power);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.refusal) << c.name;
  }
  const auto healthy = preflight(dir.path(), mains);
  if (healthy) {
    EXPECT_GE(*healthy, 2'147'483'648u);
  }
}

TEST(DiskProbe, RefusalRecords) {
  EXPECT_EQ(kelvo_support::json::write_value(refusal_json(DiskRefusal::InsufficientFreeSpace)),
            R"({"code":"insufficient-free-space",)"
            R"("reason":"the state directory's filesystem has less than 2 GiB free"})");
  const std::vector<std::string_view> codes = {"on-battery", "power-unknown",
                                               "insufficient-free-space", "free-space-unknown",
                                               "directory-unavailable"};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(refusal_code(static_cast<DiskRefusal>(i)), codes[i]);
  }
}

DiskBenchmarkMeasurement measurement() {
  DiskBenchmarkMeasurement m;
  m.directory = "/var/lib/kelvo";
  m.write_durations_nanoseconds = {5, 1, 9, 3};
  m.read_durations_nanoseconds = {0};
  m.observed_at = kelvo_support::Timestamp::from_unix(1'700'000'000, 250'000'000, 120);
  return m;
}

TEST(DiskProbe, MeasurementRecordIsSorted) {
  const std::string written = kelvo_support::json::write_value(measurement_json(measurement()));
  EXPECT_EQ(written, R"({"capacityCertified":false,"directory":"/var/lib/kelvo",)"
                     R"("durability":"fsync-per-sample","mediansComputedLocally":true,)"
                     R"("observedAt":"2023-11-14T22:13:20.25Z",)"
                     R"("pageCacheBypass":"posix-fadvise-dontneed-before-read",)"
                     R"("pageCacheEffectsExcluded":false,"readDurationsNanoseconds":[0],)"
                     R"("readMedianBytesPerSecond":null,"sampleBytes":8388608,"samples":4,)"
                     R"("schedulingAuthority":"advisory","selfReported":true,)"
                     R"("writeDurationsNanoseconds":[5,1,9,3],)"
                     R"("writeMedianBytesPerSecond":1677721600000000})");
  EXPECT_EQ(kelvo_support::json::write_sorted(measurement_json(measurement())), written);

  DiskBenchmarkMeasurement empty;
  const auto record = measurement_json(empty);
  EXPECT_EQ(record.at("samples").as_uint64(), 0u);
  EXPECT_TRUE(record.at("writeMedianBytesPerSecond").is_null());
}

TEST(DiskProbe, PhaseReportsDifferOnlyWhereThePhaseDoes) {
  const ReportIdentity identity{
      std::string(40, 'a'), "0.1.49",
      *kelvo_support::Uuid::parse("6f1c2f5e-3c2b-4d3a-9c57-6b7f0e1d2a3b"),
      *kelvo_support::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")};
  const auto m = measurement();
  auto write = phase_report(identity, m, DiskPhase::Write);
  auto read = phase_report(identity, m, DiskPhase::Read);
  EXPECT_NE(write.report_id, read.report_id);
  EXPECT_EQ(write.benchmark_id, "kelvo.disk-sequential-write/1");
  EXPECT_EQ(read.benchmark_id, "kelvo.disk-sequential-read/1");
  EXPECT_EQ(write.sample_durations_nanoseconds, m.write_durations_nanoseconds);
  EXPECT_EQ(read.sample_durations_nanoseconds, m.read_durations_nanoseconds);
  EXPECT_EQ(write.observed_at.to_rfc3339(), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(write.schema_version, "kelvo.contracts/1");
  read.report_id = write.report_id;
  read.benchmark_id = write.benchmark_id;
  read.sample_durations_nanoseconds = write.sample_durations_nanoseconds;
  EXPECT_EQ(read, write);
  for (const std::string_view digest :
       {kRunnerDigest, kRunnerImplementationDigest, kBenchmarkInputDigest}) {
    EXPECT_EQ(digest.size(), 71u);
    EXPECT_TRUE(digest.starts_with("sha256:"));
  }
}

}  // namespace
}  // namespace kelvo_agent::disk_probe
