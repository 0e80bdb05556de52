#include "agent/enrollment/enrollment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace en = kelvo_agent::enrollment;
using kelvo_agent::membership::Citizenship;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MembershipWriter, CreatesOnceKeepsTheSameCitizenshipAndRefusesAnother) {
  kelvo_test::TempDir dir;
  auto first =
      en::membership_after_enrolment(Citizenship::Worker, "https://hub.example", std::nullopt);
  first.joined_at = "2026-12-14T10:00:00Z";
  ASSERT_TRUE(en::write_membership_record(dir.path(), first));
  const fs::path file = dir.path() / "membership.json";
  const std::string written = file_text(file);
  EXPECT_EQ(written,
            "{\n  \"schemaVersion\": \"kelvo.membership/1\",\n  \"citizenship\": \"worker\",\n"
            "  \"hubOrigin\": \"https://hub.example\",\n  \"joinedAt\": \"2026-12-14T10:00:00Z\",\n"
            "  \"label\": null\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  auto same =
      en::membership_after_enrolment(Citizenship::Worker, "https://other.example", std::nullopt);
  EXPECT_TRUE(en::write_membership_record(dir.path(), same));
  EXPECT_EQ(file_text(file), written) << "an existing record stays as it is";

  auto other =
      en::membership_after_enrolment(Citizenship::Guest, "https://hub.example", std::nullopt);
  EXPECT_EQ(en::write_membership_record(dir.path(), other).error(),
            "this state root is a worker membership; it cannot become guest");
  EXPECT_EQ(file_text(file), written);

  EXPECT_TRUE(en::write_membership_record(dir.path() / "missing", first)
                  .error()
                  .starts_with("membership record "));
}

}  // namespace
