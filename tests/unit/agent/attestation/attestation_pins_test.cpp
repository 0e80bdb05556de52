#include "agent/attestation/attestation_pins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent_core/attestation/attestation.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pins_ns = kelvo_agent::attestation_pins;
namespace attestation = kelvo_agent_core::attestation;
namespace base64 = kelvo_support::base64;
using attestation::SoftwareAttestationKey;
using kelvo_support::Uuid;
using kelvo_test::TempDir;

constexpr std::string_view kRunner = "sha256:runner";
constexpr std::string_view kNow = "2026-12-14T12:00:00Z";
const Uuid kPinnedNode = *Uuid::parse("66666666-6666-4666-8666-666666666666");

SoftwareAttestationKey fresh_key() { return std::move(SoftwareAttestationKey::generate()->key); }

std::string sign(const SoftwareAttestationKey& key, const std::string& text) {
  return base64::encode_url(*key.sign(kelvo_support::crypto::bytes_of(text)));
}

std::string serving_key_text(std::size_t size = 32) {
  return base64::encode_standard(std::vector<std::uint8_t>(size, 7));
}

boost::json::object binding(const SoftwareAttestationKey& key, const std::string& serving,
                            std::uint64_t counter = 1700000000) {
  return {{"schemaVersion", "kelvo.serving-key-binding/1"},
          {"servingPublicKeyBase64", serving},
          {"counter", counter},
          {"signature",
           sign(key, attestation::serving_key_binding_signed_bytes(kPinnedNode, serving, counter))}};
}

boost::json::object rotation(const SoftwareAttestationKey& signer, const std::string& old_digest,
                             const std::string& new_digest) {
  return {{"schemaVersion", "kelvo.attestation-rotation/1"},
          {"oldKeyDigest", old_digest},
          {"newKeyDigest", new_digest},
          {"signature", sign(signer, attestation::attestation_rotation_signed_bytes(
                                         kPinnedNode, old_digest, new_digest))}};
}

std::string digest_of(const SoftwareAttestationKey& key) {
  return attestation::key_digest(key.public_key_spki());
}

// A live node certifying the runner, serving under `key`.
boost::json::object node(const SoftwareAttestationKey& key) {
  return {
      {"id", kPinnedNode.to_string()},
      {"live", true},
      {"agentVersion", "0.1.49"},
      {"capabilities", {{"certifiedRunnerDigests", boost::json::array{"sha256:other", kRunner}}}},
      {"servingKey", binding(key, serving_key_text())},
      {"attestationPublicKeySpki", base64::encode_standard(key.public_key_spki())}};
}

pins_ns::RecipientSelection select_one(const boost::json::object& entry, pins_ns::Pins& pins) {
  const std::vector<boost::json::value> nodes{entry};
  return pins_ns::select_recipients(nodes, pins, kRunner, kNow);
}

TEST(SelectRecipients, EachTestOfANodeInTurn) {
  const auto key = fresh_key();
  const auto other = fresh_key();
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> change;
    std::optional<std::string> dropped;  // none: accepted
    bool counted = true;                 // false: skipped silently
  };
  const std::vector<Case> cases = {
      {"as published", [](auto&) {}, std::nullopt},
      {"id not a UUID", [](auto& n) { n["id"] = "node-6"; }, std::nullopt, false},
      {"id in simple form", [](auto& n) { n["id"] = "66666666666646668666666666666666"; },
       std::nullopt},
      {"live as text", [](auto& n) { n["live"] = "true"; }, std::nullopt, false},
      {"live as number", [](auto& n) { n["live"] = 1; }, std::nullopt, false},
      {"not live", [](auto& n) { n["live"] = false; }, std::nullopt, false},
      {"another runner",
       [](auto& n) {
         n["capabilities"] = {{"certifiedRunnerDigests", {"sha256:other"}}};
       },
       std::nullopt, false},
      {"version 0.1.40", [](auto& n) { n["agentVersion"] = "0.1.40"; },
       "serving_predates_sealed_v2"},
      {"version 0.1", [](auto& n) { n["agentVersion"] = "0.1"; }, "serving_predates_sealed_v2"},
      {"development with suffix", [](auto& n) { n["agentVersion"] = "0.0.0-development+1"; },
       "serving_predates_sealed_v2"},
      {"version missing", [](auto& n) { n.erase("agentVersion"); }, "serving_predates_sealed_v2"},
      {"version 0.1.41", [](auto& n) { n["agentVersion"] = "0.1.41"; }, std::nullopt},
      {"version 0.2.0", [](auto& n) { n["agentVersion"] = "0.2.0"; }, std::nullopt},
      {"version 1.0.0", [](auto& n) { n["agentVersion"] = "1.0.0"; }, std::nullopt},
      {"development build", [](auto& n) { n["agentVersion"] = "0.0.0-development"; }, std::nullopt},
      {"binding with a fifth member", [](auto& n) { n["servingKey"].as_object()["x"] = 1; },
       "no_serving_key_binding"},
      {"no binding", [](auto& n) { n.erase("servingKey"); }, "no_serving_key_binding"},
      {"no attestation key", [](auto& n) { n.erase("attestationPublicKeySpki"); },
       "no_serving_key_binding"},
      {"attestation key not base64", [](auto& n) { n["attestationPublicKeySpki"] = "not*base64"; },
       "attestation_key_unreadable"},
      {"serving key of 31 bytes",
       [&](auto& n) { n["servingKey"] = binding(key, serving_key_text(31)); },
       "serving_key_binding_invalid"},
      {"serving key of 33 bytes",
       [&](auto& n) { n["servingKey"] = binding(key, serving_key_text(33)); },
       "serving_key_binding_invalid"},
      {"counter 0", [&](auto& n) { n["servingKey"] = binding(key, serving_key_text(), 0); },
       "serving_key_binding_invalid"},
      {"signed by another key",
       [&](auto& n) { n["servingKey"] = binding(other, serving_key_text()); },
       "serving_key_binding_invalid"},
      {"signature in the standard alphabet",
       [](auto& n) { n["servingKey"].as_object()["signature"] = "ab+/"; },
       "serving_key_binding_invalid"},
      {"counter changed after signing",
       [](auto& n) { n["servingKey"].as_object()["counter"] = 1700000001; },
       "serving_key_binding_invalid"},
  };
  for (const auto& c : cases) {
    auto entry = node(key);
    c.change(entry);
    pins_ns::Pins pins;
    const auto selection = select_one(entry, pins);
    EXPECT_EQ(selection.considered, c.counted ? 1u : 0u) << c.name;
    if (!c.counted) {
      EXPECT_TRUE(selection.accepted.empty() && selection.dropped.empty()) << c.name;
    } else if (c.dropped) {
      ASSERT_EQ(selection.dropped.size(), 1u) << c.name;
      EXPECT_EQ(selection.dropped[0].reason, *c.dropped) << c.name;
      EXPECT_TRUE(selection.accepted.empty()) << c.name;
      EXPECT_TRUE(pins.pins.empty()) << c.name;
    } else {
      ASSERT_EQ(selection.accepted.size(), 1u) << c.name;
      EXPECT_EQ(selection.accepted[0], (pins_ns::Recipient{serving_key_text(), kPinnedNode})) << c.name;
      EXPECT_TRUE(selection.pins_changed) << c.name;
    }
  }
}

TEST(SelectRecipients, PinsFollowOneSignedRotationOnly) {
  const auto first = fresh_key();
  const auto middle = fresh_key();
  const auto last = fresh_key();
  pins_ns::Pins pins;
  ASSERT_EQ(select_one(node(first), pins).accepted.size(), 1u);
  const pins_ns::PinnedKey first_pin{
      digest_of(first), base64::encode_standard(first.public_key_spki()), std::string(kNow)};
  EXPECT_EQ(pins.pins.at(kPinnedNode), first_pin);

  auto again = select_one(node(first), pins);
  EXPECT_EQ(again.accepted.size(), 1u);
  EXPECT_FALSE(again.pins_changed);

  struct Case {
    std::string name;
    boost::json::array rotations;
  };
  const std::vector<Case> refused = {
      {"no rotation", {}},
      {"signed by the new key", {rotation(last, digest_of(first), digest_of(last))}},
      {"chained through another key",
       {rotation(first, digest_of(first), digest_of(middle)),
        rotation(middle, digest_of(middle), digest_of(last))}},
      {"to another key", {rotation(first, digest_of(first), digest_of(middle))}},
      {"one unreadable element hides the good one",
       {rotation(first, digest_of(first), digest_of(last)), boost::json::object{{"x", 1}}}},
  };
  for (const auto& c : refused) {
    auto entry = node(last);
    entry["attestationRotations"] = c.rotations;
    const auto selection = select_one(entry, pins);
    ASSERT_EQ(selection.dropped.size(), 1u) << c.name;
    EXPECT_EQ(selection.dropped[0].reason, "recipient_attestation_changed") << c.name;
    EXPECT_FALSE(selection.pins_changed) << c.name;
    EXPECT_EQ(pins.pins.at(kPinnedNode), first_pin) << c.name;
  }

  auto entry = node(last);
  entry["attestationRotations"] = {rotation(middle, digest_of(middle), digest_of(last)),
                                   rotation(first, digest_of(first), digest_of(last))};
  const auto moved = select_one(entry, pins);
  ASSERT_EQ(moved.accepted.size(), 1u);
  EXPECT_TRUE(moved.pins_changed);
  EXPECT_EQ(pins.pins.at(kPinnedNode).key_digest, digest_of(last));
}

TEST(SelectRecipients, KeepsThePoolViewsOrder) {
  const auto key = fresh_key();
  std::vector<boost::json::value> nodes;
  for (const char* id : {"66666666-6666-4666-8666-666666666666", "not-a-node"}) {
    auto entry = node(key);
    entry["id"] = id;
    nodes.emplace_back(entry);
  }
  auto old = node(key);
  old["agentVersion"] = "0.1.2";
  nodes.insert(nodes.begin(), boost::json::value(old));
  nodes.emplace_back(node(key));
  pins_ns::Pins pins;
  const auto selection = pins_ns::select_recipients(nodes, pins, kRunner, kNow);
  EXPECT_EQ(selection.considered, 3u);
  EXPECT_EQ(selection.dropped.size(), 1u);
  EXPECT_EQ(selection.accepted.size(), 2u);
}

TEST(VersionTriple, LeadingDigitsOfTheFirstThreePieces) {
  using Triple = std::array<std::uint64_t, 3>;
  const std::vector<std::pair<std::string, std::optional<Triple>>> cases = {
      {"0.1.41", Triple{0, 1, 41}},
      {"1.2.3-rc.4", Triple{1, 2, 3}},
      {"1.2.3.4", Triple{1, 2, 3}},
      {"0.1", std::nullopt},
      {"release-0.1.41", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.18446744073709551616", std::nullopt},
      {"1.2.18446744073709551615", Triple{1, 2, 18446744073709551615ULL}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(pins_ns::version_triple(text), expected) << text;
  }
}

struct PinsDir {
  PinsDir() { ::chmod(dir.path().c_str(), 0700); }
  fs::path file() const { return dir.path() / "attestation-pins.json"; }
  TempDir dir;
};

TEST(PinsFile, ReadingRules) {
  const std::string pin = R"({"keyDigest":"d","publicKeySpki":"s","pinnedAt":"t"})";
  const std::string node_a = "66666666-6666-4666-8666-666666666666";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::size_t> pins;  // none: refused
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"tag only", R"({"schemaVersion":"kelvo.attestation-pins/1"})", 0},
      {"one pin",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a + "\":" + pin + "}}", 1},
      {"repeated node keeps the later pin",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a + "\":" + pin + ",\"" +
           node_a + R"(":{"keyDigest":"later","publicKeySpki":"s","pinnedAt":"t"}}})",
       1},
      {"pin with a fourth key",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a +
           R"(":{"keyDigest":"d","publicKeySpki":"s","pinnedAt":"t","x":1}}})",
       std::nullopt},
      {"key not a node id",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{"node":)" + pin + "}}", std::nullopt},
      {"unknown top-level key", R"({"schemaVersion":"kelvo.attestation-pins/1","x":{}})",
       std::nullopt},
      {"other tag", R"({"schemaVersion":"kelvo.attestation-pins/2"})", std::nullopt,
       "unsupported attestation pins version"},
      {"array of the tag alone", R"(["kelvo.attestation-pins/1"])", 0},
      {"array of the tag and the pins",
       R"(["kelvo.attestation-pins/1",{")" + node_a + "\":" + pin + "}]", 1},
      {"pin as an array of its three values",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a + R"(":["d","s","t"]}})",
       1},
      {"empty array", "[]", std::nullopt},
      {"array of three values", R"(["kelvo.attestation-pins/1",{},{}])", std::nullopt},
      {"array with another tag", R"(["kelvo.attestation-pins/2"])", std::nullopt,
       "unsupported attestation pins version"},
      {"pin array of two values",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a + R"(":["d","s"]}})",
       std::nullopt},
      {"pin array of four values",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a +
           R"(":["d","s","t","u"]}})",
       std::nullopt},
      {"pin array with a number",
       R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a + R"(":["d","s",1]}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    PinsDir dir;
    dir.dir.write("attestation-pins.json", c.text);
    auto loaded = pins_ns::load(dir.dir.path());
    if (c.pins) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
      EXPECT_EQ(loaded->pins.size(), *c.pins) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(loaded.error().text, c.error) << c.name;
      }
    }
  }
  PinsDir dir;
  dir.dir.write("attestation-pins.json",
                R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{")" + node_a + "\":" + pin +
                    ",\"" + node_a +
                    R"(":{"keyDigest":"later","publicKeySpki":"s","pinnedAt":"t"}}})");
  EXPECT_EQ(pins_ns::load(dir.dir.path())->pins.begin()->second.key_digest, "later");

  PinsDir arrays;
  arrays.dir.write("attestation-pins.json",
                   R"(["kelvo.attestation-pins/1",{")" + node_a + R"(":["d","s","t"]}])");
  EXPECT_EQ(pins_ns::load(arrays.dir.path())->pins.at(kPinnedNode),
            (pins_ns::PinnedKey{"d", "s", "t"}));
}

TEST(PinsFile, GuardedAndBounded) {
  const std::string good = R"({"schemaVersion":"kelvo.attestation-pins/1"})";
  struct Case {
    std::string name;
    std::function<void(const PinsDir&)> make;
    std::string error;
  };
  std::vector<Case> cases = {
      {"symbolic link",
       [&](const PinsDir& d) {
         d.dir.write("real.json", good);
         fs::create_symlink("real.json", d.file());
       },
       "the attestation pins must be a bounded regular file"},
      {"directory", [](const PinsDir& d) { fs::create_directory(d.file()); },
       "the attestation pins must be a bounded regular file"},
      {"second link",
       [&](const PinsDir& d) {
         d.dir.write("attestation-pins.json", good);
         fs::create_hard_link(d.file(), d.dir.path() / "other");
       },
       "the attestation pins must be a bounded regular file"},
      {"over 1 MiB",
       [&](const PinsDir& d) {
         d.dir.write("attestation-pins.json", good + std::string(1048577 - good.size(), ' '));
       },
       "the attestation pins must be a bounded regular file"},
      {"mode 0640", [&](const PinsDir& d) { d.dir.write("attestation-pins.json", good, 0640); },
       "the attestation pins file must be private (0600)"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"foreign owner",
                     [&](const PinsDir& d) {
                       d.dir.write("attestation-pins.json", good);
                       ASSERT_EQ(::chown(d.file().c_str(), 65534, 65534), 0);
                     },
                     "the attestation pins file must be private (0600)"});
  }
  for (const auto& c : cases) {
    PinsDir dir;
    c.make(dir);
    auto loaded = pins_ns::load(dir.dir.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().text, c.error) << c.name;
  }
  PinsDir at_bound;
  at_bound.dir.write("attestation-pins.json", good + std::string(1048576 - good.size(), ' '));
  EXPECT_TRUE(pins_ns::load(at_bound.dir.path()));
}

TEST(PinsFile, StoreForgetAndAbsentFile) {
  PinsDir dir;
  auto empty = pins_ns::load(dir.dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pins.empty());
  EXPECT_FALSE(fs::exists(dir.file()));

  ASSERT_TRUE(pins_ns::store(dir.dir.path(), *empty));
  std::ifstream in(dir.file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\n  \"schemaVersion\": \"kelvo.attestation-pins/1\",\n  \"pins\": {}\n}");

  pins_ns::Pins pins;
  const Uuid high = *Uuid::parse("ffffffff-6666-4666-8666-666666666666");
  pins.pins[high] = {"d2", "s2", "t2"};
  pins.pins[kPinnedNode] = {"d1", "s1", "t1"};
  ASSERT_TRUE(pins_ns::store(dir.dir.path(), pins));
  EXPECT_EQ(pins_ns::load(dir.dir.path()).value(), pins);
  struct stat before {};
  ::stat(dir.file().c_str(), &before);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  EXPECT_EQ(
      pins_ns::forget(dir.dir.path(), *Uuid::parse("12345678-1234-4234-8234-123456789abc")).value(),
      false);
  struct stat after {};
  ::stat(dir.file().c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(pins_ns::forget(dir.dir.path(), high).value(), true);
  EXPECT_EQ(pins_ns::load(dir.dir.path())->pins.size(), 1u);
}

TEST(PinsFile, ConcurrentStoresNeverShareATemporaryFile) {
  PinsDir dir;
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        pins_ns::Pins pins;
        pins.pins[kPinnedNode] = {std::string(200 * static_cast<std::size_t>(t + 1), 'd'), "s", "t"};
        if (!pins_ns::store(dir.dir.path(), pins)) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  auto loaded = pins_ns::load(dir.dir.path());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
