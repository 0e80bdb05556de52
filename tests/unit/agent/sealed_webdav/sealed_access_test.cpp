#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "support/text.hpp"
#include "unit/agent/sealed_webdav/sealed_door_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = kelvo_agent::sealed_access;
using kelvo_support::Uuid;
using kelvo_test::catalog_entry_json;
using kelvo_test::catalog_json;
using kelvo_test::DoorState;

constexpr std::string_view kDefaultAccess =
    "{\"schemaVersion\":\"kelvo.sealed-webdav-access/1\",\"enabled\":false,\"grants\":[]}\n";

using kelvo_test::file_text;

Uuid pool() { return *Uuid::parse(kelvo_test::kDoorPool); }

TEST(SealedAccess, StartsSwitchedOffAndForgetsGrantsOfAnEarlierRun) {
  DoorState bed(kelvo_test::Files{
      {"sealed-webdav-access.json",
       R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":true,"grants":[)"
       R"({"tokenId":"12345678-1234-4234-8234-123456789012","read":true,"write":true},)"
       R"({"tokenId":"22345678-1234-4234-8234-123456789012","read":true,"write":false}]})"}});
  EXPECT_EQ(file_text(bed.dir.path() / "sealed-webdav-access.json"), kDefaultAccess);
  const auto view = bed.access().view(*bed.state);
  EXPECT_EQ(boost::json::serialize(view),
            R"({"connectionUrl":null,"enabled":false,"error":null,"grants":[]})");
  EXPECT_EQ(bed.access().generation.load(), 0U);
}

TEST(SealedAccess, UnreadableAccessFilesStayOnDiskAndRefuseEveryChange) {
  const std::string head = R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":false,)"
                           R"("grants":[]})";
  struct Case {
    std::string name, content;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"exactly the bound", head + std::string(131072 - head.size(), ' '), false},
      {"one byte over", head + std::string(131073 - head.size(), ' '), true},
      {"later tag",
       R"({"schemaVersion":"kelvo.sealed-webdav-access/2","enabled":false,"grants":[]})", true},
      {"unknown key",
       R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":false,"grants":[],"x":1})",
       true},
      {"repeated key",
       R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":false,"enabled":false,"grants":[]})",
       true},
      {"same token twice",
       R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":false,"grants":[)"
       R"({"tokenId":"12345678-1234-4234-8234-123456789012","read":true,"write":false},)"
       R"({"tokenId":"12345678-1234-4234-8234-123456789012","read":false,"write":true}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoorState bed(kelvo_test::Files{{"sealed-webdav-access.json", c.content}});
    const auto enabled = bed.access().set_enabled(true);
    if (c.unreadable) {
      EXPECT_EQ(file_text(bed.dir.path() / "sealed-webdav-access.json"), c.content);
      EXPECT_EQ(kelvo_test::code_of(enabled), "storage_access_unreadable");
      EXPECT_EQ(bed.access().view(*bed.state).at("error"), "storage_access_unreadable");
      const auto made = bed.token();
      EXPECT_EQ(
          kelvo_test::code_of(bed.access().set_grant(bed.state->apps(), made.id, true, false)),
          "storage_access_unreadable");
    } else {
      EXPECT_TRUE(enabled);
    }
  }
}

TEST(SealedAccess, CatalogueIsRefusedWholeWhenOneEntryBreaksItsRules) {
  auto id = [](std::size_t i) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zu", i);
    return std::string(text);
  };
  auto many = [&](std::size_t count) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < count; ++i) {
      entries.push_back(
          catalog_entry_json(kelvo_test::kDoorPool, id(i), "f" + std::to_string(i), i));
    }
    return catalog_json(entries);
  };
  struct Case {
    std::string name, content;
    std::size_t listed;  // entries of the door's pool, or npos for refused
  };
  const auto refused = std::string::npos;
  const std::vector<Case> cases = {
      {"2048 entries", many(2048), 2048},
      {"2049 entries", many(2049), refused},
      {"reserved name",
       catalog_json({catalog_entry_json(kelvo_test::kDoorPool, id(1), "aux.md", 1)}), refused},
      {"same name in two pools",
       catalog_json({catalog_entry_json(kelvo_test::kDoorPool, id(1), "a.txt", 1),
                     catalog_entry_json(kelvo_test::kOtherPool, id(2), "a.txt", 1)}),
       1},
      {"same name twice in a pool",
       catalog_json({catalog_entry_json(kelvo_test::kDoorPool, id(1), "a.txt", 1),
                     catalog_entry_json(kelvo_test::kDoorPool, id(2), "a.txt", 1)}),
       refused},
      {"same file id twice in a pool",
       catalog_json({catalog_entry_json(kelvo_test::kDoorPool, id(1), "a.txt", 1),
                     catalog_entry_json(kelvo_test::kDoorPool, id(1), "b.txt", 1)}),
       refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoorState bed(kelvo_test::Files{{"sealed-webdav-catalog.json", c.content}});
    const auto entries = bed.access().catalog_entries(pool());
    const auto found = bed.access().find_name(pool(), "a.txt");
    if (c.listed == refused) {
      EXPECT_FALSE(entries);
      EXPECT_EQ(entries.error(), "storage_catalog_unreadable");
      EXPECT_EQ(found.error(), "storage_catalog_unreadable");
    } else {
      ASSERT_TRUE(entries);
      EXPECT_EQ(entries->size(), c.listed);
    }
  }
}

// The catalogue is read through a link, as another program may place it; a FIFO there is
// refused at once rather than holding the daemon's start.
TEST(SealedAccess, CatalogueIsReadThroughALinkAndAFifoIsRefusedAtOnce) {
  const std::string catalogue = catalog_json({catalog_entry_json(
      kelvo_test::kDoorPool, "00000000-0000-4000-8000-000000000001", "a.txt", 1)});
  const auto linked = [](const std::filesystem::path& dir) {
    std::filesystem::create_symlink(dir / "placed-catalog.json",
                                    dir / "sealed-webdav-catalog.json");
  };
  DoorState through_link(kelvo_test::Files{{"placed-catalog.json", catalogue}}, true, linked);
  const auto listed = through_link.access().catalog_entries(pool());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1U);

  const auto fifo = [](const std::filesystem::path& dir) {
    ASSERT_EQ(::mkfifo((dir / "sealed-webdav-catalog.json").c_str(), 0600), 0);
  };
  DoorState at_fifo({}, true, fifo);
  const auto refused = at_fifo.access().catalog_entries(pool());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "storage_catalog_unreadable");
}

TEST(SealedAccess, NameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"report.pdf", true},
      {"", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {".", false},
      {"..", false},
      {"con.txt", false},
      {"Lpt3.log", false},
      {"COM10", true},
      {"console", true},
      {".hidden", true},
      {"CONOUT$", false},
      {"trailing ", false},
      {"trailing.", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"a:b", false},
      {"a|b", false},
      {"a\"b", false},
      {"été.txt", true},
      {"a%20b", true},
      {"\xff", false},
  };
  for (const auto& [name, accepted] : cases) {
    EXPECT_EQ(sa::safe_name(name), accepted) << kelvo_support::text::debug_quoted(name);
  }
}

TEST(SealedAccess, GrantsReplaceAndRevokeAndTheSwitchClearsThem) {
  DoorState bed;
  auto& access = bed.access();
  auto& apps = bed.state->apps();
  const auto first = bed.token();
  const auto second = bed.token();
  const auto unscoped = bed.token({"llm"});
  EXPECT_EQ(kelvo_test::code_of(access.set_grant(apps, unscoped.id, true, false)),
            "app_token_unknown");
  EXPECT_EQ(kelvo_test::code_of(access.set_grant(apps, Uuid::generate_v4(), true, false)),
            "app_token_unknown");
  ASSERT_TRUE(access.set_grant(apps, first.id, true, true));
  ASSERT_TRUE(access.set_grant(apps, second.id, true, true));
  ASSERT_TRUE(access.set_grant(apps, first.id, true, false));
  auto grants = access.view(*bed.state).at("grants").as_array();
  ASSERT_EQ(grants.size(), 2U);
  EXPECT_EQ(grants[1].at("tokenId"), boost::json::value(first.id.to_string()));
  EXPECT_EQ(grants[1].at("write"), false);
  ASSERT_TRUE(access.set_grant(apps, second.id, false, false));
  EXPECT_EQ(access.view(*bed.state).at("grants").as_array().size(), 1U);
  EXPECT_EQ(access.generation.load(), 4U);

  ASSERT_TRUE(access.set_enabled(true));
  ASSERT_TRUE(access.set_enabled(false));
  ASSERT_TRUE(access.set_enabled(true));
  EXPECT_TRUE(access.view(*bed.state).at("grants").as_array().empty());
  EXPECT_EQ(file_text(bed.dir.path() / "sealed-webdav-access.json"),
            R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":true,"grants":[]})"
            "\n");
  // A revoked token's grant stays stored but leaves the view.
  ASSERT_TRUE(access.set_grant(apps, first.id, true, false));
  ASSERT_TRUE(apps.revoke(first.id));
  EXPECT_TRUE(access.view(*bed.state).at("grants").as_array().empty());
}

TEST(SealedAccess, EachRequestIsPinnedToTheGenerationItBeganAt) {
  DoorState bed;
  auto& access = bed.access();
  const auto reader = bed.granted(true, false);
  const auto writer = bed.granted(false, true);
  const auto at = access.generation.load();
  EXPECT_TRUE(access.allowed_at(*bed.state, reader.id, false, at));
  EXPECT_FALSE(access.allowed_at(*bed.state, reader.id, true, at));
  EXPECT_TRUE(access.allowed_at(*bed.state, writer.id, true, at));
  // A write grant alone does not allow reading.
  EXPECT_FALSE(access.allowed_at(*bed.state, writer.id, false, at));
  // A change that concerns another token still ends the older request.
  const auto other = bed.token();
  ASSERT_TRUE(access.set_grant(bed.state->apps(), other.id, true, false));
  EXPECT_FALSE(access.allowed_at(*bed.state, reader.id, false, at));
  EXPECT_TRUE(access.allowed_at(*bed.state, reader.id, false, access.generation.load()));
  ASSERT_TRUE(bed.state->apps().revoke(reader.id));
  EXPECT_FALSE(access.allowed_at(*bed.state, reader.id, false, access.generation.load()));
}

TEST(SealedAccess, QueueHoldsTwoAndHandsTheThirdBackUntouched) {
  DoorState bed;
  std::vector<sa::ReplyReceiver> receivers;
  auto request = [&](std::uint64_t generation) {
    auto [sender, receiver] = sa::make_reply_channel();
    receivers.push_back(std::move(receiver));
    return sa::SealedRequest{sa::GetOperation{Uuid::generate_v4()}, pool(), Uuid::generate_v4(),
                             generation, std::move(sender)};
  };
  EXPECT_FALSE(bed.state->submit_sealed_webdav(request(1)));
  EXPECT_FALSE(bed.state->submit_sealed_webdav(request(2)));
  auto handed_back = bed.state->submit_sealed_webdav(request(3));
  ASSERT_TRUE(handed_back);
  EXPECT_EQ(handed_back->generation, 3U);
  EXPECT_TRUE(bed.state->wake().take_permit());
  EXPECT_EQ(bed.access().take_request()->generation, 1U);
}

TEST(SealedAccess, FindNameMatchesBytesExactlyAndAStoredEntryIsListedAndWritten) {
  DoorState bed(kelvo_test::Files{
      {"sealed-webdav-catalog.json",
       catalog_json({catalog_entry_json(
           kelvo_test::kDoorPool, "00000000-0000-4000-8000-000000000001", "report.pdf", 3)})}});
  auto& access = bed.access();
  EXPECT_FALSE(*access.find_name(pool(), "Report.pdf"));
  EXPECT_TRUE(*access.find_name(pool(), "report.pdf"));
  const sa::CatalogEntry stored{pool(), Uuid::generate_v4(), "new.txt", 5};
  access.record_stored(stored);
  ASSERT_TRUE(*access.find_name(pool(), "new.txt"));
  EXPECT_EQ(**access.find_name(pool(), "new.txt"), stored);
  // The next start lists it too.
  DoorState again(kelvo_test::Files{
      {"sealed-webdav-catalog.json", file_text(bed.dir.path() / "sealed-webdav-catalog.json")}});
  EXPECT_EQ(again.access().catalog_entries(pool())->size(), 2U);
}

}  // namespace
