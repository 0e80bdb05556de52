#include "agent/attestation/serving_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/base64.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sk = kelvo_agent::serving_key;
using kelvo_support::Timestamp;
using kelvo_test::TempDir;

const auto kAt = [] { return Timestamp::from_unix(1765712096); };

std::string file_text(std::string_view seed, std::string_view counter = "5") {
  return R"({"schemaVersion":"kelvo.serving-key/1","seedBase64":")" + std::string(seed) +
         R"(","counter":)" + std::string(counter) + R"(,"mintedAt":"2026-01-01T00:00:00Z"})";
}

struct KeyDir {
  KeyDir() { ::chmod(dir.path().c_str(), 0700); }
  fs::path file() const { return dir.path() / "serving-key.json"; }
  TempDir dir;
};

TEST(ServingKey, MintsOnceThenReturnsTheSameKey) {
  KeyDir dir;
  auto first = sk::load_or_mint(dir.dir.path(), kAt);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->counter, 1765712096u);
  EXPECT_EQ(first->minted_at, "2025-12-14T11:34:56Z");
  struct stat info {};
  ASSERT_EQ(::stat(dir.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(dir.file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("{\n  \"schemaVersion\": \"kelvo.serving-key/1\",\n"));
  EXPECT_TRUE(text.str().ends_with("\n}"));

  auto second = sk::load_or_mint(dir.dir.path(), [] { return Timestamp::from_unix(9); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key_pair.public_key_base64(), first->key_pair.public_key_base64());
  EXPECT_EQ(second->counter, first->counter);
  EXPECT_EQ(first->key_pair.public_key_base64().size(), 44u);

  KeyDir early;
  auto at_epoch = sk::load_or_mint(early.dir.path(), [] { return Timestamp::from_unix(0); });
  ASSERT_TRUE(at_epoch);
  EXPECT_EQ(at_epoch->counter, 1u);
}

TEST(ServingKey, RefusesFilesItCannotTrust) {
  const std::string seed32 =
      kelvo_support::base64::encode_standard(std::vector<std::uint8_t>(32, 3));
  const std::string good = file_text(seed32);
  struct Case {
    std::string name;
    std::function<void(const KeyDir&)> make;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"mode 0640", [&](const KeyDir& d) { d.dir.write("serving-key.json", good, 0640); },
       "the serving key file must be private (0600)"},
      {"symbolic link",
       [&](const KeyDir& d) {
         d.dir.write("real.json", good);
         fs::create_symlink("real.json", d.file());
       },
       "the serving key must be a bounded regular file"},
      {"second link",
       [&](const KeyDir& d) {
         d.dir.write("serving-key.json", good);
         fs::create_hard_link(d.file(), d.dir.path() / "copy");
       },
       "the serving key must be a bounded regular file"},
      {"foreign owner",
       [&](const KeyDir& d) {
         d.dir.write("serving-key.json", good);
         KELVO_NEED(::chown(d.file().c_str(), 65534, 65534) == 0, "changing owners needs root");
       },
       "the serving key file must be private (0600)"},
      {"empty", [](const KeyDir& d) { d.dir.write("serving-key.json", ""); },
       "the serving key must be a bounded regular file"},
      {"4097 bytes",
       [&](const KeyDir& d) {
         d.dir.write("serving-key.json", good + std::string(4097 - good.size(), ' '));
       },
       "the serving key must be a bounded regular file"},
      {"4096 bytes",
       [&](const KeyDir& d) {
         d.dir.write("serving-key.json", good + std::string(4096 - good.size(), ' '));
       },
       ""},
      {"seed of 24 bytes",
       [](const KeyDir& d) {
         d.dir.write(
             "serving-key.json",
             file_text(kelvo_support::base64::encode_standard(std::vector<std::uint8_t>(24, 3))));
       },
       "the serving key seed is not 32 bytes"},
      {"seed with spaces and a newline",
       [&](const KeyDir& d) { d.dir.write("serving-key.json", file_text(" " + seed32 + "\\n")); },
       ""},
      {"counter as text",
       [&](const KeyDir& d) { d.dir.write("serving-key.json", file_text(seed32, "\"5\"")); }, "*"},
      {"fifth member",
       [&](const KeyDir& d) {
         d.dir.write("serving-key.json", good.substr(0, good.size() - 1) + R"(,"x":1})");
       },
       "*"},
      {"other tag",
       [&](const KeyDir& d) {
         std::string text = good;
         text.replace(text.find("key/1"), 5, "key/2");
         d.dir.write("serving-key.json", text);
       },
       "unsupported serving key version"},
  };
  for (const auto& c : cases) {
    KeyDir dir;
    c.make(dir);
    auto loaded = sk::load_or_mint(dir.dir.path(), kAt);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
      EXPECT_EQ(loaded->counter, 5u) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(loaded.error().text, c.error) << c.name;
      }
    }
  }
}

}  // namespace
