// The OpenAI and Anthropic client libraries ask the real daemon's gateway for chats; the fake hub
// over TLS plays the pool, whose serving node opens the sealed prompt and seals its answer back.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "../integration/owner_node_fixture.hpp"
#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"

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

  explicit ChatClientDaemon(bj::object pool = {}) {
    std::ofstream(node.policy_path)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
    node.hub.serving(chat_pool_config(std::move(pool)));
    agent = std::make_unique<kelvo_test::RunningProcess>(
        kAgent, std::vector<std::string>{kAgent, "run"}, node.env());
    const auto bound = event("app-gateway-bound");
    if (!bound) throw std::runtime_error("no gateway: " + agent->transcript());
    base = "http://127.0.0.1:" + std::to_string(bound->at("port").to_number<int>());
    // The first use asks the owner; the owner allows it.
    const auto asked = openai(user_chat("hi"));
    if (!asked.contains("error")) throw std::runtime_error("no consent ask: " + bj::serialize(asked));
    const auto status = control("status");
    const auto* apps = status.if_contains("apps");
    if (apps == nullptr || !apps->as_object().contains("pending") ||
        apps->at("pending").as_array().size() != 1) {
      throw std::runtime_error("no pending ask: " + bj::serialize(asked) + bj::serialize(status));
    }
    const auto asks = apps->at("pending").as_array();
    control("app-approve", {{"requestId", asks[0].at("requestId")}});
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
    std::vector<std::string> words{KELVO_NODE, (kChatOpenAiDir / "chat.mjs").string(),
                                   base + "/v1", std::string(kChatKey), request};
    if (!key.empty()) words.push_back(key);
    return words;
  }

  bj::object openai(const std::string& request, const std::string& key = "") const {
    const auto done = kelvo_test::run_process(KELVO_NODE, openai_words(request, key),
                                              {{"PATH", "/usr/bin:/bin"}});
    if (done.status != 0) throw std::runtime_error(done.err);
    return chat_last_line(done.out);
  }

  bj::object anthropic(std::string_view mode, const std::string& request,
                       const std::string& key = "") const {
    std::vector<std::string> words{KELVO_NODE, (kChatAnthropicDir / "messages.mjs").string(),
                                   base, std::string(kChatKey), std::string(mode), request};
    if (!key.empty()) words.push_back(key);
    const auto done = kelvo_test::run_process(KELVO_NODE, words, {{"PATH", "/usr/bin:/bin"}});
    if (done.status != 0) throw std::runtime_error(done.err);
    return chat_last_line(done.out);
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
    for (const auto& request : node.hub.requests()) all += request.path + "\n" + request.body + "\n";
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
      {user_chat("q", {{"tool_choice", "none"}}), "BadRequestError", 400,
       "unsupported_parameter", "tools are not supported", "tools"},
      {user_chat("q", {{"max_tokens", 0}}), "BadRequestError", 400, "max_tokens_over_bound",
       "max_tokens must be at least 1", "max_tokens"},
      {user_chat("q", {{"kelvo", bj::object{{"promptCustody", "open"}}}}), "BadRequestError", 400,
       "prompt_custody_unknown", "promptCustody is one of sealed, hub-readable",
       "kelvo.promptCustody"},
      {user_chat("q", {{"model", "no-such-model"}}), "ConflictError", 409, "model_not_registered",
       "", ""},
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

TEST(ChatClients, AHubReadableAskLeavesThePromptWithTheHub) {
  ChatClientDaemon daemon;
  const auto asked = daemon.openai(
      user_chat(kChatQuestion, {{"kelvo", bj::object{{"promptCustody", "hub-readable"}}}}));
  ASSERT_TRUE(asked.contains("completion")) << bj::serialize(asked);
  const auto& completion = asked.at("completion").as_object();
  EXPECT_EQ(completion.at("choices").at(0).at("message").at("content"), bj::value(kChatAnswer));
  EXPECT_EQ(completion.at("kelvo").at("promptCustody"), "hub-readable") << bj::serialize(completion);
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
  const auto third = daemon.openai(bj::serialize(
      turn({{"user", kChatQuestion}, {"assistant", kChatAnswer}, {"user", "and then?"},
            {"assistant", kChatAnswer}, {"user", "more"}})));
  ASSERT_TRUE(third.contains("completion")) << bj::serialize(third);
  EXPECT_EQ(third.at("completion").at("kelvo").at("routing").at("basis"),
            "conversation-continuation");
  const auto edited = daemon.openai(bj::serialize(
      turn({{"user", kChatQuestion}, {"assistant", "something else"}, {"user", "and then?"}})));
  ASSERT_TRUE(edited.contains("completion")) << bj::serialize(edited);
  EXPECT_EQ(edited.at("completion").at("kelvo").at("routing").at("basis"), kRanked);
}

}  // namespace
