#include "agent_core/message/message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/run_process.hpp"

namespace kelvo_agent_core::message {
namespace {

namespace bj = boost::json;
using kelvo_support::Uuid;

constexpr std::string_view kSender = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kThread = "7d0e4c8a-1f2b-4c3d-8e9f-0a1b2c3d4e5f";
const std::vector<std::uint8_t> kKey(32, 0x5a);

std::string body_text(std::uint64_t sequence, std::string_view sender = kSender,
                      std::string_view extra = R"("text":"hello")") {
  return R"({"schemaVersion":"kelvo.message-body/2","threadId":")" + std::string(kThread) +
         R"(","senderDeviceId":")" + std::string(sender) + R"(","sequence":)" +
         std::to_string(sequence) + R"(,"sentAt":"2026-03-01T09:15:02Z",)" + std::string(extra) +
         "}";
}

// Seals with Python's cryptography package, a separate implementation of the sending side.
MessageEnvelope sealed_by_python(std::uint64_t sequence, const std::string& body) {
  bj::array requests{bj::object{{"keyHex", kelvo_support::hex::encode(kKey)},
                                {"senderDeviceId", kSender},
                                {"sequence", sequence},
                                {"body", body}}};
  auto done = kelvo_test::run_process("/usr/bin/python3", {"python3", KELVO_SEAL_MESSAGE},
                                      {{"PATH", "/usr/bin:/bin"}}, bj::serialize(requests));
  EXPECT_EQ(done.status, 0) << done.err;
  const auto envelopes = bj::parse(done.out).as_array();
  return kelvo_support::json::read<MessageEnvelope>(bj::serialize(envelopes.at(0))).value();
}

std::string opened_error(const MessageEnvelope& envelope) {
  const auto opened = open_message(kKey, envelope);
  return opened ? std::string("opened") : opened.error().message();
}

TEST(Message, EnvelopesSealedElsewhereOpenUnderTheExactBinding) {
  EXPECT_EQ(message_aad(*Uuid::parse(kSender), 7),
            "kelvo.message-envelope/1:00000000-0000-0000-0000-000000000001:7");
  EXPECT_EQ(message_aad(*Uuid::parse(kSender), 7).size(), 63U);

  const auto envelope = sealed_by_python(7, body_text(7, kSender,
                                                      R"("text":"hello","senderHandle":"notes")"));
  const auto opened = open_message(kKey, envelope);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->text, "hello");
  EXPECT_EQ(opened->sender_handle, "notes");
  EXPECT_EQ(opened->thread_id, *Uuid::parse(kThread));

  const std::string decrypt = "decryption failed: the ciphertext, key, or binding does not match";
  auto other_sequence = envelope;
  other_sequence.sequence = 8;
  EXPECT_EQ(opened_error(other_sequence), decrypt);
  auto other_sender = envelope;
  other_sender.sender_device_id = *Uuid::parse("00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(opened_error(other_sender), decrypt);
  const std::vector<std::uint8_t> other_key(32, 0x5b);
  EXPECT_EQ(open_message(other_key, envelope).error().message(), decrypt);
  EXPECT_EQ(open_message(std::vector<std::uint8_t>(31, 1), envelope).error().message(),
            "the cipher could not be initialised");
}

TEST(Message, OpeningStepsRefuseInTheirOrder) {
  const auto good = sealed_by_python(3, body_text(3));
  struct Case {
    std::string name;
    MessageEnvelope envelope;
    std::string error;
  };
  auto with = [&](auto change) {
    auto copy = good;
    change(copy);
    return copy;
  };
  const std::vector<std::uint8_t> sixteen(16, 1);
  const std::vector<std::uint8_t> oversized(kMaxCiphertextBytes + 1, 0);
  const std::vector<std::uint8_t> at_bound(kMaxCiphertextBytes, 0);
  const std::vector<Case> cases = {
      {"version", with([](auto& e) { e.schema_version = "kelvo.message-envelope/2"; }),
       "unsupported schema version"},
      {"nonce length",
       with([&](auto& e) { e.nonce_base64 = kelvo_support::base64::encode_standard(sixteen); }),
       "the envelope could not be decoded: nonce"},
      {"url-safe nonce", with([](auto& e) { e.nonce_base64 = "____________________"; }),
       "the envelope could not be decoded: nonce"},
      {"ciphertext", with([](auto& e) { e.ciphertext_base64 = "not base64"; }),
       "the envelope could not be decoded: ciphertext"},
      {"oversized",
       with([&](auto& e) {
         e.ciphertext_base64 = kelvo_support::base64::encode_standard(oversized);
       }),
       "a bound was exceeded: the sealed message exceeds 32 KiB"},
      {"at the bound",
       with([&](auto& e) { e.ciphertext_base64 = kelvo_support::base64::encode_standard(at_bound); }),
       "decryption failed: the ciphertext, key, or binding does not match"},
      {"short", with([](auto& e) { e.ciphertext_base64 = "AAAA"; }),
       "decryption failed: the ciphertext, key, or binding does not match"},
  };
  for (const auto& c : cases) EXPECT_EQ(opened_error(c.envelope), c.error) << c.name;

  // Under a valid tag, what the plaintext says is still checked: first the body, then the match.
  const std::vector<std::pair<std::string, std::string>> plaintexts = {
      {"not json", "the envelope could not be decoded: message body"},
      {body_text(3, kSender, R"("text":"x","extra":1)"),
       "the envelope could not be decoded: message body"},
      {body_text(3, kSender, R"("text":"x","text":"y")"),
       "the envelope could not be decoded: message body"},
      {body_text(3, "00000000-0000-0000-0000-000000000009"),
       "the envelope could not be decoded: the envelope does not match its message"},
      {body_text(4), "the envelope could not be decoded: the envelope does not match its message"},
      {body_text(4, kSender, R"("text":"")"),
       "a bound was exceeded: a message carries text or an attachment"},
  };
  for (const auto& [plaintext, error] : plaintexts) {
    EXPECT_EQ(opened_error(sealed_by_python(3, plaintext)), error) << plaintext;
  }
}

TEST(Message, BodyChecksAndTheHandleRule) {
  const auto base = kelvo_support::json::read<MessageBody>(body_text(1)).value();
  const auto attachment = *Uuid::parse(kThread);
  struct Case {
    std::string name;
    MessageBody body;
    std::string error;  // empty when accepted
  };
  auto with = [&](auto change) {
    auto copy = base;
    change(copy);
    return copy;
  };
  const std::vector<Case> cases = {
      {"plain", base, ""},
      {"8192 bytes", with([](auto& b) { b.text = std::string(8192, 'a'); }), ""},
      {"8193 bytes", with([](auto& b) { b.text = std::string(8193, 'a'); }),
       "a bound was exceeded: the message text exceeds 8 KiB"},
      {"2731 three-byte characters",
       with([](auto& b) {
         b.text.clear();
         for (int i = 0; i < 2731; ++i) b.text += "\xe2\x82\xac";
       }),
       "a bound was exceeded: the message text exceeds 8 KiB"},
      {"empty with attachment",
       with([&](auto& b) {
         b.text.clear();
         b.attachments = {attachment};
       }),
       ""},
      {"empty", with([](auto& b) { b.text.clear(); }),
       "a bound was exceeded: a message carries text or an attachment"},
      {"eight attachments", with([&](auto& b) { b.attachments.assign(8, attachment); }), ""},
      {"nine attachments", with([&](auto& b) { b.attachments.assign(9, attachment); }),
       "a bound was exceeded: a message carries at most eight attachments"},
      {"v1 without handles", with([](auto& b) { b.schema_version = "kelvo.message-body/1"; }), ""},
      {"v1 with a handle",
       with([](auto& b) {
         b.schema_version = "kelvo.message-body/1";
         b.sender_handle = "notes";
       }),
       "unsupported schema version"},
      {"v3", with([](auto& b) { b.schema_version = "kelvo.message-body/3"; }), ""},
      {"v4", with([](auto& b) { b.schema_version = "kelvo.message-body/4"; }),
       "unsupported schema version"},
      {"trailing space", with([](auto& b) { b.schema_version = "kelvo.message-body/2 "; }),
       "unsupported schema version"},
      {"bad recipient handle", with([](auto& b) { b.recipient_handle = "Notes"; }),
       "a bound was exceeded: a handle is 1 through 64 characters of lowercase letters, digits, "
       "- and _"},
  };
  for (const auto& c : cases) {
    const auto checked = check_body(c.body);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(kelvo_support::json::read<MessageBody>(
      R"({"schemaVersion":"kelvo.message-body/1","threadId":")" + std::string(kThread) +
      R"(","senderDeviceId":")" + std::string(kSender) +
      R"(","sequence":1,"sentAt":"x","text":"t","senderHandle":null})"));
  EXPECT_FALSE(kelvo_support::json::read<MessageBody>(body_text(1, kSender, R"("sentAt2":"x")")));

  for (const auto* handle : {"a", "0a-b_c", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"}) {
    EXPECT_TRUE(message_handle_valid(handle)) << handle;
  }
  for (const auto* handle : {"", "-a", "_a", "aB", "a.b",
                             "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklm"}) {
    EXPECT_FALSE(message_handle_valid(handle)) << handle;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::message
