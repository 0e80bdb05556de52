#include "agent/linux_state/linux_state_records.hpp"

#include <gtest/gtest.h>

#include "agent/linux_state/linux_state_directory.hpp"
#include "custody_fixture.hpp"

namespace {

using namespace kelvo_agent::linux_state;
using kelvo_test::text_of;

Envelope sound_envelope() {
  Envelope envelope;
  envelope.identity = kelvo_test::identity();
  envelope.pointer = Pointer::make(envelope.identity, Backend::HeadlessFile);
  envelope.alternate =
      AlternateCredential::make(envelope.identity.node_id, kelvo_test::credential('r'),
                                "2020-01-01T00:00:00Z", Timestamp::now());
  return envelope;
}

TEST(CustodyRecords, EnvelopeRoundTripsInKeyOrder) {
  const auto envelope = sound_envelope();
  const auto text = text_of(encode(envelope).value());
  EXPECT_TRUE(text.starts_with(
      R"({"schemaVersion":"kelvo.linux-device-envelope/1","pointer":{"schemaVersion":"kelvo.linux-device-pointer/1","backend":"headless-file","stateReference":")"));
  EXPECT_NE(text.find(R"(,"generation":1,"identity":{"schemaVersion":"kelvo.agent-identity/1")"),
            std::string::npos);
  EXPECT_EQ(decode<Envelope>(bytes_of(text)).value(), envelope);
  // An alternate that has expired is still a sound record; only a swap refuses it.
  EXPECT_TRUE(validate(envelope));

  auto without = envelope;
  without.alternate.reset();
  const auto null_text = text_of(encode(without).value());
  EXPECT_TRUE(null_text.ends_with(R"(,"alternate":null})"));
  auto missing = null_text;
  missing.erase(missing.find(R"(,"alternate":null)"), 17);
  EXPECT_EQ(decode<Envelope>(bytes_of(missing)).value(), without);
}

TEST(CustodyRecords, DecodeAndValidateRefusals) {
  const auto good = text_of(encode(sound_envelope()).value());
  const auto decoded = [](const std::string& text) { return decode<Envelope>(bytes_of(text)); };
  auto with_comment = good;
  with_comment.insert(with_comment.size() - 1, R"(,"comment":"x")");
  EXPECT_FALSE(decoded(with_comment));
  EXPECT_FALSE(decoded(good + good));
  for (const char* word : {"Secret-Service", "file"}) {
    auto other = good;
    other.replace(other.find("headless-file"), 13, word);
    EXPECT_FALSE(decoded(other)) << word;
  }

  struct Case {
    const char* name;
    void (*edit)(Envelope&);
  };
  const Case cases[] = {
      {"generation 0", [](Envelope& e) { e.generation = 0; }},
      {"nil state reference", [](Envelope& e) { e.pointer.state_reference = {}; }},
      {"pointer tag",
       [](Envelope& e) { e.pointer.schema_version = "kelvo.linux-device-pointer/2"; }},
      {"envelope tag", [](Envelope& e) { e.schema_version = "x"; }},
      {"pointer of another node", [](Envelope& e) { e.pointer.node_id = Uuid::generate_v4(); }},
      {"identity fails its check", [](Envelope& e) { e.identity.credential = "x"; }},
      {"alternate of another node",
       [](Envelope& e) { e.alternate->node_id = Uuid::generate_v4(); }},
      {"alternate retained at no time", [](Envelope& e) { e.alternate->retained_at = ""; }},
      {"alternate credential form", [](Envelope& e) { e.alternate->credential = "x"; }},
  };
  for (const auto& c : cases) {
    auto envelope = sound_envelope();
    c.edit(envelope);
    auto reread = decode<Envelope>(encode(envelope).value().span());
    ASSERT_TRUE(reread) << c.name;  // the shape still reads
    EXPECT_EQ(validate(*reread).error(), CustodyError::Invalid) << c.name;
  }

  auto huge = sound_envelope();
  huge.identity.credential_expires_at = std::string(65536, '1');
  EXPECT_EQ(encode(huge).error(), CustodyError::Invalid);
}

TEST(CustodyRecords, FileNamesAndProbe) {
  const std::pair<const char*, const char*> names[] = {
      {"identity.json", "identity.alternate.json"},
      {"identity", "identity.alternate.json"},
      {".json", ".alternate.json"},
      {"state.JSON", "state.JSON.alternate.json"},
  };
  for (const auto& [state, alternate] : names) EXPECT_EQ(alternate_name(state), alternate);
  EXPECT_EQ(lock_name("identity.json"), ".identity.json.custody.lock");
  EXPECT_EQ(migration_marker_name("identity.json"), ".identity.json.custody-migration.json");
  EXPECT_EQ(probe_schema(bytes_of(R"({"x":[1],"schemaVersion":"kelvo.linux-device-pointer/1"})")),
            "kelvo.linux-device-pointer/1");
  EXPECT_FALSE(probe_schema(bytes_of("[]")));
  EXPECT_EQ(digest(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
