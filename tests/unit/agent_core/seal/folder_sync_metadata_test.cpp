#include "agent_core/seal/folder_sync_metadata.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/json_record.hpp"

namespace {

namespace fsm = kelvo_agent_core::folder_sync_metadata;
namespace json = kelvo_support::json;
using kelvo_support::Uuid;

const Uuid kA = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");

fsm::Revision file_revision(std::string path) {
  fsm::Revision revision;
  revision.path = std::move(path);
  revision.clock = {{kA, 1}};
  revision.sealed_object_sha256 = std::string(64, 'e');
  return revision;
}

fsm::Inventory inventory_of(std::vector<fsm::Revision> revisions) {
  fsm::Inventory inventory;
  inventory.policy.chosen_device_ids = {kA, kB};
  inventory.policy.ignore_rules = {"build/**", "!keep"};
  inventory.revisions = std::move(revisions);
  return inventory;
}

fsm::Binding binding_for(const fsm::Inventory& inventory) {
  return {Uuid::generate_v4(), Uuid::generate_v4(), kA, "docs_1-x",
          fsm::policy_digest(inventory.policy).value()};
}

TEST(FolderSyncMetadata, PathsAndIgnoreRules) {
  const std::string long_ok = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                              std::string(255, 'c') + "/" + std::string(254, 'd') + "/e";
  ASSERT_EQ(long_ok.size(), 1024u);
  for (const auto& good : {std::string("com0"), std::string("conx"), std::string("console.txt"),
                           std::string(".hidden"), std::string("a/b/c.txt"), long_ok}) {
    EXPECT_TRUE(fsm::valid_path(good)) << good;
  }
  for (const auto& bad :
       {std::string("Con.txt"), std::string("NUL"), std::string("aux.tar.gz"), std::string("COM1"),
        std::string("x/lpt9.log"), std::string("."), std::string("a/.."), std::string("a./b"),
        std::string("a /b"), std::string("a:b"), std::string("a\\b"), std::string("caf\xc3\xa9"),
        std::string("/a"), std::string("a/"), std::string("a//b"), std::string(""),
        long_ok + "e", std::string(256, 'a'), std::string("a\x01")}) {
    EXPECT_FALSE(fsm::valid_path(bad)) << bad;
  }
  for (const auto* good : {"docs", "!docs", "docs/**", "!docs/**", "a/b.txt"}) {
    EXPECT_TRUE(fsm::valid_ignore_rule(good)) << good;
  }
  for (const auto& bad : {std::string("/**"), std::string("!/**"), std::string("#x"),
                          std::string("a*"), std::string("a?/**"), std::string("a[b]"),
                          std::string("{a}"), std::string("a//b"), std::string("a/"),
                          std::string(1025, 'a')}) {
    EXPECT_FALSE(fsm::valid_ignore_rule(bad)) << bad;
  }
}

TEST(FolderSyncMetadata, PolicyDigestIgnoresDeviceOrderAndSpellingButNotRules) {
  fsm::Policy policy{{kA, kB}, {"build/**"}};
  const auto digest = fsm::policy_digest(policy).value();
  auto spelled = json::read<fsm::Policy>(
      R"({"chosenDeviceIds":["BBBBBBBB000040008000000000000002","{aaaaaaaa-0000-4000-8000-000000000001}"],"ignoreRules":["build/**"]})");
  ASSERT_TRUE(spelled);
  EXPECT_EQ(fsm::policy_digest(*spelled).value(), digest);
  EXPECT_NE(fsm::policy_digest({{kA, kB}, {"build"}}).value(), digest);
  EXPECT_NE(fsm::policy_digest({{kA, kB}, {"build/**", "x"}}).value(),
            fsm::policy_digest({{kA, kB}, {"x", "build/**"}}).value());

  std::vector<Uuid> sixteen;
  for (std::uint8_t i = 1; i <= 17; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = i;
    sixteen.emplace_back(bytes);
  }
  std::vector<Uuid> seventeen = sixteen;
  sixteen.pop_back();
  std::vector<std::string> rules(64, "x");
  const std::vector<fsm::Policy> refused = {
      {{kA}, {}}, {seventeen, {}}, {{kA, kA}, {}}, {{kA, Uuid{}}, {}},
      {{kA, kB}, std::vector<std::string>(65, "x")}, {{kA, kB}, {"bad//rule"}}};
  for (const auto& policy_case : refused) {
    auto refusal = fsm::policy_digest(policy_case);
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error(), kelvo_agent_core::seal::kInvalidFolderMetadata);
  }
  EXPECT_TRUE(fsm::policy_digest({sixteen, rules}));
}

TEST(FolderSyncMetadata, InventoryRules) {
  auto tombstone = file_revision("gone");
  tombstone.kind = fsm::RevisionKind::Tombstone;
  tombstone.sealed_object_sha256.reset();
  auto tombstone_with_digest = tombstone;
  tombstone_with_digest.sealed_object_sha256 = std::string(64, 'a');
  auto file_without = file_revision("f");
  file_without.sealed_object_sha256.reset();
  auto upper = file_revision("f");
  upper.sealed_object_sha256 = std::string(64, 'A');
  auto foreign_clock = file_revision("f");
  foreign_clock.clock = {{Uuid::generate_v4(), 1}};
  auto zero = file_revision("f");
  zero.clock = {{kA, 0}};
  auto too_high = file_revision("f");
  too_high.clock = {{kA, fsm::kMaxCounter + 1}};
  auto highest = file_revision("f");
  highest.clock = {{kA, fsm::kMaxCounter}};
  struct Case {
    const char* what;
    std::vector<fsm::Revision> revisions;
    bool valid;
  };
  std::vector<fsm::Revision> too_many;
  for (int i = 0; i < 1025; ++i) too_many.push_back(file_revision("f" + std::to_string(i)));
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"tombstone", {tombstone}, true},
      {"highest counter", {highest}, true},
      {"docs and docsx/a", {file_revision("docs"), file_revision("docsx/a")}, true},
      {"folded duplicate", {file_revision("Docs/a.txt"), file_revision("docs/A.TXT")}, false},
      {"ancestor", {file_revision("docs/a"), file_revision("Docs")}, false},
      {"tombstone with digest", {tombstone_with_digest}, false},
      {"file without digest", {file_without}, false},
      {"uppercase digest", {upper}, false},
      {"foreign clock", {foreign_clock}, false},
      {"zero counter", {zero}, false},
      {"counter 2^53", {too_high}, false},
      {"1025 revisions", too_many, false},
  };
  for (const auto& c : cases) {
    const auto inventory = inventory_of(c.revisions);
    EXPECT_EQ(fsm::validate_inventory(inventory, binding_for(inventory)).has_value(), c.valid)
        << c.what;
  }
  auto inventory = inventory_of({});
  auto binding = binding_for(inventory);
  binding.device_id = Uuid::generate_v4();
  EXPECT_FALSE(fsm::validate_inventory(inventory, binding)) << "device not chosen";
  binding = binding_for(inventory);
  for (const auto& folder : {std::string(129, 'f'), std::string("a.b"), std::string("a b")}) {
    binding.folder_id = folder;
    EXPECT_FALSE(fsm::validate_inventory(inventory, binding)) << folder;
  }
}

TEST(FolderSyncMetadata, RecordReadersRequireNullableKeysAndRefuseStrangers) {
  const std::string a = kA.to_string();
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"path":"p","clock":{")" + a + R"(":1},"kind":"tombstone","sealedObjectSha256":null})",
       true},
      {R"(["p",{")" + a + R"(":1},"tombstone",null])", true},
      {R"({"path":"p","clock":{")" + a + R"(":1},"kind":"tombstone"})", false},
      {R"({"path":"p","clock":{")" + a + R"(":1},"kind":"deleted","sealedObjectSha256":null})",
       false},
      {R"({"path":"p","clock":{")" + a + R"(":1,")" + kA.to_string() +
           R"(":2},"kind":"tombstone","sealedObjectSha256":null})",
       false},
      {R"({"path":"p","clock":{"AAAAAAAA000040008000000000000001":1,")" + a +
           R"(":2},"kind":"tombstone","sealedObjectSha256":null})",
       false},
      {R"({"path":"p","clock":{},"kind":"tombstone","sealedObjectSha256":null,"x":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::read<fsm::Revision>(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_FALSE(fsm::inventory_from_bytes(""));
  EXPECT_FALSE(fsm::inventory_from_bytes(std::string(fsm::kMaxInventoryInput + 1, ' ')));
  const std::string empty_inventory = R"({"policy":[[")" + a + R"("],[]],"revisions":[]})";
  EXPECT_TRUE(fsm::inventory_from_bytes(empty_inventory + "\n "));
  EXPECT_FALSE(fsm::inventory_from_bytes(empty_inventory + "x"));
}

TEST(FolderSyncMetadata, SnapshotsSealUnderTheirWholeBinding) {
  const auto key = fsm::SealKey::generate().value();
  const auto inventory = inventory_of({file_revision("a/b.txt")});
  const auto binding = binding_for(inventory);
  const auto first = fsm::Snapshot::make(1, std::nullopt, inventory);
  const auto sealed = fsm::seal_snapshot(key, binding, first).value();
  const auto again = fsm::seal_snapshot(key, binding, first).value();
  EXPECT_NE(sealed, again);
  EXPECT_EQ(json::write(fsm::open_snapshot(key, binding, sealed).value()), json::write(first));
  EXPECT_EQ(json::write(fsm::open_snapshot(key, binding, again).value()), json::write(first));
  EXPECT_EQ(sealed.find("a/b.txt"), std::string::npos);

  const kelvo_agent_core::seal::SealError decrypt{kelvo_agent_core::seal::SealErrorKind::Decrypt,
                                                  {}};
  auto other_folder = binding;
  other_folder.folder_id = "other";
  auto other_device = binding;
  other_device.device_id = kB;
  auto other_policy = binding;
  other_policy.policy_sha256 = std::string(64, '0');
  for (const auto& wrong : {other_folder, other_device, other_policy}) {
    EXPECT_EQ(fsm::open_snapshot(key, wrong, sealed).error(), decrypt);
  }
  EXPECT_EQ(fsm::open_snapshot(fsm::SealKey::generate().value(), binding, sealed).error(), decrypt);

  auto envelope = json::read<fsm::Envelope>(sealed).value();
  auto cipher = kelvo_support::base64::decode_standard(envelope.ciphertext_base64).value();
  cipher[3] ^= 1;
  auto altered = envelope;
  altered.ciphertext_base64 = kelvo_support::base64::encode_standard(cipher);
  EXPECT_EQ(fsm::open_snapshot(key, binding, json::write(altered)).error(), decrypt);
  auto short_nonce = envelope;
  short_nonce.nonce_base64 = "AAAAAAAAAAAAAA==";  // 16 characters, 10 bytes
  auto short_cipher = envelope;
  short_cipher.ciphertext_base64 = kelvo_support::base64::encode_standard(
      std::vector<std::uint8_t>(16, 1));
  std::string extra_key = sealed;
  extra_key.insert(extra_key.size() - 1, R"(,"x":1)");
  for (const auto& bad : {json::write(short_nonce), json::write(short_cipher), extra_key,
                          std::string()}) {
    EXPECT_EQ(fsm::open_snapshot(key, binding, bad).error(),
              kelvo_agent_core::seal::kInvalidFolderMetadata);
  }

  auto wrong_previous = fsm::Snapshot::make(1, std::string(64, 'a'), inventory);
  auto missing_previous = fsm::Snapshot::make(2, std::nullopt, inventory);
  auto past_counter = fsm::Snapshot::make(fsm::kMaxCounter + 1, std::string(64, 'a'), inventory);
  for (const auto& snapshot : {wrong_previous, missing_previous, past_counter}) {
    EXPECT_FALSE(fsm::seal_snapshot(key, binding, snapshot));
  }
  EXPECT_FALSE(json::read<fsm::Snapshot>(
      R"({"schemaVersion":"kelvo.folder-sync-metadata/1","sequence":1,"inventory":{"policy":{"chosenDeviceIds":[],"ignoreRules":[]},"revisions":[]}})"))
      << "the previous digest's key must be present";
}

}  // namespace
