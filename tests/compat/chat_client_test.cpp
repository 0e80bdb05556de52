// The OpenAI and Anthropic client libraries ask the real daemon's gateway for chats; the fake hub
// over TLS plays the pool, whose serving node opens the sealed prompt and seals its answer back.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../integration/owner_node_fixture.hpp"
#include "agent/app_operations/app_operations_owner.hpp"
#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/abandoned_chats.hpp"
#include "support/base64.hpp"
#include "support/collection_shards.hpp"
#include "support/settled_count.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using kelvo_test::owner_node::kAgent;

const fs::path kChatOpenAiDir = KELVO_OPENAI_CLIENT_DIR;
const fs::path kChatAnthropicDir = KELVO_ANTHROPIC_CLIENT_DIR;
constexpr std::string_view kChatKey = "sk-local-chat-placeholder";
constexpr std::string_view kChatPool = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const std::string kChatDigest = "sha256:" + std::string(64, 'c');
const std::string kChatAnswer = "The pool says hello from a sealed node.";
const std::string kChatQuestion = "what does the pool say?";

bj::object chat_pool_config(bj::object extra = {}) {
  bj::object config{{"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
                    {"nodes", bj::array{bj::object{}}},
                    {"chatDigest", kChatDigest},
                    {"answer", kChatAnswer},
                    {"chunks", 3},
                    {"poolId", kChatPool}};
  for (const auto& [key, value] : extra) config[key] = value;
  return config;
}

bj::object chat_last_line(const std::string& out) {
  const auto start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return bj::parse(out.substr(start == std::string::npos ? 0 : start + 1)).as_object();
}

std::string user_chat(std::string_view content, bj::object extra = {}) {
  bj::object request{{"model", "chat"},
                     {"messages", bj::array{bj::object{{"role", "user"}, {"content", content}}}}};
  for (const auto& [key, value] : extra) request[key] = value;
  return bj::serialize(request);
}

std::string anthropic_chat(std::string_view content, bj::object extra = {}) {
  bj::object request{{"model", "chat"},
                     {"max_tokens", 64},
                     {"messages", bj::array{bj::object{{"role", "user"}, {"content", content}}}}};
  for (const auto& [key, value] : extra) request[key] = value;
  return bj::serialize(request);
}

// The daemon with app connections on, its gateway bound, and the placeholder key allowed.
class ChatClientDaemon {
 public:
  kelvo_test::owner_node::Node node;
  std::unique_ptr<kelvo_test::RunningProcess> agent;
  std::string base;
  bj::value token_id;
  // What the library raised on the first use, before the owner allowed the key.
  bj::object consent_ask;
  // The clients' environment; KELVO_CLIENT_RETRIES=default keeps each library's own retries.
  std::map<std::string, std::string> client_env{{"PATH", "/usr/bin:/bin"}};

  explicit ChatClientDaemon(bj::object pool = {},
                            const std::map<std::string, std::string>& daemon_env = {}) {
    std::ofstream(node.policy_path)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
    node.hub.serving(chat_pool_config(std::move(pool)));
    auto env = node.env();
    for (const auto& [name, value] : daemon_env) env[name] = value;
    agent = std::make_unique<kelvo_test::RunningProcess>(
        kAgent, std::vector<std::string>{kAgent, "run"}, env);
    const auto bound = event("app-gateway-bound");
    if (!bound) throw std::runtime_error("no gateway: " + agent->transcript());
    base = "http://127.0.0.1:" + std::to_string(bound->at("port").to_number<int>());
    // The first use asks the owner; the owner allows it.
    const auto asked = openai(user_chat("hi"));
    if (!asked.contains("error"))
      throw std::runtime_error("no consent ask: " + bj::serialize(asked));
    consent_ask = asked.at("error").as_object();
    const auto status = control("status");
    const auto* apps = status.if_contains("apps");
    if (apps == nullptr || !apps->as_object().contains("pending") ||
        apps->at("pending").as_array().size() != 1) {
      throw std::runtime_error("no pending ask: " + bj::serialize(asked) + bj::serialize(status));
    }
    const auto asks = apps->at("pending").as_array();
    token_id = control("app-approve", {{"requestId", asks[0].at("requestId")}}).at("tokenId");
  }

  ~ChatClientDaemon() {
    if (agent) {
      agent->signal(SIGTERM);
      (void)agent->wait(10s);
    }
  }

  bj::object control(std::string_view verb, bj::object app = {}) const {
    bj::object request{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}};
    if (!app.empty()) request["app"] = std::move(app);
    auto answer = kelvo_agent::control_client::request(node.socket_path, request, 5s, 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  }

  std::optional<bj::object> event(std::string_view name) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = agent->next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      boost::system::error_code error;
      auto value = bj::parse(*line, error);
      if (error || !value.is_object()) continue;
      const auto* found = value.as_object().if_contains("event");
      if (found != nullptr && found->is_string() && found->as_string() == name) {
        return value.as_object();
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> openai_words(const std::string& request,
                                        const std::string& key = "") const {
    std::vector<std::string> words{KELVO_NODE, (kChatOpenAiDir / "chat.mjs").string(), base + "/v1",
                                   std::string(kChatKey), request};
    if (!key.empty()) words.push_back(key);
    return words;
  }

  bj::object openai(const std::string& request, const std::string& key = "") const {
    const auto done = kelvo_test::run_process(KELVO_NODE, openai_words(request, key), client_env);
    if (done.status != 0) throw std::runtime_error(done.err);
    return chat_last_line(done.out);
  }

  bj::object anthropic(std::string_view mode, const std::string& request,
                       const std::string& key = "") const {
    std::vector<std::string> words{KELVO_NODE,
                                   (kChatAnthropicDir / "messages.mjs").string(),
                                   base,
                                   std::string(kChatKey),
                                   std::string(mode),
                                   request};
    if (!key.empty()) words.push_back(key);
    const auto done = kelvo_test::run_process(KELVO_NODE, words, client_env);
    if (done.status != 0) throw std::runtime_error(done.err);
    return chat_last_line(done.out);
  }

  // A resume path followed with the library's own call: "retrieve" or "get" for OpenAI,
  // "anthropic" for the Anthropic library's get.
  bj::object resume(std::string_view call, const std::string& what) const {
    const bool anthropic = call == "anthropic";
    std::vector<std::string> words{
        KELVO_NODE, ((anthropic ? kChatAnthropicDir : kChatOpenAiDir) / "resume.mjs").string(),
        anthropic ? base : base + "/v1", std::string(kChatKey)};
    if (!anthropic) words.emplace_back(call);
    words.push_back(what);
    const auto done = kelvo_test::run_process(KELVO_NODE, words, client_env);
    if (done.status != 0) throw std::runtime_error(done.err);
    return chat_last_line(done.out);
  }

  bj::object embed(const std::string& request, const std::string& key = "") const {
    std::vector<std::string> words{KELVO_NODE, (kChatOpenAiDir / "embed.mjs").string(),
                                   base + "/v1", std::string(kChatKey), request};
    if (!key.empty()) words.push_back(key);
    const auto done = kelvo_test::run_process(KELVO_NODE, words, client_env);
    if (done.status != 0) throw std::runtime_error(done.err);
    return chat_last_line(done.out);
  }

  std::size_t embed_posts() const {
    std::size_t posts = 0;
    for (const auto& request : node.hub.requests()) {
      if (request.method == "POST" && request.path == "/v1/agent/consume/embeddings") ++posts;
    }
    return posts;
  }

  std::size_t run_posts() const {
    std::size_t posts = 0;
    for (const auto& request : node.hub.requests()) {
      if (request.method == "POST" && request.path == "/v1/agent/consume/llm-runs") ++posts;
    }
    return posts;
  }

  std::string wire() const {
    std::string all;
    for (const auto& request : node.hub.requests())
      all += request.path + "\n" + request.body + "\n";
    return all;
  }
};

TEST(ChatClients, BothLibrariesGetTheSealedAnswerWholeAndStreamed) {
  ChatClientDaemon daemon;

  const auto whole = daemon.openai(user_chat(kChatQuestion));
  ASSERT_TRUE(whole.contains("completion")) << bj::serialize(whole) << daemon.agent->transcript();
  const auto& completion = whole.at("completion").as_object();
  const auto& choice = completion.at("choices").as_array().at(0).as_object();
  EXPECT_EQ(choice.at("message").at("content"), bj::value(kChatAnswer));
  EXPECT_EQ(choice.at("finish_reason"), "stop");
  EXPECT_EQ(completion.at("model"), bj::value(kChatDigest));
  EXPECT_TRUE(completion.at("kelvo").as_object().contains("operationId"));

  const auto streamed = daemon.openai(user_chat(kChatQuestion, {{"stream", true}}));
  ASSERT_TRUE(streamed.contains("streamed")) << bj::serialize(streamed);
  EXPECT_EQ(streamed.at("streamed").at("text"), bj::value(kChatAnswer));
  EXPECT_EQ(streamed.at("streamed").at("finish"), "stop");
  ASSERT_FALSE(streamed.at("streamed").at("kelvo").as_array().empty()) << bj::serialize(streamed);
  const auto& opening = streamed.at("streamed").at("kelvo").as_array().at(0).as_object();
  EXPECT_TRUE(opening.contains("operationId"));
  EXPECT_EQ(opening.at("partialTextUnverified"), true);

  const auto message = daemon.anthropic("create", anthropic_chat(kChatQuestion));
  ASSERT_TRUE(message.contains("message")) << bj::serialize(message);
  EXPECT_EQ(message.at("message").at("content").at(0).at("text"), bj::value(kChatAnswer));
  EXPECT_EQ(message.at("message").at("stop_reason"), "end_turn");

  const auto stream = daemon.anthropic("stream", anthropic_chat(kChatQuestion));
  ASSERT_TRUE(stream.contains("streamed")) << bj::serialize(stream);
  EXPECT_EQ(stream.at("streamed").at("text"), bj::value(kChatAnswer));
  EXPECT_EQ(stream.at("streamed").at("message").at("stop_reason"), "end_turn");

  // Sealed by default: the hub carried neither the question nor the answer.
  const auto wire = daemon.wire();
  EXPECT_EQ(wire.find(kChatQuestion), std::string::npos);
  EXPECT_EQ(wire.find(kChatAnswer), std::string::npos);
  EXPECT_EQ(daemon.run_posts(), 4U);
}

TEST(ChatClients, OneIdempotencyKeyIsOneRunAndAChangedMessageConflicts) {
  ChatClientDaemon daemon;
  const std::string key = "chat-key-0123456789abcdef";
  const auto first = daemon.openai(user_chat(kChatQuestion), key);
  ASSERT_TRUE(first.contains("completion")) << bj::serialize(first);
  // The same body, streamed this time, is the same chat.
  const auto again = daemon.openai(user_chat(kChatQuestion, {{"stream", true}}), key);
  ASSERT_TRUE(again.contains("streamed")) << bj::serialize(again);
  EXPECT_EQ(again.at("streamed").at("kelvo").at(0).at("jobId"),
            first.at("completion").at("kelvo").at("jobId"));
  EXPECT_EQ(daemon.run_posts(), 1U);

  const auto changed = daemon.openai(user_chat("something else"), key);
  ASSERT_TRUE(changed.contains("error")) << bj::serialize(changed);
  EXPECT_EQ(changed.at("error").at("status"), 409);
  EXPECT_EQ(changed.at("error").at("code"), "app_operation_idempotency_conflict");
  EXPECT_EQ(daemon.run_posts(), 1U);
}

TEST(ChatClients, RefusalsRaiseEachLibrarysOwnErrors) {
  ChatClientDaemon daemon;
  struct OpenAiCase {
    std::string body;
    std::string name;
    int status;
    std::string code;
    std::string message;
    std::string param;
  };
  const std::vector<OpenAiCase> openai_cases = {
      {user_chat("q", {{"n", 2}}), "BadRequestError", 400, "unsupported_parameter", "n must be 1",
       "n"},
      // Refused as stop_sequences is, never ignored: the answer would run past the stop.
      {user_chat("q", {{"stop", bj::array{"\n"}}}), "BadRequestError", 400, "unsupported_parameter",
       "stop is not supported on this pool", "stop"},
      {user_chat("q", {{"stop", "."}}), "BadRequestError", 400, "unsupported_parameter",
       "stop is not supported on this pool", "stop"},
      {user_chat("q", {{"tool_choice", "none"}}), "BadRequestError", 400, "unsupported_parameter",
       "tools are not supported", "tools"},
      {user_chat("q", {{"max_tokens", 0}}), "BadRequestError", 400, "max_tokens_over_bound",
       "max_tokens must be at least 1", "max_tokens"},
      {user_chat("q", {{"kelvo", bj::object{{"promptCustody", "open"}}}}), "BadRequestError", 400,
       "prompt_custody_unknown", "promptCustody is one of sealed, hub-readable",
       "kelvo.promptCustody"},
      {user_chat("q", {{"model", "no-such-model"}}), "ConflictError", 409, "model_not_registered",
       "", ""},
      // An image is refused, not dropped: the model would answer without it.
      {bj::serialize(bj::object{
           {"model", "chat"},
           {"messages",
            bj::array{bj::object{
                {"role", "user"},
                {"content",
                 bj::array{bj::object{{"type", "text"}, {"text", "what is in this picture?"}},
                           bj::object{{"type", "image_url"},
                                      {"image_url",
                                       bj::object{{"url", "data:image/png;base64,AA=="}}}}}}}}}}),
       "BadRequestError", 400, "unsupported_parameter",
       "content parts of type image_url are not supported; only text parts are read",
       "messages[0].content[1]"},
  };
  for (const auto& c : openai_cases) {
    SCOPED_TRACE(c.body);
    const auto answer = daemon.openai(c.body);
    ASSERT_TRUE(answer.contains("error")) << bj::serialize(answer);
    const auto& error = answer.at("error").as_object();
    EXPECT_EQ(error.at("name"), bj::value(c.name));
    EXPECT_EQ(error.at("status"), c.status);
    EXPECT_EQ(error.at("code"), bj::value(c.code));
    if (!c.message.empty()) {
      EXPECT_EQ(error.at("body").at("message"), bj::value(c.message));
    }
    if (!c.param.empty()) {
      EXPECT_EQ(error.at("param"), bj::value(c.param));
    }
  }

  struct AnthropicCase {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<AnthropicCase> anthropic_cases = {
      {anthropic_chat("q", {{"stop_sequences", bj::array{"x"}}}), 400,
       "stop_sequences is not supported on this pool"},
      {anthropic_chat("q", {{"max_tokens", 5000}}), 400,
       "max_tokens is bounded at 4096 on this pool"},
      {anthropic_chat("q", {{"system", nullptr}}), 400, "system must be text"},
      {anthropic_chat(
           "q",
           {{"messages",
             bj::array{bj::object{
                 {"role", "user"},
                 {"content", bj::array{bj::object{{"type", "text"}, {"text", "see this"}},
                                       bj::object{{"type", "image"},
                                                  {"source", bj::object{{"type", "base64"},
                                                                        {"media_type", "image/png"},
                                                                        {"data", "AA=="}}}}}}}}}}),
       400, "messages.0.content.1: image content blocks are not supported on this pool"},
  };
  for (const auto& c : anthropic_cases) {
    SCOPED_TRACE(c.body);
    const auto answer = daemon.anthropic("create", c.body);
    ASSERT_TRUE(answer.contains("error")) << bj::serialize(answer);
    const auto& error = answer.at("error").as_object();
    EXPECT_EQ(error.at("name"), "BadRequestError");
    EXPECT_EQ(error.at("status"), c.status);
    EXPECT_EQ(error.at("body").at("error").at("message"), bj::value(c.message));
  }
  EXPECT_EQ(daemon.run_posts(), 0U);

  // A stop that names nothing to stop at is no stop: the chat is answered.
  for (const auto& stop : {bj::value(nullptr), bj::value(""), bj::value(bj::array{})}) {
    SCOPED_TRACE(bj::serialize(stop));
    const auto answer = daemon.openai(user_chat(kChatQuestion, {{"stop", stop}}));
    ASSERT_TRUE(answer.contains("completion")) << bj::serialize(answer);
    EXPECT_EQ(answer.at("completion").at("choices").at(0).at("message").at("content"),
              bj::value(kChatAnswer));
  }
  EXPECT_EQ(daemon.run_posts(), 3U);

  // The gateway's own refusal before the owner allowed the key shows its code and cause.
  EXPECT_EQ(daemon.consent_ask.at("name"), "AuthenticationError");
  EXPECT_EQ(daemon.consent_ask.at("status"), 401);
  EXPECT_EQ(daemon.consent_ask.at("code"), "app_consent_pending");
  const std::string asked(daemon.consent_ask.at("message").as_string());
  EXPECT_NE(asked.find("Lumaveste is asking this machine's owner to allow this client"),
            std::string::npos)
      << asked;
}

TEST(ChatClients, ADrainEndsALongPollAndAStreamWithWhereToResume) {
  // Each read hands out one character of the sealed frames, so the runs are far from done.
  ChatClientDaemon daemon({{"sliceChars", 1}});
  kelvo_test::RunningProcess waiting(KELVO_NODE, daemon.openai_words(user_chat(kChatQuestion)),
                                     {{"PATH", "/usr/bin:/bin"}});
  kelvo_test::RunningProcess streaming(
      KELVO_NODE, daemon.openai_words(user_chat(kChatQuestion, {{"stream", true}})),
      {{"PATH", "/usr/bin:/bin"}});
  // Wait until both runs' streams are read.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::set<std::string> read;
  while (read.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& request : daemon.node.hub.requests()) {
      if (request.path.find("/stream") != std::string::npos) {
        read.insert(request.path.substr(0, request.path.find("/stream")));
      }
    }
    if (read.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(read.size(), 2U) << daemon.agent->transcript();
  daemon.agent->signal(SIGTERM);

  const auto line = waiting.next_line(20s);
  ASSERT_TRUE(line) << daemon.agent->transcript();
  const auto error = bj::parse(*line).at("error").as_object();
  EXPECT_EQ(error.at("name"), "InternalServerError") << *line;
  EXPECT_EQ(error.at("status"), 503);
  EXPECT_EQ(error.at("code"), "daemon_draining");
  EXPECT_EQ(error.at("type"), "api_error");
  const auto message = std::string(error.at("body").at("message").as_string());
  EXPECT_NE(message.find("resume with GET /v1/chat/completions/"), std::string::npos) << message;

  const auto frame = streaming.next_line(20s);
  ASSERT_TRUE(frame) << daemon.agent->transcript();
  const auto told = bj::parse(*frame).at("error").as_object();
  EXPECT_EQ(told.at("name"), "APIError") << *frame;
  EXPECT_EQ(told.at("code"), "daemon_draining");

  const auto drained = daemon.event("drain-complete");
  ASSERT_TRUE(drained) << daemon.agent->transcript();
  EXPECT_EQ(drained->at("streamsTold"), 1);
  EXPECT_EQ(drained->at("streamsOpen"), 0);
  EXPECT_EQ(daemon.agent->wait(15s), 0);
  daemon.agent.reset();
}

// Reads of the hub for runs: status and stream slices.
std::size_t run_reads(const kelvo_test::owner_node::Node& node) {
  std::size_t reads = 0;
  for (const auto& request : node.hub.requests()) {
    if (request.method == "GET" && request.path.starts_with("/v1/agent/consume/llm-runs/")) {
      ++reads;
    }
  }
  return reads;
}

// The status of the first answer to `url` that is not a 503, asked again until `limit`.
std::string served_within(const std::string& url, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string status;
  while (std::chrono::steady_clock::now() < until && (status.empty() || status == "503")) {
    status = kelvo_test::run_process(
                 "/usr/bin/curl",
                 {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", url},
                 {{"PATH", "/usr/bin:/bin"}})
                 .out;
  }
  return status;
}

// Forty chats their app gives up on while their runs are waited for: their connections end with
// them, so the next chat is answered at once and the hub hears nothing more of the abandoned runs.
TEST(ChatClients, AbandonedChatsFreeTheirPlacesAndCostNoFurtherHubRead) {
  // Each read hands out one character, so no run is done while the app waits.
  ChatClientDaemon daemon({{"sliceChars", 1}});
  // The app gives up once the hub has heard the runs the gateway got to post.
  const auto ended = kelvo_test::abandon_once_posted(
      KELVO_NODE,
      {KELVO_NODE, (kChatOpenAiDir / "abandon.mjs").string(), daemon.base + "/v1",
       std::string(kChatKey), "40", user_chat(kChatQuestion)},
      daemon.client_env, [&] { return daemon.run_posts(); }, 60s);
  ASSERT_TRUE(ended) << "no run was posted, or the app did not report"
                     << daemon.agent->transcript();
  const auto tally = chat_last_line(*ended);
  ASSERT_TRUE(tally.contains("APIUserAbortError null null")) << *ended;
  const auto posted = daemon.run_posts();
  RecordProperty("abandonedRunsPosted", static_cast<int>(posted));

  // The runs are still unfinished at the hub, yet the gateway has room long before their 240 s
  // wait for an answer would have ended, which is when places still held would come free.
  EXPECT_EQ(served_within(daemon.base + "/v1/app/hello", 60s), "200");
  // A gateway still polling would read each run every half second.
  EXPECT_TRUE(kelvo_test::count_settles([&] { return run_reads(daemon.node); }, 1500ms, 15s))
      << "the hub was read for abandoned runs after their app had gone";

  daemon.node.hub.serving(chat_pool_config());
  const auto asked = std::chrono::steady_clock::now();
  const auto next = daemon.openai(user_chat(kChatQuestion));
  // Answered within 2 s on a quiet machine (the client's own start included), and far sooner
  // than the abandoned runs' 240 s wait, behind which a gateway still holding them would keep it.
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited, 60s);
  RecordProperty(
      "nextChatMilliseconds",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_TRUE(next.contains("completion")) << bj::serialize(next) << daemon.agent->transcript();
}

TEST(ChatClients, ARunThatEndsEmptyRaisesTheLibrarysErrorWholeAndStreamed) {
  ChatClientDaemon daemon({{"jobState", "failed_exhausted"}, {"sliceChars", 1}});
  const auto whole = daemon.openai(user_chat(kChatQuestion));
  ASSERT_TRUE(whole.contains("error")) << bj::serialize(whole);
  EXPECT_EQ(whole.at("error").at("name"), "ConflictError");
  EXPECT_EQ(whole.at("error").at("status"), 409);
  EXPECT_EQ(whole.at("error").at("code"), "llm_run_failed_exhausted");

  // In a stream the status is already 200: the error frame raises the plain API error.
  const auto streamed = daemon.openai(user_chat(kChatQuestion, {{"stream", true}}));
  ASSERT_TRUE(streamed.contains("error")) << bj::serialize(streamed);
  EXPECT_EQ(streamed.at("error").at("name"), "APIError");
  EXPECT_EQ(streamed.at("error").at("code"), "llm_run_failed_exhausted");

  const auto message = daemon.anthropic("stream", anthropic_chat(kChatQuestion));
  ASSERT_TRUE(message.contains("error")) << bj::serialize(message);
  EXPECT_EQ(message.at("error").at("name"), "APIError");
  EXPECT_EQ(message.at("error").at("body").at("error").at("code"), "llm_run_failed_exhausted");
}

// The error a library raised, as the scripts print it.
struct Raised {
  std::string name;
  int status;
  std::string code;
};

Raised raised_by(const bj::object& answer) {
  if (!answer.contains("error")) return {"no error: " + bj::serialize(answer), 0, ""};
  const auto& error = answer.at("error").as_object();
  std::string code;
  if (const auto* given = error.if_contains("code"); given && given->is_string()) {
    code = given->as_string();
  } else if (const auto* body = error.if_contains("body"); body && body->is_object()) {
    // The Anthropic library keeps the whole body; its code is in "kelvo".
    const auto* kelvo = body->as_object().if_contains("kelvo");
    if (kelvo != nullptr && kelvo->is_object() && kelvo->as_object().contains("code")) {
      code = kelvo->at("code").as_string();
    }
  }
  return {std::string(error.at("name").as_string()),
          error.at("status").is_null() ? 0 : error.at("status").to_number<int>(), code};
}

std::string message_of(const bj::object& answer) {
  return std::string(answer.at("error").at("message").as_string());
}

// Forty calls at once, each held three seconds by the hub, with 32 places at the gateway: every
// call ends in its answer or in the busy refusal the library raises, none in a connection error.
TEST(ChatClients, FortyCallsAtOnceEndInAnswersOrTheBusyRefusal) {
  ChatClientDaemon daemon;
  daemon.node.hub.script(
      {.method = "GET",
       .path = "/v1/agent/consume/models",
       .status = 200,
       .body = bj::serialize(bj::object{
           {"schemaVersion", "kelvo.contracts/1"},
           {"poolId", kChatPool},
           {"generatedAt", "2026-01-01T00:00:00Z"},
           {"candidateCount", 1},
           {"fitBasis", "f"},
           {"trustBasis", "pool-members"},
           {"models", bj::array{bj::object{{"digest", kChatDigest},
                                           {"kind", "chat"},
                                           {"name", "chat"},
                                           {"promptFormat", "chatml"},
                                           {"availability", bj::object{{"state", "serving"}}}}}},
           {"notInstalled", bj::array{}}}),
       .delay_seconds = 3.0});
  const auto done = kelvo_test::run_process(KELVO_NODE,
                                            {KELVO_NODE, (kChatOpenAiDir / "crowd.mjs").string(),
                                             daemon.base + "/v1", std::string(kChatKey), "40"},
                                            daemon.client_env);
  ASSERT_EQ(done.status, 0) << done.err;
  const auto tally = chat_last_line(done.out);
  std::int64_t calls = 0;
  for (const auto& [outcome, count] : tally) {
    calls += count.to_number<std::int64_t>();
    EXPECT_TRUE(outcome == "ok" || outcome == "InternalServerError 503 app_gateway_busy")
        << bj::serialize(tally);
  }
  EXPECT_EQ(calls, 40);
  EXPECT_TRUE(tally.contains("InternalServerError 503 app_gateway_busy"))
      << "no call found the gateway full: " << bj::serialize(tally);
  RecordProperty("answeredCalls",
                 tally.contains("ok") ? static_cast<int>(tally.at("ok").to_number<int>()) : 0);
}

// A stop while a chat is replayed under its idempotency key ends the replay with the drain and
// where to resume, as it ends the first wait: not with a transport error.
TEST(ChatClients, AStopDuringAReplayedChatRaisesTheDrain) {
  // Each read hands out one character of the sealed frames, so the run is far from done.
  ChatClientDaemon daemon({{"sliceChars", 1}});
  const std::string key = "replayed-chat-000001";
  const std::string body = user_chat(kChatQuestion);
  // The first ask's client gives up; the operation and its run stay.
  const auto first = kelvo_test::run_process(
      "/usr/bin/curl",
      {"curl", "-s", "--max-time", "2", "-H", "Authorization: Bearer " + std::string(kChatKey),
       "-H", "Idempotency-Key: " + key, "-H", "Content-Type: application/json", "--data", body,
       daemon.base + "/v1/chat/completions"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(daemon.run_posts(), 1U) << first.out << daemon.agent->transcript();

  kelvo_test::RunningProcess replaying(KELVO_NODE, daemon.openai_words(body, key),
                                       {{"PATH", "/usr/bin:/bin"}});
  // Wait until the replay reads the run.
  const auto before = run_reads(daemon.node);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (run_reads(daemon.node) < before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(run_reads(daemon.node), before + 2) << daemon.agent->transcript();
  daemon.agent->signal(SIGTERM);

  const auto line = replaying.next_line(20s);
  ASSERT_TRUE(line) << daemon.agent->transcript();
  const auto raised = bj::parse(*line).as_object();
  EXPECT_EQ(raised_by(raised).name, "InternalServerError") << *line;
  EXPECT_EQ(raised_by(raised).status, 503);
  EXPECT_EQ(raised_by(raised).code, "daemon_draining");
  EXPECT_NE(message_of(raised).find("resume with GET /v1/chat/completions/"), std::string::npos)
      << message_of(raised);
  EXPECT_EQ(daemon.run_posts(), 1U) << "the replay started no second run";
  EXPECT_EQ(daemon.agent->wait(15s), 0);
  daemon.agent.reset();
}

// A head the gateway refuses before any route runs still carries the route's own error object,
// so each library raises its error with the code instead of a bare status.
TEST(ChatClients, AHeadRefusalRaisesTheLibrarysErrorWithItsCode) {
  ChatClientDaemon daemon;
  const std::string malformed_key = "too-short";
  const auto openai = daemon.openai(user_chat(kChatQuestion), malformed_key);
  EXPECT_EQ(raised_by(openai).name, "BadRequestError") << bj::serialize(openai);
  EXPECT_EQ(raised_by(openai).status, 400);
  EXPECT_EQ(raised_by(openai).code, "app_idempotency_key_invalid");
  const auto anthropic = daemon.anthropic("create", anthropic_chat(kChatQuestion), malformed_key);
  EXPECT_EQ(raised_by(anthropic).name, "BadRequestError") << bj::serialize(anthropic);
  EXPECT_EQ(raised_by(anthropic).code, "app_idempotency_key_invalid");
  EXPECT_EQ(anthropic.at("error").at("body").at("type"), "error") << bj::serialize(anthropic);
  EXPECT_EQ(daemon.run_posts(), 0U);
}

TEST(ChatClients, ARunThatNeverEndsOrEndsCancelledCostsOneRunAndOneError) {
  // Every read hands out one character from the start, so a long-polled run never ends; the
  // daemon's one-piece wait is cut to two seconds for the test.
  ChatClientDaemon daemon({{"sliceChars", 1}}, {{"KELVO_TEST_CHAT_ANSWER_WAIT_SECONDS", "2"}});
  daemon.client_env["KELVO_CLIENT_RETRIES"] = "default";
  const auto openai = daemon.openai(user_chat(kChatQuestion));
  EXPECT_EQ(raised_by(openai).name, "InternalServerError") << bj::serialize(openai);
  EXPECT_EQ(raised_by(openai).status, 504);
  EXPECT_EQ(raised_by(openai).code, "chat_completion_timeout");
  EXPECT_NE(
      message_of(openai).find("within 2s; the run continues \u2014 poll /v1/chat/completions/"),
      std::string::npos)
      << message_of(openai);
  const auto anthropic = daemon.anthropic("create", anthropic_chat(kChatQuestion));
  EXPECT_EQ(raised_by(anthropic).status, 504) << bj::serialize(anthropic);
  EXPECT_NE(message_of(anthropic).find("poll /v1/messages/"), std::string::npos);
  EXPECT_EQ(daemon.run_posts(), 2U);

  daemon.node.hub.serving(chat_pool_config({{"sliceChars", 1}, {"jobState", "cancelled"}}));
  const std::vector<bj::object> cancelled = {
      daemon.openai(user_chat(kChatQuestion)),
      daemon.anthropic("create", anthropic_chat(kChatQuestion)),
  };
  for (const auto& answer : cancelled) {
    EXPECT_EQ(raised_by(answer).name, "ConflictError") << bj::serialize(answer);
    EXPECT_EQ(raised_by(answer).status, 409);
    EXPECT_EQ(raised_by(answer).code, "llm_run_cancelled");
  }
  EXPECT_EQ(daemon.run_posts(), 4U);
}

// The text after `marker` in an error's message, up to the next space.
std::string named_after(const bj::object& answer, std::string_view marker) {
  const auto message = message_of(answer);
  const auto at = message.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return message.substr(start, message.find(' ', start) - start);
}

TEST(ChatClients, TheRunA504NamesIsFollowedWithTheLibrarysOwnLookUp) {
  ChatClientDaemon daemon({{"sliceChars", 1}}, {{"KELVO_TEST_CHAT_ANSWER_WAIT_SECONDS", "2"}});
  const auto timed_out = daemon.openai(user_chat(kChatQuestion));
  const auto job = named_after(timed_out, "poll /v1/chat/completions/");
  ASSERT_EQ(job.size(), 36U) << bj::serialize(timed_out);
  const auto anthropic_timed_out = daemon.anthropic("create", anthropic_chat(kChatQuestion));
  const auto message_job = named_after(anthropic_timed_out, "poll /v1/messages/");
  ASSERT_EQ(message_job.size(), 36U) << bj::serialize(anthropic_timed_out);

  // Still running: an error each library raises, never a completion without choices.
  const std::vector<std::pair<std::string, std::string>> looks = {
      {"retrieve", job},
      {"retrieve", "chatcmpl-" + job},
      {"anthropic", "/v1/messages/" + message_job}};
  for (const auto& [call, what] : looks) {
    SCOPED_TRACE(what);
    const auto looked = daemon.resume(call, what);
    ASSERT_TRUE(looked.contains("error")) << bj::serialize(looked);
    EXPECT_EQ(raised_by(looked).status, 503);
    EXPECT_EQ(raised_by(looked).code, "chat_run_pending");
    EXPECT_EQ(looked.at("error").at("retryAfter"), "2");
    EXPECT_NE(message_of(looked).find("look again with GET "), std::string::npos)
        << message_of(looked);
  }

  // Once the runs have ended without an answer, a look says so, as the wait would have: on every
  // state the operation reconciler settles an app's run on.
  for (const std::string state : {"cancelled", "timed_out", "quarantined"}) {
    for (const auto& ended : {job, message_job}) {
      daemon.node.hub.script(
          {.method = "GET",
           .path = "/v1/agent/consume/llm-runs/" + ended,
           .status = 200,
           .body = bj::serialize(bj::object{{"schemaVersion", "kelvo.contracts/1"},
                                            {"jobId", ended},
                                            {"jobState", state},
                                            {"queued", false},
                                            {"trustBasis", "pool-members"}})});
    }
    for (const auto& [call, what] : looks) {
      SCOPED_TRACE(what + ", " + state);
      const auto looked = daemon.resume(call, what);
      EXPECT_EQ(raised_by(looked).name, "ConflictError") << bj::serialize(looked);
      EXPECT_EQ(raised_by(looked).status, 409);
      EXPECT_EQ(raised_by(looked).code, "llm_run_" + state);
    }
  }
  EXPECT_EQ(daemon.run_posts(), 2U);
}

TEST(ChatClients, TheIdsAnAnswerCarriesAndTheOperationItNamesCanBeLookedUp) {
  ChatClientDaemon daemon;
  const auto whole = daemon.openai(user_chat(kChatQuestion));
  ASSERT_TRUE(whole.contains("completion")) << bj::serialize(whole);
  const auto& completion = whole.at("completion").as_object();
  const auto looked = daemon.resume("retrieve", std::string(completion.at("id").as_string()));
  ASSERT_TRUE(looked.contains("answer")) << bj::serialize(looked);
  EXPECT_EQ(looked.at("answer").at("choices").at(0).at("message").at("content"),
            bj::value(kChatAnswer));

  const auto message = daemon.anthropic("create", anthropic_chat(kChatQuestion));
  ASSERT_TRUE(message.contains("message")) << bj::serialize(message);
  const auto read = daemon.resume(
      "anthropic", "/v1/messages/" + std::string(message.at("message").at("id").as_string()));
  ASSERT_TRUE(read.contains("answer")) << bj::serialize(read);
  EXPECT_EQ(read.at("answer").at("content").at(0).at("text"), bj::value(kChatAnswer));

  // The approved key reads the operation its chat made, on the native route.
  const std::string operation(completion.at("kelvo").at("operationId").as_string());
  for (const std::string call : {"get", "anthropic"}) {
    const auto path =
        call == "get" ? "/app/operations/" + operation : "/v1/app/operations/" + operation;
    const auto seen = daemon.resume(call, path);
    ASSERT_TRUE(seen.contains("answer")) << call << bj::serialize(seen);
    EXPECT_EQ(seen.at("answer").at("operation").at("operationId"), bj::value(operation));
  }
}

TEST(ChatClients, AHubReadableAskLeavesThePromptWithTheHub) {
  ChatClientDaemon daemon;
  const auto asked = daemon.openai(
      user_chat(kChatQuestion, {{"kelvo", bj::object{{"promptCustody", "hub-readable"}}}}));
  ASSERT_TRUE(asked.contains("completion")) << bj::serialize(asked);
  const auto& completion = asked.at("completion").as_object();
  EXPECT_EQ(completion.at("choices").at(0).at("message").at("content"), bj::value(kChatAnswer));
  EXPECT_EQ(completion.at("kelvo").at("promptCustody"), "hub-readable")
      << bj::serialize(completion);
  EXPECT_NE(daemon.wire().find(kChatQuestion), std::string::npos);
  // Nothing was sealed, so the serving node had nothing to open.
  EXPECT_EQ(daemon.node.hub.opened(), "");
}

TEST(ChatClients, PoolAutoKeepsAConversationOnTheModelThatAnsweredIt) {
  ChatClientDaemon daemon;
  const auto turn = [](std::vector<std::pair<std::string, std::string>> said) {
    bj::array messages;
    for (const auto& [role, content] : said) {
      messages.push_back(bj::object{{"role", role}, {"content", content}});
    }
    return bj::object{{"model", "pool/auto"}, {"messages", std::move(messages)}};
  };
  const bj::value kRanked = "catalog-tags+own-usage+posted-prices+live-availability";

  // The first turn is ranked; streamed, its answer is remembered once the stream completes.
  auto first = turn({{"user", kChatQuestion}});
  first["stream"] = true;
  const auto streamed = daemon.openai(bj::serialize(first));
  ASSERT_TRUE(streamed.contains("streamed")) << bj::serialize(streamed);
  EXPECT_EQ(streamed.at("streamed").at("kelvo").at(0).at("routing").at("basis"), kRanked);
  EXPECT_EQ(streamed.at("streamed").at("text"), bj::value(kChatAnswer));

  const auto second = daemon.openai(bj::serialize(
      turn({{"user", kChatQuestion}, {"assistant", kChatAnswer}, {"user", "and then?"}})));
  ASSERT_TRUE(second.contains("completion")) << bj::serialize(second);
  EXPECT_EQ(second.at("completion").at("model"), bj::value(kChatDigest));
  EXPECT_EQ(second.at("completion").at("kelvo").at("routing").at("basis"),
            "conversation-continuation")
      << bj::serialize(second);

  // The long-polled answer is remembered too; an edited answer is a new conversation.
  const auto third = daemon.openai(bj::serialize(turn({{"user", kChatQuestion},
                                                       {"assistant", kChatAnswer},
                                                       {"user", "and then?"},
                                                       {"assistant", kChatAnswer},
                                                       {"user", "more"}})));
  ASSERT_TRUE(third.contains("completion")) << bj::serialize(third);
  EXPECT_EQ(third.at("completion").at("kelvo").at("routing").at("basis"),
            "conversation-continuation");
  const auto edited = daemon.openai(bj::serialize(
      turn({{"user", kChatQuestion}, {"assistant", "something else"}, {"user", "and then?"}})));
  ASSERT_TRUE(edited.contains("completion")) << bj::serialize(edited);
  EXPECT_EQ(edited.at("completion").at("kelvo").at("routing").at("basis"), kRanked);
}

// The pool's one embedder answers these vectors; 0.1 is not exact in float32.
const std::vector<float> kEmbedVector = {0.5f, -1.25f, 0.1f, 3.0f};
const std::string kEmbedDigest = kelvo_test::collection_shards::kEmbedder;

bj::object embedding_pool(const std::vector<float>& vector) {
  return bj::object{{"runners", bj::array{kelvo_agent_core::runner::embed_serve_runner_digest(),
                                          kelvo_agent_core::runner::llm_generate_runner_digest()}},
                    {"embeddingDigest", kEmbedDigest},
                    {"dimensions", vector.size()},
                    {"vectorsBase64", kelvo_support::base64::encode_standard(
                                          kelvo_test::collection_shards::float_bytes(vector))}};
}

std::string embed_request(bj::object extra = {}) {
  bj::object request{{"model", "embed"}, {"input", "what the embedder keeps to itself"}};
  for (const auto& [key, value] : extra) request[key] = value;
  return bj::serialize(request);
}

bj::array widened(const std::vector<float>& vector) {
  bj::array out;
  for (const float value : vector) out.emplace_back(static_cast<double>(value));
  return out;
}

// JSON numbers as doubles, so 3 and 3.0 read alike; anything else is kept as it is.
bj::value as_doubles(const bj::value& value) {
  if (!value.is_array()) return value;
  bj::array out;
  for (const auto& number : value.as_array()) {
    out.emplace_back(number.is_number() ? bj::value(number.to_number<double>()) : number);
  }
  return out;
}

// The hub refuses runs and embeddings before it acts on them. Asked without an Idempotency-Key,
// as the libraries ask, each request ends at once in the library's own error with the hub's
// code; none of them keeps a place in the journal, so a chat after three hundred is answered.
TEST(ChatClients, HubRefusalsEndAtOnceAndLeaveRoomForTheNextChat) {
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  daemon.node.hub.app_submission(
      {{"faultsOnly", true},
       {"refuse",
        {{"llm-runs",
          {{"count", 200},
           {"status", 429},
           {"code", "consume_rate_limited"},
           {"retryAfterSeconds", 30}}},
         {"embeddings", {{"count", 100}, {"status", 422}, {"code", "embedding_model_retired"}}}}}});
  // Each library asks its hundred one after the other; the three ask side by side.
  const auto repeated = [&](std::vector<std::string> words) {
    return std::async(std::launch::async, [words = std::move(words)] {
      const auto done = kelvo_test::run_process(KELVO_NODE, words, {{"PATH", "/usr/bin:/bin"}});
      if (done.status != 0) throw std::runtime_error(done.err);
      return chat_last_line(done.out);
    });
  };
  auto chats =
      repeated({KELVO_NODE, (kChatOpenAiDir / "repeated.mjs").string(), daemon.base + "/v1",
                std::string(kChatKey), "chat", "100", user_chat(kChatQuestion)});
  auto messages = repeated({KELVO_NODE, (kChatAnthropicDir / "repeated.mjs").string(), daemon.base,
                            std::string(kChatKey), "100", anthropic_chat(kChatQuestion)});
  auto embeddings =
      repeated({KELVO_NODE, (kChatOpenAiDir / "repeated.mjs").string(), daemon.base + "/v1",
                std::string(kChatKey), "embed", "100", embed_request()});
  EXPECT_EQ(chats.get(), (bj::object{{"RateLimitError 429 consume_rate_limited", 100}}))
      << daemon.agent->transcript();
  EXPECT_EQ(messages.get(), (bj::object{{"RateLimitError 429 consume_rate_limited", 100}}));
  EXPECT_EQ(embeddings.get(), (bj::object{{"ConflictError 409 embedding_model_retired", 100}}));

  const auto answered = daemon.openai(user_chat(kChatQuestion));
  ASSERT_TRUE(answered.contains("completion")) << bj::serialize(answered);
  EXPECT_EQ(answered.at("completion").at("choices").at(0).at("message").at("content"),
            bj::value(kChatAnswer));

  // The journal holds the refusals it still keeps as "refused", with the hub's codes.
  namespace ops = kelvo_agent::app_operations;
  daemon.agent->signal(SIGTERM);
  ASSERT_EQ(daemon.agent->wait(15s), 0);
  daemon.agent.reset();
  auto stored = ops::decode_journal(
      kelvo_test::read_file(daemon.node.state_dir / "app-operations" / "operations.json"),
      *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555"),
      *ops::consume_request_rules());
  ASSERT_TRUE(stored.has_value());
  std::map<std::string, std::size_t> refused;
  std::size_t completed = 0;
  for (const auto& op : stored->operations) {
    const auto viewed = ops::view(op);
    if (viewed.outcome == ops::TerminalOutcome::Refused) ++refused[*viewed.refusal_code];
    if (viewed.phase == "active" || viewed.outcome == ops::TerminalOutcome::Completed) ++completed;
  }
  EXPECT_LE(stored->operations.size(), ops::kMaxOperations);
  EXPECT_GE(refused["consume_rate_limited"] + refused["embedding_model_retired"], 250U);
  EXPECT_EQ(completed, 1U);
}

TEST(EmbeddingClients, FloatAndBase64VectorsAreTheHubsAndTheInputStaysSealed) {
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  const std::string base64 = kelvo_support::base64::encode_standard(
      kelvo_test::collection_shards::float_bytes(kEmbedVector));
  struct Row {
    bj::object extra;
    bj::value embedding;
  };
  // The library asks base64 by default and decodes it itself.
  const std::vector<Row> rows = {{{}, widened(kEmbedVector)},
                                 {{{"encoding_format", "float"}}, widened(kEmbedVector)},
                                 {{{"encoding_format", "base64"}}, bj::value(base64)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(bj::serialize(row.extra));
    const auto answer = daemon.embed(embed_request(row.extra));
    ASSERT_TRUE(answer.contains("response")) << bj::serialize(answer) << daemon.agent->transcript();
    const auto& response = answer.at("response").as_object();
    ASSERT_EQ(response.at("data").as_array().size(), 1U);
    EXPECT_EQ(as_doubles(response.at("data").at(0).at("embedding")), row.embedding);
    EXPECT_EQ(response.at("data").at(0).at("index"), 0);
    EXPECT_EQ(response.at("model"), bj::value(kEmbedDigest));
    EXPECT_EQ(response.at("usage").at("prompt_tokens"), 7);
    const auto& kelvo = response.at("kelvo").as_object();
    EXPECT_TRUE(kelvo.at("operationId").is_string());
    EXPECT_EQ(kelvo.at("promptCustody"), "sealed");
    EXPECT_EQ(kelvo.at("dimensions"), 4);
    EXPECT_EQ(kelvo.at("inputCount"), 1);
  }
  EXPECT_EQ(daemon.embed_posts(), 3U);
  EXPECT_EQ(daemon.wire().find("what the embedder keeps to itself"), std::string::npos);
}

// A stop while the gateway waits for an app's vectors ends the wait with the drain's answer,
// naming the operation to read later; the library raises it without trying again.
TEST(EmbeddingClients, AStopDuringAnEmbeddingNamesItsOperationAndPostsOnce) {
  auto pool = embedding_pool(kEmbedVector);
  pool["embedPending"] = true;
  ChatClientDaemon daemon(pool);
  std::vector<std::string> words{KELVO_NODE, (kChatOpenAiDir / "embed.mjs").string(),
                                 daemon.base + "/v1", std::string(kChatKey), embed_request()};
  kelvo_test::RunningProcess embedding(
      KELVO_NODE, words, {{"PATH", "/usr/bin:/bin"}, {"KELVO_CLIENT_RETRIES", "default"}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto polled = [&] {
    for (const auto& request : daemon.node.hub.requests()) {
      if (request.method == "GET" &&
          request.path.starts_with("/v1/agent/consume/embeddings/")) {
        return true;
      }
    }
    return false;
  };
  while (!polled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(polled()) << daemon.agent->transcript();
  daemon.agent->signal(SIGTERM);

  const auto line = embedding.next_line(20s);
  ASSERT_TRUE(line) << daemon.agent->transcript();
  const auto error = bj::parse(*line).at("error").as_object();
  EXPECT_EQ(error.at("status"), 503) << *line;
  EXPECT_EQ(error.at("code"), "daemon_draining") << *line;
  const std::string message(error.at("message").as_string());
  EXPECT_NE(message.find("the daemon is stopping; operation "), std::string::npos) << message;
  EXPECT_NE(message.find("read its outcome with GET /v1/app/operations/"), std::string::npos)
      << message;
  EXPECT_EQ(daemon.agent->wait(15s), 0);
  daemon.agent.reset();
  EXPECT_EQ(daemon.embed_posts(), 1U);
}

// A stop while the hub holds the post of an app's embedding: the run may exist, so the gateway
// answers at the drain, naming the operation to read later, and the library asks nothing more.
TEST(EmbeddingClients, AStopWhileTheHubHoldsThePostNamesTheOperationAndPostsOnce) {
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  daemon.node.hub.script(
      {.method = "POST", .path = "/v1/agent/consume/embeddings", .stall = "headers"});
  std::vector<std::string> words{KELVO_NODE, (kChatOpenAiDir / "embed.mjs").string(),
                                 daemon.base + "/v1", std::string(kChatKey), embed_request()};
  kelvo_test::RunningProcess embedding(
      KELVO_NODE, words, {{"PATH", "/usr/bin:/bin"}, {"KELVO_CLIENT_RETRIES", "default"}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (daemon.embed_posts() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(daemon.embed_posts(), 1U) << daemon.agent->transcript();
  daemon.agent->signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();

  const auto line = embedding.next_line(20s);
  ASSERT_TRUE(line) << daemon.agent->transcript();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 8s) << "told only as the drain ended";
  RecordProperty(
      "answeredAfterSignalMs",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const auto error = bj::parse(*line).at("error").as_object();
  EXPECT_EQ(error.at("status"), 503) << *line;
  EXPECT_EQ(error.at("code"), "daemon_draining") << *line;
  const std::string message(error.at("message").as_string());
  EXPECT_NE(message.find("the daemon is stopping; operation "), std::string::npos) << message;
  EXPECT_NE(message.find(" may have started its run and goes on"), std::string::npos) << message;
  EXPECT_NE(message.find("read its outcome with GET /v1/app/operations/"), std::string::npos)
      << message;
  EXPECT_EQ(daemon.agent->wait(15s), 0);
  daemon.agent.reset();
  EXPECT_EQ(daemon.embed_posts(), 1U);
}

TEST(EmbeddingClients, OneIdempotencyKeyIsOneEmbeddingRunAndAChangedInputConflicts) {
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  const std::string key = "embed-key-0123456789abcdef";
  const auto first = daemon.embed(embed_request(), key);
  ASSERT_TRUE(first.contains("response")) << bj::serialize(first) << daemon.agent->transcript();
  const auto again = daemon.embed(embed_request(), key);
  ASSERT_TRUE(again.contains("response")) << bj::serialize(again);
  EXPECT_EQ(again.at("response").at("kelvo").at("operationId"),
            first.at("response").at("kelvo").at("operationId"));
  EXPECT_EQ(again.at("response").at("kelvo").at("jobId"),
            first.at("response").at("kelvo").at("jobId"));
  EXPECT_EQ(daemon.embed_posts(), 1U);

  const auto changed = daemon.embed(embed_request({{"input", "another text"}}), key);
  ASSERT_TRUE(changed.contains("error")) << bj::serialize(changed);
  EXPECT_EQ(changed.at("error").at("status"), 409);
  EXPECT_EQ(changed.at("error").at("code"), "app_operation_idempotency_conflict");
  EXPECT_EQ(daemon.embed_posts(), 1U);
}

TEST(EmbeddingClients, RefusalsRaiseTheLibrarysOwnErrorWithCodeMessageAndParam) {
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  struct Row {
    bj::object request;
    int status;
    std::string code;
    std::string message;
    bj::value param;
  };
  const std::vector<Row> rows = {
      {{{"model", "embed"}, {"input", "x"}, {"dimensions", nullptr}},
       400,
       "unsupported_parameter",
       "dimensions are the model's own; the pool does not truncate vectors",
       "dimensions"},
      {{{"model", "embed"}, {"input", "x"}, {"encoding_format", "FLOAT"}},
       400,
       "unsupported_parameter",
       "encoding_format is float or base64",
       "encoding_format"},
      {{{"model", "embed"}, {"input", bj::array{1, 2, 3}}},
       400,
       "invalid_request",
       "input must be a string or an array of strings; token arrays are not embedded",
       "input"},
      {{{"model", "embed"}},
       400,
       "invalid_request",
       "input is required: a string or an array of strings",
       "input"},
      {{{"input", "x"}},
       400,
       "invalid_request",
       "model is required (a digest, a name, or pool/auto for the pool's one embedder)",
       "model"},
      {{{"model", "embed"}, {"input", ""}}, 400, "embed_input_empty", "", nullptr},
      {{{"model", "embed"}, {"input", bj::array{}}}, 400, "embed_inputs_too_many", "", nullptr},
      {{{"model", "embed"}, {"input", "x"}, {"kelvo", bj::object{{"promptCustody", "open"}}}},
       400,
       "prompt_custody_unknown",
       "promptCustody is one of sealed, hub-readable",
       "kelvo.promptCustody"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(bj::serialize(row.request));
    const auto answer = daemon.embed(bj::serialize(row.request));
    ASSERT_TRUE(answer.contains("error")) << bj::serialize(answer);
    const auto& error = answer.at("error").as_object();
    EXPECT_EQ(error.at("name"), "BadRequestError");
    EXPECT_EQ(error.at("status"), row.status);
    EXPECT_EQ(error.at("code"), bj::value(row.code));
    EXPECT_EQ(error.at("param"), row.param);
    if (!row.message.empty()) {
      EXPECT_EQ(error.at("body").at("message"), bj::value(row.message));
    }
  }
  EXPECT_EQ(daemon.embed_posts(), 0U);
}

// Bodies of 4 and 8 MiB, far over the route's bound, are refused 413 before they are read; the
// gateway reads and drops the rest of the upload before it closes, so the library reads the 413
// every time rather than a connection reset under its upload.
TEST(EmbeddingClients, EveryOversizedBodyReadsItsPayloadTooLarge) {
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  for (const int mebibytes : {4, 8}) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    const auto done = kelvo_test::run_process(
        KELVO_NODE,
        {KELVO_NODE, (kChatOpenAiDir / "oversized.mjs").string(), daemon.base + "/v1",
         std::string(kChatKey), std::to_string(mebibytes), "20"},
        daemon.client_env);
    ASSERT_EQ(done.status, 0) << done.err;
    const auto tally = chat_last_line(done.out);
    EXPECT_EQ(tally.at("statuses"), (bj::object{{"413", 20}})) << done.out;
    EXPECT_EQ(tally.at("others"), bj::array{}) << done.out;
    const auto* refused = tally.at("statuses").as_object().if_contains("413");
    RecordProperty("payloadTooLargeOf20At" + std::to_string(mebibytes) + "MiB",
                   refused != nullptr ? refused->to_number<int>() : 0);
  }
  EXPECT_EQ(daemon.embed_posts(), 0U);
}

TEST(EmbeddingClients, AChatWithCollectionsCitesItsPassagesAndTheHubNeverSeesThem) {
  namespace shards = kelvo_test::collection_shards;
  ChatClientDaemon daemon(embedding_pool({1.0f, 0.0f, 0.0f, 0.0f}));
  const auto held =
      shards::write_shard(daemon.node.state_dir / "collection-shards", 'a', 4,
                          {{"Alpha: credits are paid monthly.", shards::at_cosine(0.9)},
                           {"Beta: the kitchen rota.", shards::at_cosine(0.1)}});
  daemon.node.hub.script(
      {.method = "GET",
       .path = "/v1/agent/consume/collections",
       .status = 200,
       .body = bj::serialize(bj::object{
           {"schemaVersion", "kelvo.contracts/1"},
           {"poolId", kChatPool},
           {"generatedAt", "2026-12-01T00:00:00Z"},
           {"collections", bj::array{shards::collection_json('a', "handbook", "ready", 4, held)}},
           {"trustBasis", "pool-members"}})});
  const auto ask =
      user_chat(kChatQuestion, {{"kelvo", bj::object{{"collections", bj::array{"handbook"}}}}});

  // Until the owner grants it, the app may not answer with the collection.
  const auto unseen = daemon.openai(ask);
  ASSERT_TRUE(unseen.contains("error")) << bj::serialize(unseen) << daemon.agent->transcript();
  EXPECT_EQ(unseen.at("error").at("status"), 403);
  EXPECT_EQ(unseen.at("error").at("code"), "collection_not_visible_to_app");

  const auto granted =
      daemon.control("app-knowledge-set", {{"tokenId", daemon.token_id}, {"mode", "all"}});
  ASSERT_EQ(granted.at("status"), "ok") << bj::serialize(granted);
  const auto answer = daemon.openai(ask);
  ASSERT_TRUE(answer.contains("completion")) << bj::serialize(answer) << daemon.agent->transcript();
  const auto& completion = answer.at("completion").as_object();
  EXPECT_EQ(completion.at("choices").at(0).at("message").at("content"), bj::value(kChatAnswer));
  const auto& routing = completion.at("kelvo").at("routing").as_object();
  ASSERT_EQ(routing.at("citations").as_array().size(), 1U) << bj::serialize(routing);
  const auto& cited = routing.at("citations").at(0).as_object();
  EXPECT_EQ(cited.at("collectionId"), bj::value(shards::collection_id('a')));
  EXPECT_EQ(cited.at("scoreMilli"), 900);
  EXPECT_EQ(routing.at("promptCustody"), "sealed");

  // The question was embedded and asked sealed: neither it nor the passage crossed the hub.
  EXPECT_EQ(daemon.embed_posts(), 1U);
  const auto wire = daemon.wire();
  EXPECT_EQ(wire.find("credits are paid monthly"), std::string::npos);
  EXPECT_EQ(wire.find(kChatQuestion), std::string::npos);
  EXPECT_EQ(wire.find(kChatAnswer), std::string::npos);
}

TEST(ChatClients, ASubmissionTheHubDidNotConfirmIsAnErrorRaisedOnceNamingWhereToRead) {
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  // As the libraries' users have them: they retry 429 and 5xx on their own unless told not to.
  daemon.client_env["KELVO_CLIENT_RETRIES"] = "default";
  struct HubAnswer {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Streamed too, and an embedding.
    bool every_call;
    // What each library raises: the OpenAI class, the Anthropic class, status, code, and a part of
    // the message.
    std::string openai_class;
    std::string anthropic_class;
    int raised_status;
    std::string raised_code;
    std::string said;
  };
  const std::vector<HubAnswer> answers = {
      // The hub may have taken it: the run goes on and the error says where to read it.
      {"an answer that is no receipt",
       202,
       {},
       R"({"schemaVersion":"kelvo.contracts/1"})",
       true,
       "InternalServerError",
       "ServiceUnavailableError",
       503,
       "app_operation_pending",
       "GET /v1/app/operations/"},
  };
  for (const auto& hub : answers) {
    SCOPED_TRACE(hub.name);
    for (const std::string route : {"/v1/agent/consume/llm-runs", "/v1/agent/consume/embeddings"}) {
      daemon.node.hub.script({.method = "POST",
                              .path = route,
                              .status = hub.status,
                              .headers = hub.headers,
                              .body = hub.body});
    }
    const auto runs = daemon.run_posts();
    const auto embeds = daemon.embed_posts();
    std::vector<std::pair<bj::object, std::string>> chats = {
        {daemon.openai(user_chat(kChatQuestion)), hub.openai_class},
        {daemon.anthropic("create", anthropic_chat(kChatQuestion)), hub.anthropic_class}};
    if (hub.every_call) {
      chats.emplace_back(daemon.openai(user_chat(kChatQuestion, {{"stream", true}})),
                         hub.openai_class);
      chats.emplace_back(daemon.anthropic("stream", anthropic_chat(kChatQuestion)),
                         hub.anthropic_class);
    }
    for (const auto& [chat, name] : chats) {
      const auto error = raised_by(chat);
      EXPECT_EQ(error.name, name) << bj::serialize(chat);
      EXPECT_EQ(error.status, hub.raised_status);
      EXPECT_EQ(error.code, hub.raised_code);
      EXPECT_NE(message_of(chat).find(hub.said), std::string::npos) << message_of(chat);
      // The path the error names is followed with the library's own call and the same key.
      const auto operation = named_after(chat, "GET /v1/app/operations/");
      if (operation.empty()) continue;
      const bool anthropic = name == hub.anthropic_class && name != hub.openai_class;
      const auto seen = anthropic ? daemon.resume("anthropic", "/v1/app/operations/" + operation)
                                  : daemon.resume("get", "/app/operations/" + operation);
      ASSERT_TRUE(seen.contains("answer")) << bj::serialize(seen);
      EXPECT_EQ(seen.at("answer").at("operation").at("operationId"), bj::value(operation));
    }
    if (hub.every_call) {
      const auto embedded = daemon.embed(embed_request());
      EXPECT_EQ(raised_by(embedded).status, hub.raised_status) << bj::serialize(embedded);
      EXPECT_EQ(raised_by(embedded).code, hub.raised_code);
      EXPECT_EQ(daemon.embed_posts(), embeds + 1);
    }
    // One post per call: no library retried, and none waited out a Retry-After.
    EXPECT_EQ(daemon.run_posts(), runs + chats.size());
  }
}

TEST(ChatClients, AHubLimitUnderAKeyIsPostedAgainOnlyAfterItsRetryAfter) {
  ChatClientDaemon daemon;
  const auto limit = [&](int seconds) {
    daemon.node.hub.script(
        {.method = "POST",
         .path = "/v1/agent/consume/llm-runs",
         .status = 429,
         .headers = {{"Retry-After", std::to_string(seconds)}},
         .body = R"({"code":"consume_rate_limited","cause":"slow down","retryAfterSeconds":)" +
                 std::to_string(seconds) + "}",
         .once = true});
  };
  const auto posts = daemon.run_posts();
  limit(30);
  const std::string held = "chat-held-0123456789abcdef";
  const auto first = daemon.openai(user_chat(kChatQuestion), held);
  EXPECT_EQ(raised_by(first).name, "RateLimitError") << bj::serialize(first);
  EXPECT_EQ(raised_by(first).code, "consume_rate_limited");
  // Asked again at once: the limit still holds and nothing goes to the hub.
  const auto early = daemon.openai(user_chat(kChatQuestion), held);
  EXPECT_EQ(raised_by(early).status, 429) << bj::serialize(early);
  EXPECT_EQ(raised_by(early).code, "consume_rate_limited");
  EXPECT_EQ(daemon.run_posts(), posts + 1);

  limit(1);
  const std::string key = "chat-retry-0123456789abcdef";
  const auto limited = daemon.openai(user_chat(kChatQuestion), key);
  EXPECT_EQ(raised_by(limited).status, 429) << bj::serialize(limited);
  std::this_thread::sleep_for(1200ms);
  const auto answered = daemon.openai(user_chat(kChatQuestion), key);
  ASSERT_TRUE(answered.contains("completion")) << bj::serialize(answered);
  EXPECT_EQ(answered.at("completion").at("choices").at(0).at("message").at("content"),
            bj::value(kChatAnswer));
  EXPECT_EQ(daemon.run_posts(), posts + 3);

  // Without a key the library's own backoff follows the hub's Retry-After and its retry is
  // answered: the 429 does not tell it to stop.
  daemon.client_env["KELVO_CLIENT_RETRIES"] = "default";
  limit(1);
  const auto backed_off = daemon.openai(user_chat(kChatQuestion));
  ASSERT_TRUE(backed_off.contains("completion")) << bj::serialize(backed_off);
  EXPECT_EQ(daemon.run_posts(), posts + 5);
}

// The journal the daemon left, read once it has stopped.
kelvo_agent::app_operations::Journal stopped_journal(ChatClientDaemon& daemon) {
  namespace ops = kelvo_agent::app_operations;
  daemon.agent->signal(SIGTERM);
  EXPECT_EQ(daemon.agent->wait(15s), 0);
  daemon.agent.reset();
  auto stored = ops::decode_journal(
      kelvo_test::read_file(daemon.node.state_dir / "app-operations" / "operations.json"),
      *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555"),
      *ops::consume_request_rules());
  if (!stored) throw std::runtime_error("the journal did not decode");
  return std::move(*stored);
}

// A new call's reads: the model list, the pool its prompt is sealed for, and the pool its
// submission checks; its run-start post comes next.
const std::vector<std::pair<std::string, std::string>> kReadsThenPool = {
    {"GET", "/v1/agent/consume/models"},
    {"GET", "/v1/agent/consume/pool"},
    {"GET", "/v1/agent/consume/pool"}};

// The hub answers a call's reads, then refuses connections for a second, so not a byte of the
// run-start post leaves: the gateway answers that as the hub taking nothing, and the library's own
// retries end in the answer with one run at the hub, keyed or not. No attempt is left in doubt:
// a keyless one ended, a keyed one was posted again by its caller's retry.
TEST(ChatClients, ARunStartThatNeverLeftIsRetriedByTheLibraryIntoOneRun) {
  namespace ops = kelvo_agent::app_operations;
  ChatClientDaemon daemon(embedding_pool(kEmbedVector));
  daemon.client_env["KELVO_CLIENT_RETRIES"] = "default";
  struct Call {
    std::string name;
    bool embedding;
    std::string key;
  };
  const std::vector<Call> calls = {{"keyless chat", false, ""},
                                   {"keyed chat", false, "unsent-chat-0123456789"},
                                   {"keyless embedding", true, ""},
                                   {"keyed embedding", true, "unsent-embed-0123456789"}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const auto runs = daemon.run_posts();
    const auto embeds = daemon.embed_posts();
    daemon.node.hub.refuse_after(kReadsThenPool, 1.0);
    const auto answer = call.embedding ? daemon.embed(embed_request(), call.key)
                                       : daemon.openai(user_chat(kChatQuestion), call.key);
    const auto [tripped, refused] = daemon.node.hub.refusal();
    EXPECT_TRUE(tripped);
    EXPECT_GE(refused, 1U);
    if (call.embedding) {
      ASSERT_TRUE(answer.contains("response")) << bj::serialize(answer) << daemon.wire();
      EXPECT_EQ(answer.at("response").at("data").as_array().size(), 1U);
    } else {
      ASSERT_TRUE(answer.contains("completion")) << bj::serialize(answer) << daemon.wire();
      EXPECT_EQ(answer.at("completion").at("choices").at(0).at("message").at("content"),
                bj::value(kChatAnswer));
    }
    EXPECT_EQ(daemon.run_posts(), runs + (call.embedding ? 0 : 1));
    EXPECT_EQ(daemon.embed_posts(), embeds + (call.embedding ? 1 : 0));
  }
  daemon.node.hub.stop_refusing();

  const auto journal = stopped_journal(daemon);
  std::size_t ended_unsent = 0;
  std::size_t posted_again = 0;
  for (const auto& op : journal.operations) {
    const auto viewed = ops::view(op);
    EXPECT_NE(viewed.phase, "submitting") << op.operation_id.to_string();
    EXPECT_NE(viewed.phase, "cancel-pending") << op.operation_id.to_string();
    if (viewed.refusal_code == "consume_hub_unreachable") ++ended_unsent;
    if (op.caller_key_sha256 && op.submission_attempt >= 2) ++posted_again;
  }
  // The refusal met each call's run-start, not only its reads.
  EXPECT_GE(ended_unsent, 2U);
  EXPECT_EQ(posted_again, 2U);
}

// Three hundred calls, more than the journal holds, each of whose run-start posts never leaves:
// every one is answered retryable, none is left holding a place, and once the hub is back the
// next call is answered.
TEST(ChatClients, RunStartsThatNeverLeftLeaveTheJournalRoom) {
  namespace ops = kelvo_agent::app_operations;
  // The node's own cycle talks to the hub at start and then not within the test, so few of its
  // connections can take the refusal meant for a call's post.
  ChatClientDaemon daemon({}, {{"KELVO_RUN_CYCLE_SECONDS", "3600"}});
  const auto runs = daemon.run_posts();
  daemon.node.hub.refuse_after(kReadsThenPool, 30.0, 1, true);
  const auto done = kelvo_test::run_process(
      KELVO_NODE,
      {KELVO_NODE, (kChatOpenAiDir / "repeated.mjs").string(), daemon.base + "/v1",
       std::string(kChatKey), "chat", "300", user_chat(kChatQuestion)},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(done.status, 0) << done.err;
  std::size_t unsent = 0;
  std::size_t answered = 0;
  for (const auto& [outcome, count] : chat_last_line(done.out)) {
    if (outcome == "InternalServerError 502 consume_hub_unreachable") {
      unsent = count.to_number<std::size_t>();
    } else if (outcome == "ok") {
      answered = count.to_number<std::size_t>();
    } else {
      ADD_FAILURE() << outcome << ": " << bj::serialize(count) << daemon.agent->transcript();
    }
  }
  EXPECT_EQ(unsent + answered, 300U);
  // Should a connection of the node's own take a call's refusal, that call's post is answered
  // instead, as one run; the posts that never left are still more than the journal holds.
  EXPECT_GT(unsent, ops::kMaxOperations);
  EXPECT_EQ(daemon.run_posts(), runs + answered);

  daemon.node.hub.stop_refusing();
  const auto after = daemon.openai(user_chat(kChatQuestion));
  ASSERT_TRUE(after.contains("completion")) << bj::serialize(after);
  EXPECT_EQ(daemon.run_posts(), runs + answered + 1);

  const auto journal = stopped_journal(daemon);
  EXPECT_LE(journal.operations.size(), ops::kMaxOperations);
  for (const auto& op : journal.operations) {
    const auto viewed = ops::view(op);
    EXPECT_NE(viewed.phase, "submitting") << op.operation_id.to_string();
    EXPECT_NE(viewed.phase, "cancel-pending") << op.operation_id.to_string();
  }
}

}  // namespace
