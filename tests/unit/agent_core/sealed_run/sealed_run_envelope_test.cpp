#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <numeric>

#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/run_process.hpp"

namespace {

namespace sr = kelvo_agent_core::sealed_run;
namespace base64 = kelvo_support::base64;
namespace json = kelvo_support::json;
using kelvo_support::Uuid;
using kelvo_support::crypto::bytes_of;

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t byte) {
  return std::vector<std::uint8_t>(n, byte);
}

std::array<std::uint8_t, 12> nonce_of(std::uint8_t byte) {
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(byte);
  return nonce;
}

sr::SealedRunKeyPair pair_of(std::uint8_t byte) {
  return sr::SealedRunKeyPair::from_seed(filled(32, byte)).value();
}

Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The serving node's side, written apart from ours in Python.
boost::json::value recipient(const boost::json::value& requests) {
  auto done = kelvo_test::run_process("/usr/bin/python3", {"python3", KELVO_SEALED_RECIPIENT},
                                      {{"PATH", "/usr/bin:/bin"}}, boost::json::serialize(requests));
  EXPECT_EQ(done.status, 0) << done.err;
  return boost::json::parse(done.out);
}

boost::json::value envelope_value(const sr::SealedRunEnvelope& envelope) {
  return boost::json::parse(json::write(envelope));
}

// Fixed inputs whose expected records a separate implementation computed.
TEST(SealedRunEnvelope, GoldenRecordsOfBothVersions) {
  std::vector<std::uint8_t> seed(32);
  std::iota(seed.begin(), seed.end(), std::uint8_t{0});
  const auto ephemeral = sr::SealedRunKeyPair::from_seed(seed).value();
  const std::vector<sr::Recipient> recipients = {
      {uuid("11111111-2222-4333-8444-555555555555"), pair_of(0x41).public_key_base64()},
      {uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), pair_of(0x42).public_key_base64()}};
  const auto content_key = filled(32, 0x33);
  struct Golden {
    std::string_view version;
    std::string_view wrapped1, wrapped2, ciphertext_or_digest;
  };
  const Golden goldens[] = {
      {sr::kVersion1,
       "AQEBAQEBAQEBAQEBChXeQzZFDZF3xawphhMhnfPcRUkZblQK5k3UX2ZXpgAGB4Bkq2IVK81P3lM8DsS1",
       "AgICAgICAgICAgICdjJjT/HR4fE8vnPeXc84uYGW5C43y1iWRd2AdS2oxlBYK3K4PpawUBM4MwqioQp6",
       "V/6o9q9orxvS7cnigprRe73MbvXe4+3twb8PCGY="},
      {sr::kVersion2,
       "AQEBAQEBAQEBAQEBE8ybp5N/qfQkmuiIq7C3boe0rP9xNIq0g5yU0L5LTGpIUzKyZR1+SxFhfzbwo/GR",
       "AgICAgICAgICAgICZ7bv7tcw2P59Kde7o0AmIR9+IC8H+luFOn5bENPADPMcsi5HTKTZmt9+vx+JDqLP",
       "ac0394674de5d47a975822f65e69838a8b9456b89b1aec8e7ed0b6f6360b1b44"},
  };
  for (const auto& golden : goldens) {
    sr::SealingInputs inputs;
    inputs.version = golden.version;
    inputs.ephemeral = &ephemeral;
    inputs.wrap_nonces = {nonce_of(1), nonce_of(2)};
    inputs.envelope_id = uuid("0f0e0d0c-0b0a-4908-8706-050403020100");
    inputs.content_key = content_key;
    inputs.body_nonce = nonce_of(0x44);
    auto first = sr::seal_envelope_with(bytes_of("golden prompt"), recipients, inputs);
    auto again = sr::seal_envelope_with(bytes_of("golden prompt"), recipients, inputs);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(json::write(first->record), json::write(again->record));
    const auto& record = first->record;
    EXPECT_EQ(record.schema_version, golden.version);
    EXPECT_EQ(record.ephemeral_public_key_base64, "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8=");
    EXPECT_EQ(record.recipients[0].wrapped_key_base64, golden.wrapped1);
    EXPECT_EQ(record.recipients[1].wrapped_key_base64, golden.wrapped2);
    EXPECT_EQ(record.nonce_base64, "RERERERERERERERE");
    if (golden.version == sr::kVersion1) {
      EXPECT_EQ(record.ciphertext_base64, golden.ciphertext_or_digest);
    } else {
      EXPECT_EQ(record.ciphertext_base64.size(), 5484u);  // 4,112 bytes
      EXPECT_EQ(kelvo_support::hex::encode(
                    kelvo_support::crypto::sha256(bytes_of(record.ciphertext_base64))),
                golden.ciphertext_or_digest);
    }
    auto opened = sr::open_envelope(record, content_key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(opened->span()), "golden prompt");
    EXPECT_EQ(json::write(record).find("\"schemaVersion\""), 1u);
  }
}

TEST(SealedRunEnvelope, PythonRecipientOpensEveryRecipientsCopy) {
  for (std::size_t count : {std::size_t{1}, std::size_t{64}}) {
    std::vector<sr::Recipient> recipients;
    for (std::size_t i = 0; i < count; ++i) {
      recipients.push_back(
          {Uuid::generate_v4(), pair_of(static_cast<std::uint8_t>(i + 1)).public_key_base64()});
    }
    const std::string prompt = "a prompt for " + std::to_string(count);
    for (std::string_view version : {sr::kVersion1, sr::kVersion2}) {
      sr::SealedEnvelope sealed = [&] {
        if (version == sr::kVersion2) return sr::seal_envelope(bytes_of(prompt), recipients).value();
        auto seed = sr::generate_seed().value();
        auto ephemeral = sr::SealedRunKeyPair::from_seed(seed.span()).value();
        sr::SealingInputs inputs;
        inputs.version = version;
        inputs.ephemeral = &ephemeral;
        inputs.wrap_nonces.assign(count, nonce_of(9));
        inputs.envelope_id = Uuid::generate_v4();
        const auto key = filled(32, 0x21);
        inputs.content_key = key;
        return sr::seal_envelope_with(bytes_of(prompt), recipients, inputs).value();
      }();
      ASSERT_EQ(sealed.record.recipients.size(), count);
      boost::json::array requests;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(sealed.record.recipients[i].node_id, recipients[i].node_id);
        EXPECT_EQ(sealed.record.recipients[i].wrapped_key_base64.size(), 80u);
        requests.push_back(boost::json::object{
            {"op", "open"},
            {"envelope", envelope_value(sealed.record)},
            {"nodeId", recipients[i].node_id.to_string()},
            {"seedBase64",
             base64::encode_standard(filled(32, static_cast<std::uint8_t>(i + 1)))}});
      }
      const auto answers = recipient(requests).as_array();
      ASSERT_EQ(answers.size(), count);
      const std::string key_text = base64::encode_standard(sealed.content_key.span());
      for (const auto& answer : answers) {
        ASSERT_FALSE(answer.as_object().contains("error")) << answer;
        EXPECT_EQ(answer.at("contentKeyBase64").as_string(), key_text);
        EXPECT_EQ(answer.at("plaintextBase64").as_string(),
                  base64::encode_standard(bytes_of(prompt)));
      }
    }
  }
}

TEST(SealedRunEnvelope, BoundsAndMalformedInputs) {
  const auto ephemeral = pair_of(3);
  const auto key = filled(32, 4);
  auto inputs_for = [&](std::size_t n, std::string_view version = sr::kVersion2) {
    sr::SealingInputs inputs;
    inputs.version = version;
    inputs.ephemeral = &ephemeral;
    inputs.wrap_nonces.assign(n, nonce_of(5));
    inputs.envelope_id = Uuid::generate_v4();
    inputs.content_key = key;
    return inputs;
  };
  auto recipients_of = [](std::size_t n, std::string key_text) {
    return std::vector<sr::Recipient>(n, sr::Recipient{Uuid::generate_v4(), std::move(key_text)});
  };
  const std::string good = pair_of(6).public_key_base64();
  const std::string short_key = base64::encode_standard(filled(31, 1));
  const std::string long_key = base64::encode_standard(filled(33, 1));
  std::string loose = good;
  loose.pop_back();  // padding missing
  struct Case {
    const char* what;
    std::size_t plain;
    std::vector<sr::Recipient> recipients;
    sr::SealingInputs inputs;
    std::optional<sr::SealedRunError> error;
  };
  std::vector<Case> cases;
  cases.push_back({"0 recipients", 1, {}, inputs_for(0), sr::SealedRunError::RecipientsExceedBound});
  cases.push_back({"65 recipients", 1, recipients_of(65, good), inputs_for(65),
                   sr::SealedRunError::RecipientsExceedBound});
  cases.push_back({"nonce count", 1, recipients_of(2, good), inputs_for(1),
                   sr::SealedRunError::RecipientsExceedBound});
  cases.push_back({"64 recipients", 1, recipients_of(64, good), inputs_for(64), std::nullopt});
  cases.push_back({"largest", 196604, recipients_of(1, good), inputs_for(1), std::nullopt});
  // Refused before any key agreement: the recipient key is no key at all.
  cases.push_back({"too large", 196605, recipients_of(1, "x"), inputs_for(1),
                   sr::SealedRunError::PaddingExceedsBound});
  cases.push_back({"v1 has no bound", 196605, recipients_of(1, good), inputs_for(1, sr::kVersion1),
                   std::nullopt});
  cases.push_back({"31-byte key", 1, recipients_of(1, short_key), inputs_for(1),
                   sr::SealedRunError::EnvelopeMalformed});
  cases.push_back({"33-byte key", 1, recipients_of(1, long_key), inputs_for(1),
                   sr::SealedRunError::EnvelopeMalformed});
  cases.push_back({"loose base64", 1, recipients_of(1, loose), inputs_for(1),
                   sr::SealedRunError::EnvelopeMalformed});
  cases.push_back({"unknown version", 1, recipients_of(1, good),
                   inputs_for(1, "kelvo.sealed-run/3"), sr::SealedRunError::EnvelopeMalformed});
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> plain(c.plain, 'p');
    auto sealed = sr::seal_envelope_with(plain, c.recipients, c.inputs);
    if (c.error) {
      ASSERT_FALSE(sealed) << c.what;
      EXPECT_EQ(sealed.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(sealed) << c.what;
      EXPECT_EQ(sr::open_envelope(sealed->record, key).value().size(), c.plain) << c.what;
    }
  }
}

TEST(SealedRunPadding, BlockSizesAndMalformedTrailers) {
  struct Case {
    std::size_t plain, padded;
    std::uint32_t trailer;
  };
  for (const auto& c : {Case{0, 4096, 4092}, Case{4092, 4096, 0}, Case{4093, 8192, 4095},
                        Case{196604, 196608, 0}}) {
    const auto padded = sr::pad_plaintext(std::vector<std::uint8_t>(c.plain, 7)).value();
    ASSERT_EQ(padded.size(), c.padded) << c.plain;
    const std::uint32_t trailer = (std::uint32_t{padded[c.padded - 4]} << 24U) |
                                  (std::uint32_t{padded[c.padded - 3]} << 16U) |
                                  (std::uint32_t{padded[c.padded - 2]} << 8U) |
                                  std::uint32_t{padded[c.padded - 1]};
    EXPECT_EQ(trailer, c.trailer) << c.plain;
    EXPECT_EQ(sr::unpad_plaintext(padded).value().size(), c.plain);
  }
  auto with_trailer = [](std::vector<std::uint8_t> body, std::uint32_t fill) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      body.push_back(static_cast<std::uint8_t>(fill >> static_cast<unsigned>(shift)));
    }
    return body;
  };
  std::vector<std::uint8_t> nonzero_fill(10, 0);
  nonzero_fill[7] = 1;
  const std::vector<std::vector<std::uint8_t>> malformed = {
      {}, {0, 0, 0}, with_trailer(std::vector<std::uint8_t>(3, 0), 4), with_trailer(nonzero_fill, 5)};
  for (const auto& bytes : malformed) {
    auto opened = sr::unpad_plaintext(bytes);
    ASSERT_FALSE(opened) << bytes.size();
    EXPECT_EQ(opened.error(), sr::SealedRunError::PaddingMalformed);
  }
  // The same refusal when a sealed body carries the bad trailer.
  const auto ephemeral = pair_of(1);
  const auto key = filled(32, 2);
  sr::SealingInputs inputs;
  inputs.version = sr::kVersion1;
  inputs.ephemeral = &ephemeral;
  inputs.wrap_nonces = {nonce_of(1)};
  inputs.envelope_id = Uuid::generate_v4();
  inputs.content_key = key;
  const std::vector<sr::Recipient> one = {{Uuid::generate_v4(), pair_of(9).public_key_base64()}};
  auto sealed = sr::seal_envelope_with(with_trailer(nonzero_fill, 5), one, inputs).value();
  sealed.record.schema_version = std::string(sr::kVersion2);
  // Re-seal under version 2's binding by sealing again with that version's inputs.
  inputs.version = sr::kVersion2;
  auto v2 = sr::seal_envelope_with({}, one, inputs).value();
  EXPECT_EQ(sr::open_envelope(v2.record, key).value().size(), 0u);
  EXPECT_EQ(sr::open_envelope(sealed.record, key).error(), sr::SealedRunError::PromptTagInvalid);
}

struct Stream {
  std::string version;
  std::vector<std::uint8_t> key = filled(32, 0x61);
  Uuid envelope_id = Uuid::generate_v4();
  Uuid attempt_id = Uuid::generate_v4();

  std::vector<std::string> frames(const std::vector<std::string>& chunks, std::uint32_t first,
                                  bool pad, std::optional<Uuid> attempt = std::nullopt,
                                  std::optional<std::string> as_version = std::nullopt) const {
    boost::json::array encoded;
    for (const auto& chunk : chunks) encoded.push_back(boost::json::string(base64::encode_standard(bytes_of(chunk))));
    const auto answer = recipient(boost::json::object{
        {"op", "frames"},
        {"version", as_version.value_or(version)},
        {"contentKeyBase64", base64::encode_standard(key)},
        {"envelopeId", envelope_id.to_string()},
        {"attemptId", attempt.value_or(attempt_id).to_string()},
        {"firstIndex", first},
        {"chunksBase64", encoded},
        {"pad", pad}});
    std::vector<std::string> lines;
    for (const auto& line : answer.at("lines").as_array()) lines.emplace_back(line.as_string());
    return lines;
  }
};

TEST(SealedRunFrames, PythonFramesOpenInArbitrarySlices) {
  const std::vector<std::string> chunks = {"Hello", ", ", "sealed ", "", "world", "!"};
  for (std::string_view version : {sr::kVersion1, sr::kVersion2}) {
    Stream stream{std::string(version)};
    std::string text;
    for (const auto& line : stream.frames(chunks, 0, version == sr::kVersion2)) text += line + "\n";
    for (std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{33}, text.size()}) {
      std::string pending;
      std::uint32_t next = 0;
      std::string opened;
      for (std::size_t at = 0; at < text.size(); at += slice) {
        pending += text.substr(at, slice);
        auto parsed = sr::parse_frames(pending, next);
        ASSERT_TRUE(parsed) << slice;
        pending = parsed->remainder;
        next += static_cast<std::uint32_t>(parsed->frames.size());
        auto plain = sr::open_frames(version, stream.key, stream.envelope_id, stream.attempt_id,
                                     parsed->frames);
        ASSERT_TRUE(plain) << sr::code(plain.error());
        opened += text_of(plain->span());
      }
      EXPECT_EQ(opened, "Hello, sealed world!") << version << " " << slice;
      EXPECT_TRUE(pending.empty());
    }
  }
}

TEST(SealedRunFrames, GapsRepeatsAndForeignFramesGiveTheirCodes) {
  Stream stream{std::string(sr::kVersion2)};
  const auto lines = stream.frames({"a", "b", "c"}, 0, true);
  const auto other_attempt = stream.frames({"a"}, 0, true, Uuid::generate_v4());
  const auto other_version = stream.frames({"a"}, 0, false, std::nullopt, std::string(sr::kVersion1));
  // 34 bytes: the line ends in "==".
  const std::string two_bytes = stream.frames({"ab"}, 0, false)[0];
  std::string no_padding = two_bytes;
  while (no_padding.ends_with('=')) no_padding.pop_back();
  std::string loose_bits = two_bytes;
  // The canonical character there is one of A, Q, g and w; the next one sets a spare bit.
  ++loose_bits[loose_bits.size() - 3];
  struct ParseCase {
    const char* what;
    std::string text;
    std::uint32_t first;
  };
  const std::vector<ParseCase> refused = {
      {"gap", lines[0] + "\n" + lines[2] + "\n", 0},
      {"repeat", lines[0] + "\n" + lines[0] + "\n", 0},
      {"wrong start", lines[1] + "\n", 0},
      {"empty line", "\n", 0},
      {"missing padding", no_padding + "\n", 0},
      {"whitespace", " " + lines[0] + "\n", 0},
      {"spare bits", loose_bits + "\n", 0},
      {"too short", base64::encode_standard(filled(31, 0)) + "\n", 0},
  };
  for (const auto& c : refused) {
    auto parsed = sr::parse_frames(c.text, c.first);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), sr::SealedRunError::FramesMalformed) << c.what;
  }
  auto empty = sr::parse_frames("", 0).value();
  EXPECT_TRUE(empty.frames.empty() && empty.remainder.empty());
  auto partial = sr::parse_frames(lines[0], 0).value();
  EXPECT_TRUE(partial.frames.empty());
  EXPECT_EQ(partial.remainder, lines[0]);
  EXPECT_EQ(sr::parse_frames(lines[1] + "\n", 1).value().frames.size(), 1u);

  struct OpenCase {
    const char* what;
    std::string line;
    std::string_view version;
  };
  const std::vector<OpenCase> unopened = {
      {"other attempt", other_attempt[0], sr::kVersion2},
      {"other version", other_version[0], sr::kVersion2},
      {"opened as version 1", lines[0], sr::kVersion1},
  };
  for (const auto& c : unopened) {
    auto parsed = sr::parse_frames(c.line + "\n", 0).value();
    auto plain = sr::open_frames(c.version, stream.key, stream.envelope_id, stream.attempt_id,
                                 parsed.frames);
    ASSERT_FALSE(plain) << c.what;
    EXPECT_EQ(plain.error(), sr::SealedRunError::FrameTagInvalid) << c.what;
  }
  // An embedding frame keeps its bytes as sealed: no padding is stripped.
  auto parsed = sr::parse_frames(lines[0] + "\n", 0).value();
  EXPECT_EQ(sr::open_embed_frames(sr::kVersion2, stream.key, stream.envelope_id,
                                  stream.attempt_id, parsed.frames)
                .value()
                .size(),
            4096u);
  EXPECT_EQ(sr::open_frames("kelvo.sealed-run/20", stream.key, stream.envelope_id,
                            stream.attempt_id, parsed.frames)
                .error(),
            sr::SealedRunError::EnvelopeMalformed);
}

}  // namespace
