#include "agent/agents/messages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::messages {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_support::Uuid;

const Uuid kOwn = *Uuid::parse("3f2a09c1-0000-4000-8000-000000000001");
const Uuid kPeer = *Uuid::parse("7b00aa11-0000-4000-8000-000000000002");
const Uuid kThread = *Uuid::parse("11111111-2222-4333-8444-555555555555");

std::string b64(std::string_view text) {
  return kelvo_support::base64::encode_standard(kelvo_support::crypto::bytes_of(text));
}

std::string envelope_json(const Uuid& sender, std::uint64_t sequence) {
  return R"({"schemaVersion":"kelvo.message-envelope/1","senderDeviceId":")" + sender.to_string() +
         R"(","sequence":)" + std::to_string(sequence) +
         R"(,"nonceBase64":"AAAAAAAAAAAAAAAA","ciphertextBase64":"AAAAAAAAAAAAAAAAAAAAAA=="})";
}

std::string delivery_json(const Uuid& sender, std::string_view tag = "kelvo.message-delivery/1") {
  return R"({"schemaVersion":")" + std::string(tag) +
         R"(","threadKey":{"schemaVersion":"kelvo.thread-key-envelope/1","nonceBase64":"AA==",)"
         R"("ciphertextBase64":"AA=="},"message":)" + envelope_json(sender, 1) + "}";
}

std::string tool_json(const Uuid& sender, const Uuid& recipient) {
  return R"({"schemaVersion":"kelvo.tool-delivery/1","kind":"call","callId":")" +
         kThread.to_string() + R"(","senderDeviceId":")" + sender.to_string() +
         R"(","recipientDeviceId":")" + recipient.to_string() +
         R"(","nonceBase64":"not base64!","ciphertextBase64":"?"})";
}

std::string wrapper(std::string_view payload_base64, const Uuid& recipient = kOwn,
                    std::string_view via = "hub-courier") {
  return R"({"schemaVersion":"kelvo.received-delivery/1","senderDeviceId":")" +
         kPeer.to_string() + R"(","recipientDeviceId":")" + recipient.to_string() +
         R"(","via":")" + std::string(via) + R"(","payloadBase64":")" + std::string(payload_base64) +
         R"("})";
}

std::string refusal_of(const Uuid& sender, std::string_view payload) {
  const auto validated =
      validate_delivery_payload(sender, kOwn, kelvo_support::crypto::bytes_of(payload));
  return validated ? "valid" : validated.error().sentence;
}

std::vector<std::string> held_names(const fs::path& inbox) {
  std::vector<std::string> names;
  if (!fs::exists(inbox / "held")) return names;
  for (const auto& directory : fs::directory_iterator(inbox / "held")) {
    for (const auto& file : fs::directory_iterator(directory)) {
      names.push_back(file.path().filename().string());
    }
  }
  std::ranges::sort(names);
  return names;
}

TEST(MessagesInbox, PayloadValidationTellsEachFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {delivery_json(kPeer), "valid"},
      {tool_json(kPeer, kOwn), "valid"},
      {tool_json(*Uuid::parse(kPeer.to_string().substr(0, 8) + "-0000-4000-8000-000000000002"),
                 kOwn),
       "valid"},
      {"", "a delivery payload is 1 through 32768 bytes"},
      {std::string(32769, ' '), "a delivery payload is 1 through 32768 bytes"},
      {delivery_json(kPeer, "kelvo.message-delivery/2"),
       "the message delivery version is unsupported"},
      {delivery_json(kOwn), "the message sender does not match its authenticated transport sender"},
      {tool_json(kOwn, kOwn), "the tool sender does not match its authenticated transport sender"},
      {tool_json(kPeer, kPeer), "the tool recipient does not match the local transport recipient"},
      {R"({"schemaVersion":"kelvo.tool-delivery/1"})",
       "the payload is neither a supported message delivery nor a supported tool delivery"},
  };
  for (const auto& [payload, outcome] : cases) {
    EXPECT_EQ(refusal_of(kPeer, payload), outcome) << payload.substr(0, 80);
  }
}

TEST(MessagesInbox, ListingKeepsValidFilesAndHoldsEveryFailingOne) {
  kelvo_test::TempDir dir;
  EXPECT_TRUE(staged_deliveries(dir.path(), kOwn).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "messages"));

  const auto inbox = dir.path() / "messages/inbox";
  dir.write("messages/inbox/good.json", wrapper(b64(delivery_json(kPeer))));
  dir.write("messages/inbox/tool.json", wrapper(b64(tool_json(kPeer, kOwn))));
  dir.write("messages/inbox/CAPS.JSON", "kept");
  dir.write("messages/inbox/x.json.part", "kept");
  dir.write("messages/inbox/empty.json", "");
  dir.write("messages/inbox/big.json", std::string(49153, ' '));
  dir.write("messages/inbox/via.json", wrapper(b64(delivery_json(kPeer)), kOwn, "telegram"));
  dir.write("messages/inbox/other.json", wrapper("!!", kPeer));
  dir.write("messages/inbox/unpadded.json", wrapper("AA"));
  dir.write("messages/inbox/nothing.json", wrapper(""));
  fs::create_directories(inbox / "dir.json");
  ::mkfifo((inbox / "fifo.json").c_str(), 0600);
  ::symlink((inbox / "good.json").c_str(), (inbox / "link.json").c_str());

  const auto listed = staged_deliveries(dir.path(), kOwn);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].path.filename(), "good.json");
  EXPECT_EQ(listed[0].via, DeliveryVia::HubCourier);
  for (const auto* kept : {"good.json", "tool.json", "CAPS.JSON", "x.json.part"}) {
    EXPECT_TRUE(fs::exists(inbox / kept)) << kept;
  }
  EXPECT_EQ(held_names(inbox),
            (std::vector<std::string>{"big.json", "dir.json", "empty.json", "fifo.json",
                                      "link.json", "nothing.json", "other.json", "unpadded.json",
                                      "via.json"}));
  struct stat status {};
  ::stat((inbox / "held").c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0700U);

  dir.write("messages/inbox/empty.json", "");
  staged_deliveries(dir.path(), kOwn);
  EXPECT_EQ(std::ranges::count(held_names(inbox), std::string("empty.json")), 2);
}

TEST(MessagesInbox, StagedTextThroughOneDescriptor) {
  kelvo_test::TempDir dir;
  const auto exact = dir.write("exact.txt", std::string(8192, 'a'));
  const auto large = dir.write("large.txt", std::string(8193, 'a'));
  const auto blank = dir.write("blank.txt", " \n\t\n");
  const auto binary = dir.write("binary.txt", "\xff\xfe");
  const auto fifo = dir.path() / "fifo";
  ::mkfifo(fifo.c_str(), 0600);
  const auto link = dir.path() / "link";
  ::symlink(exact.c_str(), link.c_str());
  EXPECT_EQ(read_staged_text(exact.string()).value().size(), 8192U);
  EXPECT_EQ(read_staged_text(dir.write("t.txt", " hi \n").string()).value(), " hi \n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative.txt", "messages_path_must_be_absolute"},
      {large.string(), "messages_text_too_large|8193 bytes exceeds the 8192-byte message bound"},
      {blank.string(), "messages_text_empty"},
      {binary.string(), "messages_text_must_be_utf8"},
      {fifo.string(), "messages_text_unreadable|not a regular file"},
      {link.string(), "messages_text_unreadable|not a regular file"},
      {dir.path().string(), "messages_text_unreadable|not a regular file"},
      {(dir.path() / "missing").string(),
       "messages_text_unreadable|No such file or directory (os error 2)"},
  };
  for (const auto& [path, refusal] : cases) {
    const auto read = read_staged_text(path);
    ASSERT_FALSE(read) << path;
    std::string text(read.error().at("code").as_string());
    if (const auto* cause = read.error().if_contains("cause")) {
      text += "|" + std::string(cause->as_string());
    }
    EXPECT_EQ(text, refusal) << path;
  }
}

std::string record_line(const Uuid& thread, std::uint64_t sequence, std::string_view recorded_at,
                        std::string_view handles) {
  return R"({"schemaVersion":"kelvo.message-record/1","threadId":")" + thread.to_string() +
         R"(","senderDeviceId":")" + kPeer.to_string() + R"(","recipientDeviceId":")" +
         kOwn.to_string() + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"direction":"in","recordedAt":")" + std::string(recorded_at) + R"(")" +
         std::string(handles) + R"(,"envelope":)" + envelope_json(kPeer, sequence) + "}";
}

TEST(MessagesThreads, RecordsSummariesAndTheMessagesVerbs) {
  kelvo_test::TempDir dir;
  const auto other = *Uuid::parse("22222222-2222-4333-8444-555555555555");
  std::string lines;
  for (int i = 1; i <= 5; ++i) {
    lines += i == 3 ? std::string("not json")
                    : record_line(kThread, static_cast<std::uint64_t>(i), "2026-01-01T00:00:0" +
                                                                           std::to_string(i) + "Z",
                                  R"(,"senderHandle":"zed","recipientHandle":"notes")");
    lines += "\r\n";
  }
  dir.write("messages/" + kThread.to_string() + ".jsonl", lines);
  dir.write("messages/" + other.to_string() + ".jsonl",
            record_line(other, 9, "2026-02-01T00:00:00Z", ""));
  dir.write("messages/" + kThread.to_string().substr(0, 8) + ".jsonl", "x");
  dir.write("messages/unreadable-only.jsonl", "x\ny\n");

  const auto records = read_records(dir.path(), kThread);
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records.back().sequence, 5U);

  const auto threads = list_threads(dir.path());
  ASSERT_EQ(threads.size(), 2U);
  EXPECT_EQ(threads[0].at("threadId").as_string(), other.to_string());
  EXPECT_EQ(threads[0].at("handles"), bj::array{});
  EXPECT_EQ(threads[0].at("bridge"), nullptr);
  const auto& first = threads[1].as_object();
  EXPECT_EQ(first.at("messages"), 4);
  EXPECT_EQ(first.at("lastSequence"), 5);
  EXPECT_EQ(first.at("handles"), (bj::array{"notes", "zed"}));
  const bj::array participants{kOwn.to_string(), kPeer.to_string()};
  EXPECT_EQ(first.at("participants"), participants);

  control::ControlStateOptions options;
  options.node_id = kOwn;
  options.state_dir = dir.path();
  const auto state = control::ControlState::create(std::move(options));
  auto call = [&](std::string_view verb, std::optional<MessagesBody> body = std::nullopt) {
    return respond(verb, body, *state);
  };
  EXPECT_EQ(call("messages-threads").at("threads").as_array().size(), 2U);
  EXPECT_EQ(call("messages-threads").at("deviceId").as_string(), kOwn.to_string());
  for (const auto* verb : {"messages-read", "messages-send"}) {
    EXPECT_EQ(call(verb).at("code"), "messages_plane_unavailable");
  }
  EXPECT_EQ(call("messages-Threads").at("code"), "unsupported_verb");
  EXPECT_EQ(call("messages-mark-read", MessagesBody{}).at("code"), "messages_thread_required");
  EXPECT_EQ(call("messages-mark-read", MessagesBody{.thread_id = Uuid::generate_v4()}).at("code"),
            "messages_thread_not_found");
  state->mark_thread_read(kThread, 40);
  const auto marked = call("messages-mark-read", MessagesBody{.thread_id = kThread});
  EXPECT_EQ(marked.at("readThrough"), 5);
  EXPECT_EQ(state->thread_read_mark(kThread), 40U);
}

// Only the thread file's first 10,000 lines count, whatever follows them: the file is read as a
// prefix of whole lines, never refused whole for its size, and a link to it is followed.
TEST(MessagesThreads, TheFirstTenThousandLinesAreReadWhateverFollowsThem) {
  const auto sequences = [](const std::vector<MessageRecord>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& record : records) out.push_back(record.sequence);
    return out;
  };
  const auto line = [](std::uint64_t sequence) {
    return record_line(kThread, sequence, "2026-01-01T00:00:00Z", "");
  };
  const std::string name = "messages/" + kThread.to_string() + ".jsonl";

  struct Case {
    const char* what;
    std::string content;
    std::vector<std::uint64_t> read;
  };
  std::string ten_thousand_and_one;
  for (std::uint64_t i = 1; i <= 10001; ++i) ten_thousand_and_one += line(i) + "\n";
  std::vector<std::uint64_t> first_ten_thousand;
  for (std::uint64_t i = 1; i <= 10000; ++i) first_ten_thousand.push_back(i);
  const std::string invalid_utf8 = "\xff\xfe";
  const std::vector<Case> cases = {
      {"10,001 lines", ten_thousand_and_one, first_ten_thousand},
      {"a line past any record's length is skipped",
       line(1) + "\n" + std::string(kMaxThreadLineBytes + 10, 'x') + "\n" + line(3) + "\n",
       {1, 3}},
      {"a last line without its line end", line(1) + "\n" + line(2), {1, 2}},
      {"bytes that are not UTF-8 among the lines read", line(1) + "\n" + invalid_utf8 + "\n", {}},
      {"bytes that are not UTF-8 past the lines read", ten_thousand_and_one + invalid_utf8 + "\n",
       first_ten_thousand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvo_test::TempDir dir;
    dir.write(name, c.content);
    EXPECT_EQ(sequences(read_records(dir.path(), kThread)), c.read);
    const auto threads = list_threads(dir.path());
    if (c.read.empty()) {
      EXPECT_TRUE(threads.empty());
      EXPECT_FALSE(last_sequence(dir.path(), kThread));
    } else {
      ASSERT_EQ(threads.size(), 1U);
      EXPECT_EQ(threads[0].at("messages"), c.read.size());
      EXPECT_EQ(threads[0].at("lastSequence"), c.read.back());
      EXPECT_EQ(last_sequence(dir.path(), kThread), c.read.back());
    }
  }

  // A link is followed to the thread; a FIFO, named directly or through a link, is no thread and
  // holds nothing up.
  kelvo_test::TempDir dir;
  const fs::path real = dir.write("elsewhere/thread.jsonl", line(7) + "\n");
  fs::create_directories(dir.path() / "messages");
  fs::create_symlink(real, dir.path() / name);
  EXPECT_EQ(sequences(read_records(dir.path(), kThread)), std::vector<std::uint64_t>{7});
  fs::remove(dir.path() / name);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "fifo", dir.path() / name);
  EXPECT_TRUE(read_records(dir.path(), kThread).empty());
  EXPECT_TRUE(list_threads(dir.path()).empty());
}

}  // namespace
}  // namespace kelvo_agent::messages
