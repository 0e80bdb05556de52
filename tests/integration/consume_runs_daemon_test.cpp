// Chat and embedding runs through the real `run` daemon's control socket, with the fake hub
// playing a pool of serving nodes over TLS: the node opens what the agent sealed, seals its
// answer back and signs its count, and the hub in between only ever carries ciphertext.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/runners/runner.hpp"
#include "support/base64.hpp"
#include "support/consume_daemon.hpp"
#include "support/fake_hub.hpp"
#include "support/needs.hpp"
#include "support/text.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::ConsumeDaemon;
using kelvo_test::refused;

const std::string kEmbeddingDigest = "sha256:" + std::string(64, 'e');
const std::string kAnswer = "The pool answers: grüße aus dem Knoten, sealed end to end.";
const std::string kPrompt = "what does the sealed node say?";

std::string vectors_base64() {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return kelvo_support::base64::encode_standard(bytes);
}

json::object serving_config(json::object extra = {}) {
  json::object config{
      {"runners", json::array{kelvo_agent_core::runner::embed_serve_runner_digest(),
                              kelvo_agent_core::runner::llm_generate_runner_digest()}},
      {"nodes", json::array{json::object{}}},
      {"embeddingDigest", kEmbeddingDigest},
      {"dimensions", 8},
      {"vectorsBase64", vectors_base64()},
      {"answer", kAnswer},
      {"chunks", 3}};
  for (const auto& [key, value] : extra) config[key] = value;
  return config;
}

struct RunsDaemon : ConsumeDaemon {
  RunsDaemon() { policy(true); }

  // Every byte the hub received, in one text.
  std::string wire() const {
    std::string all;
    for (const auto& request : hub.requests()) all += request.path + "\n" + request.body + "\n";
    return all;
  }

  std::string start_chat(const std::string& custody = "sealed") const {
    auto answer = ask("consume-chat-start", json::object{{"modelDigest", "pool/auto"},
                                                         {"prompt", kPrompt},
                                                         {"promptCustody", custody}});
    if (answer.at("status") != "ok") throw std::runtime_error(json::serialize(answer));
    return std::string(answer.at("jobId").as_string());
  }

  // Polls until done or refused; the text is what the answers appended, in order, and the
  // position is counted in characters.
  struct Polled {
    std::string text;
    std::optional<std::string> refusal;
    int polls = 0;
  };
  Polled poll_chat(const std::string& job, int limit = 50) const {
    Polled polled;
    while (polled.polls++ < limit) {
      const auto answer = ask(
          "consume-chat-poll",
          json::object{{"jobId", job}, {"after", kelvo_support::text::scalar_count(polled.text)}});
      if (answer.at("status") != "ok") {
        polled.refusal = std::string(answer.at("code").as_string());
        return polled;
      }
      polled.text += std::string(answer.at("appended").as_string());
      if (answer.at("done").as_bool()) return polled;
    }
    return polled;
  }
};

TEST(ConsumeRunsDaemon, ASealedEmbeddingOpensToTheNodesVectors) {
  RunsDaemon daemon;
  daemon.hub.serving(serving_config());
  const auto started = daemon.ask("consume-embed-start",
                                  json::object{{"inputs", json::array{"alpha text", "beta text"}}});
  ASSERT_EQ(started.at("status"), "ok") << json::serialize(started);
  EXPECT_EQ(started.at("promptCustody"), "sealed");
  EXPECT_EQ(started.at("inputCount"), 2);
  EXPECT_EQ(started.at("requested"), "pool/auto");
  EXPECT_EQ(started.at("modelDigest"), json::value(kEmbeddingDigest));
  const std::string job(started.at("jobId").as_string());

  // The serving node read the inputs; the hub never did.
  EXPECT_NE(daemon.hub.opened().find("alpha text"), std::string::npos);
  EXPECT_EQ(daemon.wire().find("alpha text"), std::string::npos);

  const auto polled = daemon.ask("consume-embed-poll", json::object{{"jobId", job}});
  ASSERT_EQ(polled.at("status"), "ok") << json::serialize(polled);
  EXPECT_EQ(polled.at("vectorsBase64"), json::value(vectors_base64()));
  EXPECT_EQ(polled.at("done"), true);
  ASSERT_TRUE(daemon.saw_line(R"("event":"sealed-embed-settled")", 5s));
  EXPECT_NE(daemon.agent->transcript().find(R"("sealedTo":1)"), std::string::npos);
  EXPECT_NE(daemon.agent->transcript().find(R"("verified":true)"), std::string::npos);

  // Opened once: the key is gone, and the frame is not handed out as vectors.
  EXPECT_EQ(daemon.ask("consume-embed-poll", json::object{{"jobId", job}}),
            refused("sealed_run_unknown", "no key is held for this run"));
}

TEST(ConsumeRunsDaemon, HubReadableEmbeddingsCarryTheInputsAndVectorsAsGiven) {
  RunsDaemon daemon;
  daemon.hub.serving(serving_config());
  const kelvo_test::TempDir dir;
  const auto path = dir.path() / "inputs.txt";
  std::ofstream(path) << "a\r\n\n  \nb  \n";
  const auto started =
      daemon.ask("consume-embed-start", json::object{{"inputsPath", path.string()},
                                                     {"promptCustody", "hub-readable"},
                                                     {"modelDigest", kEmbeddingDigest}});
  ASSERT_EQ(started.at("status"), "ok") << json::serialize(started);
  EXPECT_EQ(started.at("promptCustody"), "hub-readable");
  EXPECT_EQ(started.at("inputCount"), 2);
  EXPECT_EQ(started.at("requested"), json::value(kEmbeddingDigest));
  EXPECT_NE(daemon.wire().find(R"("inputs":["a","b"])"), std::string::npos);
  const auto polled =
      daemon.ask("consume-embed-poll", json::object{{"jobId", started.at("jobId")}});
  EXPECT_EQ(polled.at("vectorsBase64"), json::value(vectors_base64()));
}

TEST(ConsumeRunsDaemon, ASealedAutoRoutedChatIsOpenedAndVerifiedOnce) {
  RunsDaemon daemon;
  daemon.hub.serving(serving_config({{"sliceChars", 1000}}));
  const auto started = daemon.ask("consume-chat-start",
                                  json::object{{"modelDigest", "pool/auto"}, {"prompt", kPrompt}});
  ASSERT_EQ(started.at("status"), "ok") << json::serialize(started);
  EXPECT_EQ(started.at("sealedTo"), 1);
  EXPECT_EQ(started.at("promptCustody"), "sealed");
  EXPECT_EQ(started.at("modelDigest"), json::value("sha256:" + std::string(64, 'c')));
  ASSERT_TRUE(started.contains("routing"));
  EXPECT_EQ(started.at("routing").at("basis"),
            "catalog-tags+own-usage+posted-prices+live-availability");

  const auto polled = daemon.poll_chat(std::string(started.at("jobId").as_string()));
  ASSERT_FALSE(polled.refusal) << *polled.refusal;
  EXPECT_EQ(polled.text, kAnswer);
  ASSERT_TRUE(daemon.saw_line(R"("event":"sealed-run-settled")", 5s));
  EXPECT_NE(daemon.agent->transcript().find(R"("verified":true)"), std::string::npos);
  EXPECT_NE(daemon.hub.opened().find(kPrompt), std::string::npos);
  const std::string wire = daemon.wire();
  EXPECT_EQ(wire.find(kPrompt), std::string::npos);
  EXPECT_EQ(wire.find("grüße"), std::string::npos);

  // After settling the key is gone; the frames never go out as the answer.
  EXPECT_EQ(daemon.ask("consume-chat-poll", json::object{{"jobId", started.at("jobId")}}),
            refused("sealed_run_unknown", "no key is held for this run"));
}

TEST(ConsumeRunsDaemon, SealedAnswersAssembleAcrossSlicesAttemptsAndFaults) {
  struct Case {
    const char* name;
    json::object extra;
    std::optional<std::string> refusal;
    std::string answer = kAnswer;
  };
  const std::string second = "the second attempt's answer";
  const Case cases[] = {
      {"half a frame per slice", {{"sliceChars", 3000}}, std::nullopt},
      {"slices cut mid-line", {{"sliceChars", 997}}, std::nullopt},
      {"a new attempt still running",
       {{"sliceChars", 2000}, {"epochChange", json::object{{"afterReads", 2}, {"answer", second}}}},
       std::nullopt,
       second},
      {"a new attempt already finished",
       {{"sliceChars", 2000},
        {"epochChange", json::object{{"afterReads", 2}, {"answer", second}, {"done", true}}}},
       std::nullopt,
       second},
      {"a wrong digest", {{"tamper", "digest"}}, "sealed_answer_integrity_failed"},
      {"a flipped frame byte", {{"tamper", "frame"}}, "sealed_frame_tag_invalid"},
  };
  RunsDaemon daemon;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.hub.serving(serving_config(c.extra));
    const auto polled = daemon.poll_chat(daemon.start_chat());
    EXPECT_EQ(polled.refusal, c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(polled.text, c.answer);
    }
  }
  ASSERT_TRUE(daemon.saw_line(R"("verified":false)", 5s));
}

TEST(ConsumeRunsDaemon, FramesBeforeTheAttemptIsNamedAreKeptUntilItIs) {
  RunsDaemon daemon;
  daemon.hub.serving(serving_config({{"sliceChars", 6000}, {"noAssignmentReads", 1}}));
  const std::string job = daemon.start_chat();
  const auto first = daemon.ask("consume-chat-poll", json::object{{"jobId", job}});
  EXPECT_EQ(first.at("code"), "sealed_attempt_unknown");
  const auto polled = daemon.poll_chat(job);
  ASSERT_FALSE(polled.refusal) << *polled.refusal;
  EXPECT_EQ(polled.text, kAnswer);
}

TEST(ConsumeRunsDaemon, TwoClientsPollingOneRunOpenItOnce) {
  RunsDaemon daemon;
  daemon.hub.serving(serving_config({{"sliceChars", 1500}, {"chunks", 6}}));
  const std::string job = daemon.start_chat();
  std::atomic<int> done_seen{0};
  std::vector<RunsDaemon::Polled> results(2);
  std::vector<std::thread> clients;
  for (auto& result : results) {
    clients.emplace_back([&daemon, &job, &result, &done_seen] {
      result = daemon.poll_chat(job, 50);
      if (!result.refusal && result.text == kAnswer) ++done_seen;
    });
  }
  for (auto& client : clients) client.join();
  // One client sees the whole answer; the other holds a true prefix of it, and is refused only
  // because the run was settled meanwhile.
  EXPECT_GE(done_seen.load(), 1);
  for (const auto& result : results) {
    EXPECT_EQ(kAnswer.rfind(result.text, 0), 0u) << result.text;
    if (result.refusal) {
      EXPECT_EQ(*result.refusal, "sealed_run_unknown");
    }
  }
  ASSERT_TRUE(daemon.saw_line(R"("event":"sealed-run-settled")", 5s));
  const std::string transcript = daemon.agent->transcript();
  const auto first = transcript.find(R"("event":"sealed-run-settled")");
  EXPECT_EQ(transcript.find(R"("event":"sealed-run-settled")", first + 1), std::string::npos);
}

TEST(ConsumeRunsDaemon, TheRunVerbsRefuseWhatTheyCannotStart) {
  RunsDaemon daemon;
  daemon.hub.serving(serving_config());
  const kelvo_test::TempDir dir;
  const auto bad_text = dir.path() / "bad.txt";
  std::ofstream(bad_text) << "\xff\xfe";
  const auto long_text = dir.path() / "long.txt";
  std::ofstream(long_text) << std::string(65'537, 'a');
  const json::object prompt{{"modelDigest", "pool/auto"}, {"prompt", "hi"}};
  const auto with = [&prompt](json::object extra) {
    json::object body = prompt;
    for (const auto& [key, value] : extra) body[key] = value;
    return body;
  };
  struct Case {
    const char* verb;
    json::value body;
    json::object answer;
  };
  const Case cases[] = {
      {"consume-chat-start", nullptr, refused("consume_requires_a_body")},
      {"consume-chat-start", json::object{{"prompt", "hi"}},
       refused("consume_chat_requires_model_digest")},
      {"consume-chat-start", with({{"taskType", "coding"}}),
       refused("task_type_unknown", "the taskType enum is closed: code, general")},
      {"consume-chat-start", with({{"promptCustody", "private"}}),
       refused("prompt_custody_unknown", "promptCustody is one of sealed, hub-readable")},
      {"consume-chat-start", with({{"promptPath", "/tmp/x"}}),
       refused("consume_chat_requires_exactly_one_prompt_source")},
      {"consume-chat-start", with({{"prompt", ""}}), refused("consume_prompt_size_invalid")},
      {"consume-chat-start",
       json::object{{"modelDigest", "pool/auto"}, {"promptPath", long_text.string()}},
       refused("consume_input_too_large",
               "prompt: 65537 bytes exceeds the 65536-byte transport bound")},
      {"consume-chat-start",
       json::object{{"modelDigest", "pool/auto"}, {"promptPath", bad_text.string()}},
       refused("consume_prompt_not_utf8")},
      {"consume-chat-start",
       json::object{{"modelDigest", "pool/auto"}, {"promptPath", "relative.txt"}},
       refused("consume_path_must_be_absolute")},
      {"consume-chat-start", with({{"collections", json::array{"a", "b", "c", "d", "e"}}}),
       refused("collections_too_many", "at most 4 collections on one ask")},
      {"consume-chat-poll", nullptr, refused("consume_requires_job_id")},
      {"consume-embed-start", nullptr, refused("consume_requires_a_body")},
      {"consume-embed-start",
       json::object{{"inputs", json::array{"a"}}, {"inputsPath", bad_text.string()}},
       refused("consume_embed_requires_exactly_one_inputs_source")},
      {"consume-embed-start", json::object{{"inputsPath", bad_text.string()}},
       refused("consume_inputs_not_utf8")},
      {"consume-embed-start", json::object{{"inputs", json::array{""}}},
       refused("embed_input_empty", "every input is at least one byte")},
      {"consume-embed-poll", json::object{}, refused("consume_requires_job_id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + json::serialize(c.body));
    EXPECT_EQ(daemon.ask(c.verb, c.body), c.answer);
  }
}

// Sets or clears the immutable attribute, which keeps even root from replacing the file.
bool set_immutable(const std::filesystem::path& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST(ConsumeRunsDaemon, PinsThatCannotBeStoredLeaveTheSealStanding) {
  RunsDaemon daemon;
  daemon.hub.serving(serving_config());
  const auto pins = daemon.state_dir / "attestation-pins.json";
  std::ofstream(pins) << R"({"schemaVersion":"kelvo.attestation-pins/1","pins":{}})";
  std::filesystem::permissions(
      pins, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  KELVO_NEED(set_immutable(pins, true),
             "no immutable files here (the file system or the privilege to set them is missing)");
  struct Restore {
    std::filesystem::path path;
    ~Restore() { set_immutable(path, false); }
  } restore{pins};

  const auto started = daemon.ask("consume-chat-start",
                                  json::object{{"modelDigest", "pool/auto"}, {"prompt", kPrompt}});
  ASSERT_EQ(started.at("status"), "ok") << json::serialize(started);
  EXPECT_EQ(started.at("sealedTo"), 1);
  ASSERT_TRUE(daemon.saw_line(R"("event":"attestation-pins-unwritable")", 5s));
  EXPECT_NE(daemon.agent->transcript().find(R"("error":"Operation not permitted)"),
            std::string::npos)
      << daemon.agent->transcript();
  EXPECT_NE(daemon.hub.opened().find(kPrompt), std::string::npos);
}

TEST(ConsumeRunsDaemon, NoVerifiedServingKeyRefusesASealedStart) {
  RunsDaemon daemon;
  daemon.hub.serving(
      serving_config({{"nodes", json::array{json::object{{"binding", false}},
                                            json::object{{"agentVersion", "0.1.40"}},
                                            json::object{{"agentVersion", "0.1.12"}}}}}));
  const auto answer = daemon.ask("consume-chat-start",
                                 json::object{{"modelDigest", "pool/auto"}, {"prompt", kPrompt}});
  EXPECT_EQ(answer.at("code"), "sealed_serving_unavailable");
  const std::string cause(answer.at("cause").as_string());
  EXPECT_EQ(cause.rfind("no live machine holds a verified serving key for this runner (3 serving, "
                        "1 without a binding, 0 with an invalid binding, 0 whose attestation key "
                        "changed without a rotation record, 2 older than 0.1.41",
                        0),
            0u)
      << cause;
  EXPECT_TRUE(daemon.saw_line(R"("reason":"serving_predates_sealed_v2")", 5s));
  EXPECT_TRUE(daemon.saw_line(R"("reason":"no_serving_key_binding")", 5s));
}

}  // namespace
