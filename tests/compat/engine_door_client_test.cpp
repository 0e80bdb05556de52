// Real clients against the engine door of the real daemon on Ollama's door port 11435: the
// Ollama client library's calls, the OpenAI client library's models and chats on sealed pool
// runs, then curl for each refusal of the door and of its caller checks, the 33rd connection,
// and silent connections cut at the head deadline.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine_server/engine_door_server.hpp"
#include "agent_core/runners/runner.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/abandoned_chats.hpp"
#include "support/base64.hpp"
#include "support/collection_shards.hpp"
#include "support/daemon_events.hpp"
#include "support/loopback_ports.hpp"
#include "support/needs.hpp"
#include "support/settled_count.hpp"
#include "support/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;
using kelvo_test::RunningProcess;

constexpr std::uint16_t kDoor = 11435;
const fs::path kClient = KELVO_OLLAMA_CLIENT_DIR;
const fs::path kDoorOpenAi = KELVO_OPENAI_CLIENT_DIR;
const std::string kBase = "http://127.0.0.1:11435";
const std::string kDoorChatDigest = "sha256:" + std::string(64, 'c');
const std::string kDoorAnswer = "Sealed words from the pool, through the door.";
const std::string kDoorQuestion = "what comes through the door?";

// One OpenAI client library call against the door; any key will do, the door has no callers.
// With `own_retries` the library retries as it does for its users.
bj::object door_openai(const std::string& script, std::vector<std::string> arguments,
                       bool own_retries = false) {
  std::vector<std::string> words{KELVO_NODE, (kDoorOpenAi / script).string(), kBase + "/v1",
                                 "sk-any-key-the-door-ignores"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  if (own_retries) env["KELVO_CLIENT_RETRIES"] = "default";
  const auto done = kelvo_test::run_process(KELVO_NODE, words, env);
  if (done.status != 0) throw std::runtime_error(done.err);
  const auto start = done.out.rfind('\n', done.out.size() >= 2 ? done.out.size() - 2 : 0);
  return bj::parse(done.out.substr(start == std::string::npos ? 0 : start + 1)).as_object();
}

std::string door_chat(bj::object extra = {}) {
  bj::object request{
      {"model", "chat"},
      {"messages", bj::array{bj::object{{"role", "user"}, {"content", kDoorQuestion}}}}};
  for (const auto& [key, value] : extra) request[key] = value;
  return bj::serialize(request);
}

const std::string kDoorEmbedder = "sha256:" + std::string(64, 'e');
const std::vector<float> kDoorVector = {0.25f, -2.0f, 0.1f, 8.0f};

std::vector<double> door_vector() { return {kDoorVector.begin(), kDoorVector.end()}; }

// A JSON array of numbers as doubles, so 8 and 8.0 read alike.
std::vector<double> door_numbers(const bj::value& value) {
  std::vector<double> out;
  for (const auto& number : value.as_array()) out.push_back(number.to_number<double>());
  return out;
}

// curl's view of one request: "<status> <code>" from the door's refusal body, or the status
// alone when the body names no code.
std::string curl_code(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const auto done = kelvo_test::run_process("/usr/bin/curl", words, {{"PATH", "/usr/bin:/bin"}});
  const auto split = done.out.rfind('\n');
  if (split == std::string::npos) return "curl failed: " + done.err;
  const std::string status = done.out.substr(split + 1);
  boost::system::error_code error;
  const auto body = bj::parse(done.out.substr(0, split), error);
  if (error || !body.is_object()) return status;
  // The door's own refusals carry "code" at the top, the OpenAI-shaped ones inside "error".
  const auto* inner = body.as_object().if_contains("error");
  const auto& holder =
      inner != nullptr && inner->is_object() ? inner->as_object() : body.as_object();
  const auto* code = holder.if_contains("code");
  if (code == nullptr || !code->is_string()) return status;
  return status + " " + std::string(code->as_string());
}

class EngineDoorClients : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_NEED_PRIVATE_HOST();
    ASSERT_TRUE(kelvo_test::loopback_port_free(kDoor));
    std::ofstream(node_.policy_path, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0,"engineDoor":true,)"
        << R"("engineDoorLmStudio":false})";
    node_.hub.script({.method = "GET",
                      .path = "/v1/agent/consume/models",
                      .status = 200,
                      .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                              R"("poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
                              R"("generatedAt":"2026-12-14T10:00:00Z","candidateCount":2,)"
                              R"("fitBasis":"f","trustBasis":"b","models":[)"
                              R"({"name":"llama3.2:3b","kind":"chat","architecture":"llama",)"
                              R"("parameterSize":"3B","quantization":"Q4_K_M",)"
                              R"("contextLength":8192,"sizeBytes":2019393189,"digest":"d",)"
                              R"("availability":{"state":"warm"}},)"
                              R"({"name":"nomic-embed","kind":"embedding","embeddingLength":4,)"
                              R"("digest":")" +
                              kDoorEmbedder + R"("}]})"});
    // The pool's serving node opens the door's sealed inputs and answers these vectors.
    serve_vectors(kDoorVector);
    start_agent();
  }

  void start_agent() {
    agent_ = std::make_unique<RunningProcess>(
        kelvo_test::owner_node::kAgent,
        std::vector<std::string>{kelvo_test::owner_node::kAgent.string(), "run"}, node_.env());
    const auto bound = kelvo_test::until_daemon_event(*agent_, "engine-door-bound", 30s);
    ASSERT_TRUE(bound) << agent_->transcript();
    ASSERT_EQ(bound->at("port"), kDoor);
  }

  // Whatever the request, the pool's node answers these floats, in vectors of the door's width.
  void serve_vectors(const std::vector<float>& floats) {
    node_.hub.serving(
        bj::object{{"runners", bj::array{kelvo_agent_core::runner::embed_serve_runner_digest()}},
                   {"embeddingDigest", kDoorEmbedder},
                   {"dimensions", kDoorVector.size()},
                   {"vectorsBase64", kelvo_support::base64::encode_standard(
                                         kelvo_test::collection_shards::float_bytes(floats))}});
  }

  // The pool's serving node plays the models and the runs from here on, chats and embeddings.
  void serve_chats_and_embeddings() {
    node_.hub.unscript("GET", "/v1/agent/consume/models");
    node_.hub.serving(
        {{"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest(),
                               kelvo_agent_core::runner::embed_serve_runner_digest()}},
         {"nodes", bj::array{bj::object{}}},
         {"chatDigest", kDoorChatDigest},
         {"answer", kDoorAnswer},
         {"embeddingDigest", kDoorEmbedder},
         {"dimensions", kDoorVector.size()},
         {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  }

  void TearDown() override {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    EXPECT_TRUE(kelvo_test::until_daemon_event(*agent_, "shutdown", 30s)) << agent_->transcript();
    EXPECT_EQ(agent_->wait(15s), 0);
  }

  Node node_;
  std::unique_ptr<RunningProcess> agent_;
};

TEST_F(EngineDoorClients, OllamaClientLibraryListsShowsAndEmbedsSealedOnThePool) {
  const auto run = kelvo_test::run_process(
      KELVO_NODE,
      {KELVO_NODE, (kClient / "client.mjs").string(), kBase, "llama3.2:3b", "nomic-embed"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, bj::object> calls;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto call = bj::parse(line).as_object();
    calls[std::string(call.at("call").as_string())] = std::move(call);
  }
  ASSERT_EQ(calls.size(), 7U) << run.out;

  const auto& listed = calls.at("list");
  ASSERT_EQ(listed.at("ok"), true) << bj::serialize(listed);
  const auto& models = listed.at("value").at("models").as_array();
  ASSERT_EQ(models.size(), 1U) << bj::serialize(listed);
  EXPECT_EQ(models[0].at("name"), "llama3.2:3b");
  EXPECT_EQ(models[0].at("size"), 2019393189);
  EXPECT_EQ(models[0].at("details").at("family"), "llama");
  EXPECT_EQ(models[0].at("details").at("quantization_level"), "Q4_K_M");

  const auto& running = calls.at("ps");
  ASSERT_EQ(running.at("ok"), true) << bj::serialize(running);
  // Only a warm model counts as running.
  ASSERT_EQ(running.at("value").at("models").as_array().size(), 1U) << bj::serialize(running);

  const auto& shown = calls.at("show");
  ASSERT_EQ(shown.at("ok"), true) << bj::serialize(shown);
  EXPECT_EQ(shown.at("value").at("model_info").at("general.architecture"), "llama");
  EXPECT_EQ(shown.at("value").at("model_info").at("llama.context_length"), 8192);

  struct Refused {
    const char* call;
    int status;
  };
  const auto& embedded = calls.at("embed");
  ASSERT_EQ(embedded.at("ok"), true) << bj::serialize(embedded) << agent_->transcript();
  ASSERT_EQ(embedded.at("value").at("embeddings").as_array().size(), 1U);
  EXPECT_EQ(door_numbers(embedded.at("value").at("embeddings").at(0)), door_vector());
  EXPECT_EQ(embedded.at("value").at("model"), "nomic-embed");
  EXPECT_EQ(embedded.at("value").at("load_duration"), 0);
  EXPECT_EQ(embedded.at("value").at("prompt_eval_count"), 7);
  const auto& legacy = calls.at("embeddings");
  ASSERT_EQ(legacy.at("ok"), true) << bj::serialize(legacy);
  EXPECT_EQ(door_numbers(legacy.at("value").at("embedding")), door_vector());

  for (const Refused& refused : {Refused{"show-unknown", 404}, Refused{"embed-chat-model", 409}}) {
    const auto& call = calls.at(refused.call);
    EXPECT_EQ(call.at("ok"), false) << refused.call;
    EXPECT_EQ(call.at("status"), refused.status) << bj::serialize(call);
  }
  EXPECT_EQ(std::string(calls.at("embed-chat-model").at("error").as_string())
                .rfind("model_is_not_an_embedding_model: ", 0),
            0U)
      << bj::serialize(calls.at("embed-chat-model"));
  // The door's own refusal reads as its code, not as a bare "Not Found".
  EXPECT_EQ(calls.at("show-unknown").at("error"), "engine_door_model_unknown");

  // Every listing and card is one hub request, and so is each embedding's model choice.
  std::size_t asked = 0;
  std::string wire;
  for (const auto& request : node_.hub.requests()) {
    if (request.path.starts_with("/v1/agent/consume/models")) ++asked;
    wire += request.body;
  }
  EXPECT_EQ(asked, 7U);
  // The door seals every embedding: the text never crossed the hub.
  EXPECT_EQ(wire.find("what the door keeps sealed"), std::string::npos);
}

TEST_F(EngineDoorClients, OpenAiClientEmbedsSealedThroughTheDoorWithoutAnOperation) {
  const fs::path client = KELVO_OPENAI_CLIENT_DIR;
  KELVO_NEED(fs::exists(client / "node_modules" / "openai"), "no OpenAI client library");
  for (const std::string format : {"float", "base64"}) {
    SCOPED_TRACE(format);
    const bj::object request{{"model", "nomic-embed"},
                             {"input", "what the door keeps sealed"},
                             {"encoding_format", format}};
    // The door takes any key: it has no callers to tell apart.
    const auto run = kelvo_test::run_process(KELVO_NODE,
                                             {KELVO_NODE, (client / "embed.mjs").string(),
                                              kBase + "/v1", "unused-key", bj::serialize(request)},
                                             {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto answer = bj::parse(run.out).as_object();
    ASSERT_TRUE(answer.contains("response")) << run.out << agent_->transcript();
    const auto& response = answer.at("response").as_object();
    const auto& embedding = response.at("data").at(0).at("embedding");
    if (format == "float") {
      EXPECT_EQ(door_numbers(embedding), door_vector());
    } else {
      EXPECT_EQ(embedding, bj::value(kelvo_support::base64::encode_standard(
                               kelvo_test::collection_shards::float_bytes(kDoorVector))));
    }
    EXPECT_EQ(response.at("model"), bj::value(kDoorEmbedder));
    EXPECT_TRUE(response.at("kelvo").at("operationId").is_null());
    EXPECT_EQ(response.at("kelvo").at("promptCustody"), "sealed");
  }
}

// Bodies of 4 and 8 MiB, far over the door's bound, are refused 413 before they are read; the
// door reads and drops the rest of the upload before it closes, so the library reads the 413
// every time rather than a connection reset under its upload.
TEST_F(EngineDoorClients, EveryOversizedBodyReadsItsPayloadTooLarge) {
  const fs::path client = KELVO_OPENAI_CLIENT_DIR;
  KELVO_NEED(fs::exists(client / "node_modules" / "openai"), "no OpenAI client library");
  for (const int mebibytes : {4, 8}) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    const auto run =
        kelvo_test::run_process(KELVO_NODE,
                                {KELVO_NODE, (client / "oversized.mjs").string(), kBase + "/v1",
                                 "unused-key", std::to_string(mebibytes), "20"},
                                {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto tally = bj::parse(run.out).as_object();
    EXPECT_EQ(tally.at("statuses"), (bj::object{{"413", 20}})) << run.out;
    EXPECT_EQ(tally.at("others"), bj::array{}) << run.out;
    const auto* refused = tally.at("statuses").as_object().if_contains("413");
    RecordProperty("payloadTooLargeOf20At" + std::to_string(mebibytes) + "MiB",
                   refused != nullptr ? refused->to_number<int>() : 0);
  }
}

// A stop while the door waits for an embedding's vectors ends the wait with the drain's answer,
// which the library raises without trying again: the hub hears one run, however the library's
// own retries are set.
TEST_F(EngineDoorClients, AStopDuringAnEmbeddingRaisesTheDrainAndPostsOneRun) {
  node_.hub.serving(
      bj::object{{"runners", bj::array{kelvo_agent_core::runner::embed_serve_runner_digest()}},
                 {"embeddingDigest", kDoorEmbedder},
                 {"dimensions", kDoorVector.size()},
                 {"embedPending", true}});
  const bj::object request{{"model", "nomic-embed"}, {"input", "what the door keeps sealed"}};
  RunningProcess embedding(KELVO_NODE,
                           {KELVO_NODE, (kDoorOpenAi / "embed.mjs").string(), kBase + "/v1",
                            "sk-any-key-the-door-ignores", bj::serialize(request)},
                           {{"PATH", "/usr/bin:/bin"}, {"KELVO_CLIENT_RETRIES", "default"}});
  const auto count = [this](std::string_view method, std::string_view prefix) {
    return std::ranges::count_if(node_.hub.requests(), [&](const auto& seen) {
      return seen.method == method && seen.path.starts_with(prefix);
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count("GET", "/v1/agent/consume/embeddings/") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(count("GET", "/v1/agent/consume/embeddings/"), 0) << agent_->transcript();
  agent_->signal(SIGTERM);

  const auto line = embedding.next_line(20s);
  ASSERT_TRUE(line) << agent_->transcript();
  const auto error = bj::parse(*line).at("error").as_object();
  EXPECT_EQ(error.at("status"), 503) << *line;
  EXPECT_EQ(error.at("code"), "daemon_draining") << *line;
  EXPECT_NE(std::string(error.at("message").as_string()).find("ask again once the daemon is back"),
            std::string::npos)
      << *line;
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent_, "shutdown", 30s)) << agent_->transcript();
  EXPECT_EQ(agent_->wait(15s), 0);
  agent_.reset();
  EXPECT_EQ(count("POST", "/v1/agent/consume/embeddings"), 1);
}

// A stop while the hub holds the door's post that starts a run: the run may have started, so the
// door answers at the drain with "daemon_draining" and "x-should-retry: false", which the library
// raises without asking again, and the hub hears one post. A listing the hub holds ends the same
// way, having started nothing.
TEST_F(EngineDoorClients, AStopWhileTheHubHoldsTheRunStartRaisesTheDrainAndPostsOnce) {
  serve_chats_and_embeddings();
  struct Held {
    std::string name;
    std::string method;
    std::string path;  // the hub's route the hub holds
    std::vector<std::string> client;
    std::string told;  // in the message
    std::string figure;  // the property its time is recorded under
  };
  const auto library = [](const std::string& script, const std::string& request) {
    return std::vector<std::string>{KELVO_NODE, (kDoorOpenAi / script).string(), kBase + "/v1",
                                    "sk-any-key-the-door-ignores", request};
  };
  const std::string may_have_started = "the run may have started, and this door cannot look it up";
  const std::vector<Held> cases = {
      {"a chat", "POST", "/v1/agent/consume/llm-runs", library("chat.mjs", door_chat()),
       may_have_started, "chatAnsweredAfterSignalMs"},
      {"an embedding", "POST", "/v1/agent/consume/embeddings",
       library("embed.mjs", bj::serialize(bj::object{{"model", "pool/auto"}, {"input", "held"}})),
       may_have_started, "embeddingAnsweredAfterSignalMs"},
      {"the tags listing",
       "GET",
       "/v1/agent/consume/models",
       {"/usr/bin/curl", "-s", "-i", "--max-time", "20", "-w", "\n", kBase + "/api/tags"},
       "nothing was started",
       "listingAnsweredAfterSignalMs"},
  };
  const auto count = [this](const Held& held) {
    return std::ranges::count_if(node_.hub.requests(), [&](const auto& seen) {
      return seen.method == held.method && seen.path.starts_with(held.path);
    });
  };
  for (const auto& held : cases) {
    SCOPED_TRACE(held.name);
    if (!agent_) start_agent();
    node_.hub.script({.method = held.method, .path = held.path, .stall = "headers"});
    const auto before = count(held);
    RunningProcess client(held.client.front(), held.client,
                          {{"PATH", "/usr/bin:/bin"}, {"KELVO_CLIENT_RETRIES", "default"}});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count(held) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(count(held), before + 1) << agent_->transcript();
    agent_->signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();

    std::string answer;
    while (const auto line = client.next_line(20s)) answer += *line + "\n";
    const auto took = std::chrono::steady_clock::now() - signalled;
    if (held.client.front() == KELVO_NODE) {
      ASSERT_FALSE(answer.empty()) << agent_->transcript();
      const auto error = bj::parse(answer).at("error").as_object();
      EXPECT_EQ(error.at("status"), 503) << answer;
      EXPECT_EQ(error.at("code"), "daemon_draining") << answer;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
      EXPECT_NE(answer.find("x-should-retry: false"), std::string::npos) << answer;
      EXPECT_NE(answer.find("daemon_draining"), std::string::npos) << answer;
    }
    EXPECT_NE(answer.find(held.told), std::string::npos) << answer;
    // Told at the drain's start, not once the hub's transfers are dropped at its end.
    EXPECT_LT(took, 8s);
    RecordProperty(
        held.figure,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(kelvo_test::until_daemon_event(*agent_, "shutdown", 30s)) << agent_->transcript();
    EXPECT_EQ(agent_->wait(15s), 0);
    agent_.reset();
    EXPECT_EQ(count(held), before + 1) << "the library asked again";
    node_.hub.unscript(held.method, held.path);
  }
}

// The run may have started once the hub has the door's post: the hub takes it and never
// answers, or answers a poll of the run with a body that does not read. The door's answer keeps
// its status and code, says that the run may have started and carries "x-should-retry: false",
// so the library, with its own retries as its users have them, posts one run for one ask.
TEST_F(EngineDoorClients, AnAskWhoseRunMayHaveStartedPostsOneRun) {
  serve_chats_and_embeddings();
  const std::string chats = "/v1/agent/consume/llm-runs";
  const std::string embeddings = "/v1/agent/consume/embeddings";
  const auto posts = [this](const std::string& route) {
    return std::ranges::count_if(node_.hub.requests(), [&](const auto& seen) {
      return seen.method == "POST" && seen.path == route;
    });
  };
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                               {"KELVO_CLIENT_RETRIES", "default"}};
  const auto library = [&](const std::string& script, const std::string& request) {
    return std::make_unique<RunningProcess>(
        KELVO_NODE,
        std::vector<std::string>{KELVO_NODE, (kDoorOpenAi / script).string(), kBase + "/v1",
                                 "sk-any-key-the-door-ignores", request},
        env);
  };
  const auto curl = [&](const std::string& route, const std::string& request) {
    return std::make_unique<RunningProcess>(
        "/usr/bin/curl",
        std::vector<std::string>{"curl", "-s", "-i", "--max-time", "90", "-w", "\n", "-d", request,
                                 kBase + route},
        env);
  };
  const auto output = [](RunningProcess& asked) {
    std::string out;
    while (const auto line = asked.next_line(150s)) out += *line + "\n";
    return out;
  };
  const std::string embed_request =
      bj::serialize(bj::object{{"model", "pool/auto"}, {"input", "what the door keeps sealed"}});
  const std::string told = "the run may have started";
  // The library raised the door's refusal: its status and code, and what it was told.
  const auto raised = [&](const std::string& out, const char* name) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(out.empty()) << agent_->transcript();
    const auto error = bj::parse(out).at("error").as_object();
    EXPECT_EQ(error.at("status"), 502) << out;
    EXPECT_EQ(error.at("code"), "consume_hub_unreachable") << out;
    EXPECT_NE(std::string(error.at("message").as_string()).find(told), std::string::npos) << out;
  };
  // curl shows the head: the door's own word not to retry.
  const auto headed = [&](const std::string& out, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 502 ")) << out;
    EXPECT_NE(out.find("x-should-retry: false"), std::string::npos) << out;
    EXPECT_NE(out.find(told), std::string::npos) << out;
  };

  // The run exists, and the hub's answer about it does not read.
  const auto undecodable_polls = [&](const std::string& route, const std::string& receipt_extra) {
    const auto job = kelvo_support::Uuid::generate_v4().to_string();
    node_.hub.script({.method = "POST",
                      .path = route,
                      .status = 202,
                      .body = R"({"schemaVersion":"kelvo.contracts/1","jobId":")" + job +
                              R"(","outcome":"joined","promptCustody":"sealed",)"
                              R"("trustBasis":"pool-members",)" +
                              receipt_extra + "}",
                      .once = true});
    node_.hub.script(
        {.method = "GET", .path = route + "/" + job, .status = 200, .body = "not json"});
  };
  const std::string chat_receipt = R"("modelDigest":")" + kDoorChatDigest + R"(")";
  const std::string embed_receipt = R"("modelDigest":")" + kDoorEmbedder + R"(","dimensions":4)";
  {
    const auto chat_posts = posts(chats);
    undecodable_polls(chats, chat_receipt);
    auto asked = library("chat.mjs", door_chat());
    raised(output(*asked), "a chat whose poll does not read");
    EXPECT_EQ(posts(chats), chat_posts + 1);
    RecordProperty("chatRunsPostedWhenAPollDoesNotRead",
                   static_cast<int>(posts(chats) - chat_posts));
  }
  {
    const auto embed_posts = posts(embeddings);
    undecodable_polls(embeddings, embed_receipt);
    auto asked = library("embed.mjs", embed_request);
    raised(output(*asked), "an embedding whose poll does not read");
    EXPECT_EQ(posts(embeddings), embed_posts + 1);
    RecordProperty("embeddingRunsPostedWhenAPollDoesNotRead",
                   static_cast<int>(posts(embeddings) - embed_posts));
    undecodable_polls(embeddings, embed_receipt);
    auto ollama = curl("/api/embed", embed_request);
    headed(output(*ollama), "an Ollama embedding whose poll does not read");
    EXPECT_EQ(posts(embeddings), embed_posts + 2);
  }

  // The hub takes each post and never answers: every ask is made at once, so their waits for
  // the hub client's limit run together.
  node_.hub.script({.method = "POST", .path = chats, .stall = "headers"});
  node_.hub.script({.method = "POST", .path = embeddings, .stall = "headers"});
  const auto chat_posts = posts(chats);
  const auto embed_posts = posts(embeddings);
  auto chat = library("chat.mjs", door_chat());
  auto embedding = library("embed.mjs", embed_request);
  auto chat_head = curl("/v1/chat/completions", door_chat());
  auto ollama_head = curl("/api/embed", embed_request);
  raised(output(*chat), "a chat whose post is held");
  raised(output(*embedding), "an embedding whose post is held");
  headed(output(*chat_head), "curl's chat whose post is held");
  headed(output(*ollama_head), "curl's Ollama embedding whose post is held");
  // Each library and each curl asked once, and each ask reached the hub once.
  EXPECT_EQ(posts(chats), chat_posts + 2);
  EXPECT_EQ(posts(embeddings), embed_posts + 2);
  // curl never asks again: the rest are the library's.
  RecordProperty("chatRunsPostedByTheLibraryWhenTheStartIsHeld",
                 static_cast<int>(posts(chats) - chat_posts - 1));
  RecordProperty("embeddingRunsPostedByTheLibraryWhenTheStartIsHeld",
                 static_cast<int>(posts(embeddings) - embed_posts - 1));
}

TEST_F(EngineDoorClients, OpenAiClientListsAndChatsOnSealedPoolRunsWithoutAJournal) {
  // The fake hub's serving pool plays the models and the runs from here on.
  node_.hub.unscript("GET", "/v1/agent/consume/models");
  node_.hub.serving({{"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
                     {"nodes", bj::array{bj::object{}}},
                     {"chatDigest", kDoorChatDigest},
                     {"embeddingDigest", "sha256:" + std::string(64, 'e')},
                     {"answer", kDoorAnswer},
                     {"chunks", 3},
                     {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});

  const auto listed = door_openai("models.mjs", {});
  ASSERT_TRUE(listed.contains("models")) << bj::serialize(listed);
  ASSERT_EQ(listed.at("models").as_array().size(), 1U) << bj::serialize(listed);
  EXPECT_EQ(listed.at("models").at(0).at("id"), "chat");

  const auto whole = door_openai("chat.mjs", {door_chat()});
  ASSERT_TRUE(whole.contains("completion")) << bj::serialize(whole) << agent_->transcript();
  const auto& completion = whole.at("completion").as_object();
  const auto& choice = completion.at("choices").at(0).as_object();
  EXPECT_EQ(choice.at("message").at("content"), bj::value(kDoorAnswer));
  EXPECT_EQ(choice.at("finish_reason"), "stop");
  EXPECT_EQ(completion.at("model"), bj::value(kDoorChatDigest));
  const auto& kelvo = completion.at("kelvo").as_object();
  // No app, so no operation; a named model's answer still says how it was chosen.
  EXPECT_FALSE(kelvo.contains("operationId")) << bj::serialize(kelvo);
  EXPECT_EQ(kelvo.at("routing").at("basis"), "the-caller-named-it") << bj::serialize(kelvo);
  EXPECT_EQ(kelvo.at("routing").at("promptCustody"), "sealed");

  const auto streamed = door_openai("chat.mjs", {door_chat({{"stream", true}})});
  ASSERT_TRUE(streamed.contains("streamed")) << bj::serialize(streamed);
  EXPECT_EQ(streamed.at("streamed").at("text"), bj::value(kDoorAnswer));
  EXPECT_EQ(streamed.at("streamed").at("finish"), "stop");
  const auto& opening = streamed.at("streamed").at("kelvo").at(0).as_object();
  EXPECT_FALSE(opening.contains("operationId"));
  EXPECT_EQ(opening.at("routing").at("requested"), "chat") << bj::serialize(opening);

  // The door takes no custody word, not even "sealed".
  const auto refused =
      door_openai("chat.mjs", {door_chat({{"kelvo", bj::object{{"promptCustody", "sealed"}}}})});
  ASSERT_TRUE(refused.contains("error")) << bj::serialize(refused);
  EXPECT_EQ(refused.at("error").at("name"), "BadRequestError");
  EXPECT_EQ(refused.at("error").at("code"), "prompt_custody_not_on_the_engine_door");
  EXPECT_EQ(refused.at("error").at("param"), "kelvo.promptCustody");

  // Without a journal an idempotency key means nothing here: the same ask twice is two runs.
  const std::string key = "door-key-0123456789abcdef";
  ASSERT_TRUE(door_openai("chat.mjs", {door_chat(), key}).contains("completion"));
  ASSERT_TRUE(door_openai("chat.mjs", {door_chat(), key}).contains("completion"));

  std::size_t posts = 0;
  std::string wire;
  for (const auto& request : node_.hub.requests()) {
    if (request.method == "POST" && request.path == "/v1/agent/consume/llm-runs") ++posts;
    wire += request.body;
  }
  EXPECT_EQ(posts, 4U);
  EXPECT_EQ(wire.find(kDoorQuestion), std::string::npos);
  EXPECT_EQ(wire.find(kDoorAnswer), std::string::npos);
  // The serving node opened every one of them.
  const auto opened = node_.hub.opened();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 4) << opened;
}

// The Ollama client library's chosen calls, by name.
std::map<std::string, bj::object> ollama_calls(const std::vector<std::string>& names) {
  std::vector<std::string> words{KELVO_NODE, (kClient / "client.mjs").string(), kBase,
                                 "llama3.2:3b", "nomic-embed"};
  words.insert(words.end(), names.begin(), names.end());
  const auto run = kelvo_test::run_process(KELVO_NODE, words, {{"PATH", "/usr/bin:/bin"}});
  if (run.status != 0) throw std::runtime_error(run.err);
  std::map<std::string, bj::object> calls;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto call = bj::parse(line).as_object();
    calls[std::string(call.at("call").as_string())] = std::move(call);
  }
  return calls;
}

TEST_F(EngineDoorClients, RefusalsShowTheirCodeAndCauseAndAMiscountedAnswerIsRefused) {
  const auto unknown = ollama_calls({"chat"}).at("chat");
  EXPECT_EQ(unknown.at("ok"), false);
  EXPECT_EQ(unknown.at("status"), 404);
  EXPECT_EQ(unknown.at("error"), "engine_door_route_unknown");

  // The pool's node answers three vectors for two inputs: no caller gets them paired wrongly.
  serve_vectors(std::vector<float>(kDoorVector.size() * 3, 0.5f));
  const auto embedded = ollama_calls({"embed-two"}).at("embed-two");
  EXPECT_EQ(embedded.at("ok"), false) << bj::serialize(embedded);
  EXPECT_EQ(embedded.at("status"), 502);
  // The run exists: asking again would post another.
  EXPECT_EQ(embedded.at("error"),
            "embed_result_size_mismatch: 3 vectors came for 2 inputs; the run may have started");
  const auto openai =
      door_openai("embed.mjs",
                  {bj::serialize(bj::object{{"model", "nomic-embed"},
                                            {"input", bj::array{"first text", "second text"}}})},
                  true);
  ASSERT_TRUE(openai.contains("error")) << bj::serialize(openai);
  EXPECT_EQ(openai.at("error").at("name"), "InternalServerError");
  EXPECT_EQ(openai.at("error").at("status"), 502);
  EXPECT_EQ(openai.at("error").at("code"), "embed_result_size_mismatch");
  const auto posts = [this](std::string_view route) {
    return std::ranges::count_if(node_.hub.requests(), [route](const auto& request) {
      return request.method == "POST" && request.path == route;
    });
  };
  // One run each: the library did not retry the 502.
  EXPECT_EQ(posts("/v1/agent/consume/embeddings"), 2);

  // A hub that limits the door's chat before any run: the library's own backoff follows the
  // Retry-After and its retry is answered.
  node_.hub.unscript("GET", "/v1/agent/consume/models");
  node_.hub.serving({{"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
                     {"chatDigest", kDoorChatDigest},
                     {"answer", kDoorAnswer}});
  node_.hub.script({.method = "POST",
                    .path = "/v1/agent/consume/llm-runs",
                    .status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = R"({"code":"consume_rate_limited","cause":"slow down",)"
                            R"("retryAfterSeconds":1})",
                    .once = true});
  const auto limited = door_openai("chat.mjs", {door_chat()}, true);
  ASSERT_TRUE(limited.contains("completion")) << bj::serialize(limited);
  EXPECT_EQ(posts("/v1/agent/consume/llm-runs"), 2);

  // The hub cannot list: each library shows the door's code and its cause.
  node_.hub.script({.method = "GET",
                    .path = "/v1/agent/consume/models",
                    .status = 500,
                    .body = R"({"code":"internal"})"});
  const auto listed = ollama_calls({"list"}).at("list");
  const std::string said(listed.at("error").as_string());
  EXPECT_TRUE(said.starts_with("engine_door_pool_unreachable: ") && said.size() > 30) << said;
  const auto models = door_openai("models.mjs", {});
  ASSERT_TRUE(models.contains("error")) << bj::serialize(models);
  EXPECT_EQ(models.at("error").at("code"), "engine_door_pool_unreachable");
  EXPECT_EQ(models.at("error").at("message"), bj::value("502 " + said.substr(30)));
}

TEST_F(EngineDoorClients, CurlHearsEachRefusalOfTheDoorAndItsCallerChecks) {
  struct Row {
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {{kBase + "/api/version"}, "200"},
      {{"-H", "Host: evil.example", kBase + "/api/tags"}, "403 engine_door_host_refused"},
      {{"-H", "Host: 127.0.0.1:11434", kBase + "/api/tags"}, "403 engine_door_host_refused"},
      {{"-H", "Origin: https://evil.example", kBase + "/api/tags"},
       "403 engine_door_origin_refused"},
      {{"-H", "Origin: null", kBase + "/api/tags"}, "403 engine_door_origin_refused"},
      {{"-H", "Origin: http://localhost:3000", kBase + "/api/tags"}, "200"},
      {{kBase + "/nowhere"}, "404 engine_door_route_unknown"},
      {{"-X", "DELETE", kBase + "/api/tags"}, "404 engine_door_route_unknown"},
      {{"-d", "not json", kBase + "/api/show"}, "400 engine_door_body_not_json"},
      {{"-d", "{}", kBase + "/api/show"}, "400 engine_door_model_name_required"},
      {{"-d", R"({"model":"nomic-embed"})", kBase + "/api/show"}, "404 engine_door_model_unknown"},
      {{"-d", "not json", kBase + "/v1/chat/completions"}, "400 app_body_not_json"},
      {{"-d",
        R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"hi"}],)"
        R"("kelvo":{"collections":["handbook"]}})",
        kBase + "/v1/chat/completions"},
       "403 collections_not_on_the_engine_door"},
      {{"-d", "not json", kBase + "/api/embed"}, "400 engine_door_body_not_json"},
      {{"-d", R"({"input":"x"})", kBase + "/api/embed"}, "400"},
      {{"-d", R"({"model":"nomic-embed","prompt":["a","b"]})", kBase + "/api/embeddings"}, "400"},
      {{"-d", R"({"model":"nomic-embed","input":"x","dimensions":8})", kBase + "/v1/embeddings"},
       "400 unsupported_parameter"},
      {{"-d", R"({"model":"nomic-embed","input":"x"})", kBase + "/v1/embeddings"}, "200"},
      // Every door ask is sealed: its embeddings take no custody word either.
      {{"-d", R"({"model":"nomic-embed","input":"x","kelvo":{"promptCustody":"hub-readable"}})",
        kBase + "/v1/embeddings"},
       "400 prompt_custody_not_on_the_engine_door"},
      {{"-d", R"({"model":"nomic-embed","input":"x","kelvo":{"promptCustody":"sealed"}})",
        kBase + "/v1/embeddings"},
       "400 prompt_custody_not_on_the_engine_door"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(curl_code(row.arguments), row.expected) << row.arguments.back();
  }

  node_.hub.script({.method = "GET",
                    .path = "/v1/agent/consume/models",
                    .status = 500,
                    .body = R"({"code":"internal"})"});
  EXPECT_EQ(curl_code({kBase + "/api/tags"}), "502 engine_door_pool_unreachable");

  // The owner closes the door: the next request hears it before the port is let go.
  std::ofstream(node_.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"engineDoor":false})";
  EXPECT_EQ(curl_code({kBase + "/api/version"}), "403 engine_door_disabled");
}

// A head the door refuses carries the error object of the route it names: OpenAI's under /v1/,
// Ollama's error text elsewhere, where the clients would otherwise show a bare status.
TEST_F(EngineDoorClients, AHeadRefusalCarriesTheRoutesErrorObject) {
  const auto refused = door_openai("chat.mjs", {door_chat(), "too-short"});
  ASSERT_TRUE(refused.contains("error")) << bj::serialize(refused);
  EXPECT_EQ(refused.at("error").at("name"), "BadRequestError") << bj::serialize(refused);
  EXPECT_EQ(refused.at("error").at("code"), "app_idempotency_key_invalid");

  const auto done =
      kelvo_test::run_process("/usr/bin/curl",
                              {"curl", "-s", "--max-time", "20", "-H", "Idempotency-Key: too-short",
                               "-d", "{}", kBase + "/api/show"},
                              {{"PATH", "/usr/bin:/bin"}});
  boost::system::error_code error;
  const auto body = bj::parse(done.out, error);
  ASSERT_FALSE(error) << done.out;
  EXPECT_EQ(body.at("error"), "app_idempotency_key_invalid") << done.out;
}

TEST_F(EngineDoorClients, SpeakingClientTakesTheOldestSilentPermitAndSilentOnesAreCut) {
  std::vector<int> silent;
  for (int i = 0; i < 32; ++i) {
    const int fd = kelvo_test::connect_loopback(kDoor);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  // Every permit is held by a silent connection: curl, the 33rd, takes the oldest one's.
  EXPECT_EQ(curl_code({kBase + "/api/version"}), "200");
  std::string taken(1024, '\0');
  const auto received = ::recv(silent.front(), taken.data(), taken.size(), 0);
  taken.resize(received > 0 ? static_cast<std::size_t>(received) : 0);
  EXPECT_TRUE(taken.starts_with("HTTP/1.1 503 ")) << "answered busy: " << taken;
  EXPECT_NE(taken.find("\"engine_door_busy\""), std::string::npos) << taken;
  ::close(silent.front());
  silent.erase(silent.begin());

  // Each silent connection is answered and closed once its head deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (const int fd : silent) {
    std::string answer;
    char chunk[1024];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    ::close(fd);
  }
  EXPECT_EQ(curl_code({kBase + "/api/version"}), "200");
}

// Chats the app gives up on end with it, leaving the door's places to the next chat and the hub
// unread; a stream cut by the daemon's stop raises an error in the library's for-await instead
// of ending as if the answer were whole.
TEST_F(EngineDoorClients, AbandonedChatsFreeTheirPlacesAndAStopRaisesInAStream) {
  node_.hub.unscript("GET", "/v1/agent/consume/models");
  const auto pool = [](bj::object extra) {
    bj::object config{
        {"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
        {"nodes", bj::array{bj::object{}}},
        {"chatDigest", kDoorChatDigest},
        {"answer", kDoorAnswer},
        {"chunks", 3},
        {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}};
    for (const auto& [key, value] : extra) config[key] = value;
    return config;
  };
  // Each read hands out one character, so no run is done while the app waits.
  node_.hub.serving(pool({{"sliceChars", 1}}));
  const auto run_posts = [this] {
    std::size_t posts = 0;
    for (const auto& request : node_.hub.requests()) {
      if (request.method == "POST" && request.path == "/v1/agent/consume/llm-runs") ++posts;
    }
    return posts;
  };
  // The app gives up once the hub has heard the runs the door got to post.
  const auto ended = kelvo_test::abandon_once_posted(
      KELVO_NODE,
      {KELVO_NODE, (kDoorOpenAi / "abandon.mjs").string(), kBase + "/v1",
       "sk-any-key-the-door-ignores", "40", door_chat()},
      {{"PATH", "/usr/bin:/bin"}}, run_posts, 60s);
  ASSERT_TRUE(ended) << "no run was posted, or the app did not report" << agent_->transcript();
  ASSERT_NE(ended->find("APIUserAbortError null null"), std::string::npos) << *ended;
  const auto run_reads = [this] {
    std::size_t reads = 0;
    for (const auto& request : node_.hub.requests()) {
      if (request.method == "GET" && request.path.starts_with("/v1/agent/consume/llm-runs/")) {
        ++reads;
      }
    }
    return reads;
  };
  // The runs are still unfinished at the hub, yet the door has room at once.
  EXPECT_EQ(curl_code({"--max-time", "2", kBase + "/api/version"}), "200");
  // A door still polling would read each run every half second.
  EXPECT_TRUE(kelvo_test::count_settles(run_reads, 1500ms, 15s))
      << "the hub was read for runs whose app had gone";
  node_.hub.serving(pool({}));
  const auto asked = std::chrono::steady_clock::now();
  const auto next = door_openai("chat.mjs", {door_chat()});
  // Answered within 2 s on a quiet machine (the client's own start included); bounded loosely.
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited, 5s);
  RecordProperty(
      "nextChatMilliseconds",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_TRUE(next.contains("completion")) << bj::serialize(next) << agent_->transcript();

  node_.hub.serving(pool({{"sliceChars", 1}}));
  const auto before = run_reads();
  RunningProcess streaming(KELVO_NODE,
                           {KELVO_NODE, (kDoorOpenAi / "chat.mjs").string(), kBase + "/v1",
                            "sk-any-key-the-door-ignores", door_chat({{"stream", true}})},
                           {{"PATH", "/usr/bin:/bin"}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (run_reads() < before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  agent_->signal(SIGTERM);
  const auto line = streaming.next_line(20s);
  ASSERT_TRUE(line) << agent_->transcript();
  const auto error = bj::parse(*line).as_object();
  ASSERT_TRUE(error.contains("error")) << *line;
  EXPECT_EQ(error.at("error").at("name"), "APIError") << *line;
  EXPECT_EQ(error.at("error").at("code"), "daemon_draining") << *line;
  const auto drained = kelvo_test::until_daemon_event(*agent_, "drain-complete", 20s);
  ASSERT_TRUE(drained) << agent_->transcript();
  EXPECT_EQ(drained->at("streamsTold"), 1);
  EXPECT_EQ(agent_->wait(15s), 0);
  agent_.reset();
}

// A stop while the door waits for runs, whole or streamed, ends both with the drain, and neither
// names a look-up route: the door has none.
TEST_F(EngineDoorClients, AStopEndsTheDoorsChatsWithTheDrainAndNoRouteItLacks) {
  node_.hub.unscript("GET", "/v1/agent/consume/models");
  // Each read hands out one character, so no run is done while the clients wait.
  node_.hub.serving({{"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
                     {"nodes", bj::array{bj::object{}}},
                     {"chatDigest", kDoorChatDigest},
                     {"answer", kDoorAnswer},
                     {"chunks", 3},
                     {"sliceChars", 1},
                     {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  const auto stream_reads = [this] {
    std::set<std::string> read;
    for (const auto& request : node_.hub.requests()) {
      if (request.path.find("/stream") != std::string::npos) {
        read.insert(request.path.substr(0, request.path.find("/stream")));
      }
    }
    return read.size();
  };
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  const auto words = [](const std::string& request) {
    return std::vector<std::string>{KELVO_NODE, (kDoorOpenAi / "chat.mjs").string(), kBase + "/v1",
                                    "sk-any-key-the-door-ignores", request};
  };
  RunningProcess whole(KELVO_NODE, words(door_chat()), env);
  RunningProcess streamed(KELVO_NODE, words(door_chat({{"stream", true}})), env);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stream_reads() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(stream_reads(), 2U) << agent_->transcript();
  agent_->signal(SIGTERM);

  const std::string told =
      "the daemon is stopping; this door cannot resume the run \u2014 ask again once the daemon "
      "is back";
  const auto line = whole.next_line(20s);
  ASSERT_TRUE(line) << agent_->transcript();
  const auto error = bj::parse(*line).at("error").as_object();
  EXPECT_EQ(error.at("name"), "InternalServerError") << *line;
  EXPECT_EQ(error.at("status"), 503) << *line;
  EXPECT_EQ(error.at("code"), "daemon_draining") << *line;
  EXPECT_EQ(error.at("body").at("message"), bj::value(told)) << *line;
  EXPECT_EQ(line->find("/v1/"), std::string::npos) << *line;

  const auto frame = streamed.next_line(20s);
  ASSERT_TRUE(frame) << agent_->transcript();
  const auto told_stream = bj::parse(*frame).at("error").as_object();
  EXPECT_EQ(told_stream.at("name"), "APIError") << *frame;
  EXPECT_EQ(told_stream.at("code"), "daemon_draining") << *frame;
  EXPECT_EQ(frame->find("/v1/"), std::string::npos) << *frame;
  EXPECT_NE(frame->find("this door cannot resume the run"), std::string::npos) << *frame;

  const auto drained = kelvo_test::until_daemon_event(*agent_, "drain-complete", 20s);
  ASSERT_TRUE(drained) << agent_->transcript();
  EXPECT_EQ(agent_->wait(15s), 0);
  agent_.reset();
}

// Forty calls at once, with 32 places on the port: the hub holds every call the door passes on
// until each of the forty has reached it or been refused, so the door is full by construction.
// Every call ends in its answer or in the busy refusal the library raises, none in a connection
// error.
TEST_F(EngineDoorClients, FortyCallsAtOnceEndInAnswersOrTheBusyRefusal) {
  constexpr std::size_t kCalls = 40;
  const std::string busy = "InternalServerError 503 engine_door_busy";
  node_.hub.script({.method = "GET",
                    .path = "/v1/agent/consume/models",
                    .status = 200,
                    .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                            R"("poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
                            R"("generatedAt":"2026-12-14T10:00:00Z","candidateCount":1,)"
                            R"("fitBasis":"f","trustBasis":"b","models":[)"
                            R"({"name":"llama3.2:3b","kind":"chat","architecture":"llama",)"
                            R"("digest":"d","availability":{"state":"warm"}}]})",
                    .gate = "crowd"});
  RunningProcess crowd(KELVO_NODE,
                       {KELVO_NODE, (kDoorOpenAi / "crowd.mjs").string(), kBase + "/v1",
                        "sk-any-key-the-door-ignores", std::to_string(kCalls)},
                       {{"PATH", "/usr/bin:/bin"}});
  const auto at_hub = [this] {
    std::size_t held = 0;
    for (const auto& request : node_.hub.requests()) {
      held += request.path == "/v1/agent/consume/models";
    }
    return held;
  };
  // The calls the door has no place for end first, each refused as busy; the others wait at the
  // hub, one per place.
  std::size_t refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (refused + at_hub() < kCalls && std::chrono::steady_clock::now() < deadline) {
    const auto line = crowd.next_line(200ms);
    if (!line) continue;
    const auto ended = bj::parse(*line).as_object();
    ASSERT_TRUE(ended.contains("ended")) << *line;
    EXPECT_EQ(ended.at("ended").as_string(), busy) << "before the hub answered anything";
    ++refused;
  }
  // Every place is at work while the hub holds its calls, and no call beyond them reaches it:
  // the calls without a place found the door full.
  EXPECT_EQ(at_hub(), kelvo_agent::engine_server::kDoorPermits) << crowd.transcript();
  EXPECT_EQ(refused, kCalls - kelvo_agent::engine_server::kDoorPermits) << crowd.transcript();
  node_.hub.open_gate("crowd");
  ASSERT_EQ(crowd.wait(60s), 0) << crowd.transcript();
  std::string last;
  while (auto line = crowd.next_line(2s)) last = *line;
  const auto tally = bj::parse(last).as_object();
  std::int64_t calls = 0;
  for (const auto& [outcome, count] : tally) {
    calls += count.to_number<std::int64_t>();
    EXPECT_TRUE(outcome == "ok" || outcome == busy) << bj::serialize(tally);
  }
  EXPECT_EQ(calls, static_cast<std::int64_t>(kCalls));
  EXPECT_TRUE(tally.contains(busy)) << "no call found the door full: " << bj::serialize(tally);
}

}  // namespace
