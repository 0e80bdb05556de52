// The owner's local engines through the real daemon on the engines' own loopback ports: the
// door holds 11435, a fake Ollama answers on 11434, a plain web server holds 1235 and a fake
// LM Studio answers on 1234. Discovery reports exactly that, the beat carries the models with
// their licences, and a grant the fake hub hands out is answered by the fake LM Studio.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/control_status.hpp"
#include "support/daemon_events.hpp"
#include "support/engine_grant.hpp"
#include "support/failing_stream.hpp"
#include "support/fake_engine.hpp"
#include "support/json_record.hpp"
#include "support/loopback_ports.hpp"
#include "support/needs.hpp"
#include "support/trickled_body.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;
using kelvo_test::RunningProcess;

constexpr std::uint16_t kDoorPort = 11435;
constexpr std::uint16_t kOllamaPort = 11434;
constexpr std::uint16_t kWebPort = 1235;
constexpr std::uint16_t kLmStudioPort = 1234;
std::vector<kelvo_test::HubRequest> requests_to(const kelvo_test::FakeHub& hub,
                                                std::string_view path) {
  std::vector<kelvo_test::HubRequest> found;
  for (auto& request : hub.requests()) {
    if (request.path.starts_with(path)) found.push_back(std::move(request));
  }
  return found;
}

void write_engine_policy(const fs::path& path, std::string_view extra) {
  std::ofstream(path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"engineModels":true,"engineServe":true,)"
      << extra << R"("engineDoor":true,"engineDoorLmStudio":false})";
}

std::string engine_prompt() {
  kelvo_agent_core::llm_engine_runner::EnginePromptRequest prompt;
  prompt.prompt = "Say hello.";
  prompt.max_tokens = 16;
  prompt.temperature_milli = 700;
  return kelvo_support::json::write(prompt);
}

// The hub's answers for one session, its beats and the one engine grant it hands out.
void script_engine_grant(const kelvo_test::FakeHub& hub, const std::string& prompt_text) {
  kelvo_test::engine_grants::script_engine_hub(hub, prompt_text);
  kelvo_test::engine_grants::queue_engine_grant(
      hub, kelvo_test::engine_grants::engine_grant(prompt_text));
}

// The daemon sees the desktop fixture's power supply and thermal zones, so this host's own
// readings cannot hold the grant back. Only a mount namespace: inside a user namespace it could
// not see who owns the engines' ports. None when such a namespace cannot be made here.
std::unique_ptr<RunningProcess> start_on_desktop(const Node& node) {
  if (kelvo_test::run_process("/usr/bin/unshare", {"unshare", "-m", "true"}, {}).status != 0) {
    return nullptr;
  }
  const std::string script =
      "set -e; mount --bind '" + kelvo_test::fixture_path("hosts/desktop/sys/class").string() +
      "' /sys/class; exec '" + kelvo_test::owner_node::kAgent.string() + "' run";
  return std::make_unique<RunningProcess>(
      "/usr/bin/unshare",
      std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, node.env());
}

TEST(EngineDoorDaemon, DiscoveryBeatAndAnEngineGrantOnTheEnginesOwnPorts) {
  KELVO_NEED_PRIVATE_HOST();
  for (const std::uint16_t port : {kDoorPort, kOllamaPort, kWebPort, kLmStudioPort}) {
    ASSERT_TRUE(kelvo_test::loopback_port_free(port)) << port;
  }
  const std::string show_license = std::string(300, 'L');
  const kelvo_test::FakeEngine ollama(
      "ollama", kOllamaPort,
      R"({"routes": {"GET /api/version": {"body": {"version": "0.9"}},
          "GET /api/tags": {"body": {"models": [{"name": "llama3:8b", "digest": "aaaaaaaaaaaa"}]},
                            "chunked": true},
          "POST /api/show": {"body": {"license": ")" +
          show_license + R"("}}}})");
  const std::string completion =
      R"({"choices":[{"message":{"role":"assistant","content":"Hello there."},)"
      R"("finish_reason":"stop"}],"usage":{"completion_tokens":3}})";
  const kelvo_test::FakeEngine lm_studio("lm studio", kLmStudioPort,
                                         R"({"routes": {"GET /api/v1/models": {"body": {"models": [
            {"type": "llm", "key": "qwen-7b", "architecture": "qwen2"}]}},
          "POST /v1/chat/completions": {"body": )" +
                                             completion + "}}}");
  RunningProcess web(
      "/usr/bin/python3",
      {"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", "127.0.0.1"},
      {{"PATH", "/usr/bin:/bin"}});
  const auto web_answers = [] {
    const int fd = kelvo_test::connect_loopback(kWebPort);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  for (int i = 0; i < 200 && !web_answers(); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(web_answers());
  const std::string web_image = fs::canonical("/usr/bin/python3").filename().string();

  Node node;
  write_engine_policy(node.policy_path, R"("engineExternalInference":true,)");
  const std::string prompt_text = engine_prompt();
  auto& hub = node.hub;
  script_engine_grant(hub, prompt_text);
  auto agent = start_on_desktop(node);
  KELVO_NEED(agent, "mount namespaces need privileges this test does not have");
  const auto discovered = kelvo_test::until_daemon_event(*agent, "engine-models-discovered", 60s);
  ASSERT_TRUE(discovered) << agent->transcript();
  EXPECT_EQ(discovered->at("models"), 2);
  EXPECT_EQ(json::serialize(discovered->at("from")),
            R"([{"engine":"ollama","image":"ollama","port":11434},)"
            R"({"engine":"lm-studio","image":"lm studio","port":1234}])");
  EXPECT_EQ(json::serialize(discovered->at("refused")),
            R"([{"engine":"lm-studio","image":")" + web_image +
                R"(","port":1235,"reason":"image_not_an_engine"}])");

  const auto answered = kelvo_test::until_daemon_event(*agent, "engine-run-answered", 60s);
  ASSERT_TRUE(answered) << agent->transcript();

  // The beat names both engines' models, the Ollama one with its licence excerpt.
  const auto beats = requests_to(hub, "/v1/agent/heartbeat");
  ASSERT_FALSE(beats.empty());
  const auto beat = json::parse(beats.front().body).as_object();
  ASSERT_TRUE(beat.contains("engineModels")) << beats.front().body;
  const auto& models = beat.at("engineModels").as_array();
  ASSERT_EQ(models.size(), 2U) << beats.front().body;
  EXPECT_EQ(models[0].at("engine"), "ollama");
  EXPECT_EQ(models[0].at("key"), "llama3:8b");
  EXPECT_EQ(models[0].at("license").at("excerpt"), json::value(std::string(240, 'L')));
  EXPECT_EQ(models[0].at("license").at("truncated"), true);
  EXPECT_EQ(models[0].at("license").at("source"), "ollama-api-show");
  EXPECT_EQ(models[1].at("engine"), "lm-studio");
  EXPECT_EQ(models[1].at("key"), "qwen-7b");
  EXPECT_FALSE(models[1].as_object().contains("license"));

  // The fake LM Studio got exactly the request an ask sends, "ttl" included.
  std::vector<json::value> chats;
  for (auto& request : lm_studio.requests()) {
    if (request.at("path") == "/v1/chat/completions") chats.push_back(request);
  }
  ASSERT_EQ(chats.size(), 1U);
  const std::string body =
      R"({"max_tokens":16,"messages":[{"content":"Say hello.","role":"user"}],)"
      R"("model":"qwen-7b","stream":false,"temperature":7E-1,"ttl":300})";
  EXPECT_EQ(chats[0].at("body").as_string(), body);
  EXPECT_EQ(chats[0].at("head").as_string(),
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:1234\r\n"
            "Content-Type: application/json\r\nAccept: application/json\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close");

  // The answer reaches the hub.
  auto results = requests_to(hub, "/v1/agent/llm-results");
  for (int i = 0; i < 300 && results.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    results = requests_to(hub, "/v1/agent/llm-results");
  }
  ASSERT_EQ(results.size(), 1U) << agent->transcript();
  const auto result = json::parse(results[0].body).as_object();
  EXPECT_EQ(result.at("result").at("text"), "Hello there.");

  agent->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 30s)) << agent->transcript();
  EXPECT_EQ(agent->wait(15s), 0);
}

// Without the owner's leave for engines that may run elsewhere the grant is refused before the
// engine hears anything, and the event carries the ask's code and detail as they are.
TEST(EngineDoorDaemon, AnEngineGrantWithoutLeaveForExternalInferenceIsRefused) {
  KELVO_NEED_PRIVATE_HOST();
  for (const std::uint16_t port : {kDoorPort, kLmStudioPort}) {
    ASSERT_TRUE(kelvo_test::loopback_port_free(port)) << port;
  }
  const kelvo_test::FakeEngine lm_studio(
      "lm studio", kLmStudioPort,
      R"({"routes": {"GET /api/v1/models": {"body": {"models": [{"type": "llm", "key": "qwen-7b"}]}}}})");
  Node node;
  write_engine_policy(node.policy_path, "");
  script_engine_grant(node.hub, engine_prompt());
  auto agent = start_on_desktop(node);
  KELVO_NEED(agent, "mount namespaces need privileges this test does not have");

  const auto refused = kelvo_test::until_daemon_event(*agent, "engine-run-refused", 60s);
  ASSERT_TRUE(refused) << agent->transcript();
  EXPECT_EQ(refused->at("reason"), "engine_egress_not_allowed");
  EXPECT_EQ(json::serialize(refused->at("detail")),
            R"({"engine":"lm-studio","key":"qwen-7b","location":"unverified"})");
  for (const auto& request : lm_studio.requests()) {
    EXPECT_NE(request.at("path"), "/v1/chat/completions");
  }
  EXPECT_TRUE(requests_to(node.hub, "/v1/agent/llm-results").empty());

  agent->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 30s)) << agent->transcript();
  EXPECT_EQ(agent->wait(15s), 0);
}

// The preview asked from eight threads at once, while an engine of several models answers its
// licences in time and then too late for the round: every answer lists every model with whole
// licences or none, and the daemon, built with the sanitizers, lives on and stops cleanly.
TEST(EngineDoorDaemon, PreviewsAskedAtOnceShareNothingTheyOutlive) {
  KELVO_NEED_PRIVATE_HOST();
  for (const std::uint16_t port : {kDoorPort, kOllamaPort}) {
    ASSERT_TRUE(kelvo_test::loopback_port_free(port)) << port;
  }
  constexpr int kModels = 5;
  const auto script = [&](double show_delay) {
    std::string tags;
    for (int model = 0; model < kModels; ++model) {
      tags += std::string(model == 0 ? "" : ",") + R"({"name": "model-)" + std::to_string(model) +
              R"(:7b", "digest": "aaaaaaaaaaaa"})";
    }
    return R"({"routes": {"GET /api/version": {"body": {"version": "0.9"}},
               "GET /api/tags": {"body": {"models": [)" +
           tags + R"(]}},
               "POST /api/show": {"body": {"license": "MIT"}, "delay": )" +
           std::to_string(show_delay) + "}}}";
  };
  const kelvo_test::FakeEngine ollama("ollama", kOllamaPort, script(0));
  Node node;
  write_engine_policy(node.policy_path, "");
  // Each preview's lookups scan every process of the machine on the daemon's two sensing
  // threads, 48 of them a round: on a loaded machine the last waits longer than the daemon's 4 s.
  auto env = node.env();
  env["KELVO_TEST_OWNER_LOOKUP_SECONDS"] = "120";
  RunningProcess agent(kelvo_test::owner_node::kAgent,
                       {kelvo_test::owner_node::kAgent.string(), "run"}, env);
  bool up = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !up && std::chrono::steady_clock::now() < until;) {
    try {
      up = kelvo_test::control_status(node.socket_path).at("status") == "ok";
    } catch (const std::exception&) {
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_TRUE(up) << agent.transcript();

  struct Round {
    const char* what;
    double show_delay;
    bool licensed;
  };
  constexpr int kThreads = 8;
  // Past the inventory's three-second round: the licence tasks are cut off while in flight.
  for (const Round round :
       {Round{"licences in time", 0, true}, Round{"licences too late", 3.5, false},
        Round{"in time again", 0, true}}) {
    ollama.set_script(script(round.show_delay));
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> askers;
    for (int thread = 0; thread < kThreads; ++thread) {
      askers.emplace_back([&, thread] {
        auto answer = kelvo_agent::control_client::request(
            node.socket_path,
            json::object{{"schemaVersion", "kelvo.agent-control/1"},
                         {"verb", "engine-models-preview"}},
            180s, 1 << 20);
        answers[static_cast<std::size_t>(thread)] =
            answer ? json::serialize(*answer) : "failed: " + answer.error().message();
      });
    }
    for (auto& asker : askers) asker.join();
    for (const auto& text : answers) {
      ASSERT_FALSE(text.starts_with("failed")) << round.what << ": " << text;
      const auto answer = json::parse(text).as_object();
      ASSERT_EQ(answer.at("status"), "ok") << round.what << ": " << text;
      const auto& models = answer.at("models").as_array();
      ASSERT_EQ(models.size(), static_cast<std::size_t>(kModels)) << round.what << ": " << text;
      for (int model = 0; model < kModels; ++model) {
        const auto& entry = models[static_cast<std::size_t>(model)].as_object();
        EXPECT_EQ(entry.at("key"), json::value("model-" + std::to_string(model) + ":7b"))
            << round.what;
        // A loaded machine may let the round end before a licence that was on time: what is
        // there is whole, and nothing comes back once the engine answers too late.
        if (const auto* license = entry.if_contains("license")) {
          EXPECT_TRUE(round.licensed) << round.what << ": " << text;
          EXPECT_EQ(license->at("excerpt"), "MIT") << round.what;
        }
      }
    }
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.transcript();
}

// The door's own policy, and a pool that serves sealed chats and embeddings one character of a
// chat per read, so a run is still going a while after it starts.
const std::string kDoorChatDigest = "sha256:" + std::string(64, 'c');

std::unique_ptr<RunningProcess> start_door(const Node& node) {
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"engineDoor":true,)"
      << R"("engineDoorLmStudio":false})";
  node.hub.serving({{"runners", json::array{kelvo_agent_core::runner::llm_generate_runner_digest(),
                                            kelvo_agent_core::runner::embed_serve_runner_digest()}},
                    {"nodes", json::array{json::object{}}},
                    {"chatDigest", kDoorChatDigest},
                    {"answer", "Sealed words from the pool, a character at a time."},
                    {"chunks", 3},
                    {"sliceChars", 1},
                    {"embeddingDigest", "sha256:" + std::string(64, 'e')},
                    {"dimensions", 4},
                    {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  auto agent = std::make_unique<RunningProcess>(
      kelvo_test::owner_node::kAgent,
      std::vector<std::string>{kelvo_test::owner_node::kAgent.string(), "run"}, node.env());
  if (!kelvo_test::until_daemon_event(*agent, "engine-door-bound", 30s)) return nullptr;
  return agent;
}

// A body still coming to the door at a stop is answered with the drain at once, and no run is
// posted for it.
TEST(EngineDoorDaemon, AStopWhileABodyIsStillComingAnswersTheDrainAndPostsNoRun) {
  KELVO_NEED_PRIVATE_HOST();
  Node node;
  const std::string padding(20'000, 'x');
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string hub_path;
  };
  const std::vector<Case> cases = {
      {"a chat", "/v1/chat/completions",
       R"({"model":"chat","messages":[{"role":"user","content":")" + padding + R"("}]})",
       "/v1/agent/consume/llm-runs"},
      {"an embedding", "/v1/embeddings", R"({"model":"pool/auto","input":")" + padding + R"("})",
       "/v1/agent/consume/embeddings"},
      {"an Ollama embedding", "/api/embed", R"({"model":"pool/auto","input":")" + padding + R"("})",
       "/v1/agent/consume/embeddings"},
  };
  const auto posts = [&node](const std::string& path) {
    return std::ranges::count_if(node.hub.requests(), [&](const auto& request) {
      return request.method == "POST" && request.path == path;
    });
  };
  for (const auto& asked : cases) {
    SCOPED_TRACE(asked.name);
    auto agent = start_door(node);
    ASSERT_TRUE(agent);
    const auto before = posts(asked.hub_path);
    const std::string head =
        "POST " + asked.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kDoorPort) +
        "\r\nContent-Length: " + std::to_string(asked.body.size()) + "\r\n\r\n";
    const auto trickled = kelvo_test::trickle_through_stop(kDoorPort, head, asked.body, 4'000,
                                                           [&] { agent->signal(SIGTERM); });
    const auto& answer = trickled.answer;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer << agent->transcript();
    EXPECT_FALSE(trickled.body_whole) << "the door read the body to its end";
    ASSERT_TRUE(trickled.after_stop);
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    EXPECT_NE(answer.substr(0, split).find("\r\nx-should-retry: false\r\n"), std::string::npos)
        << answer;
    const auto body = json::parse(answer.substr(split + 4)).as_object();
    const auto* error = body.if_contains("error");
    const auto& refused = error != nullptr && error->is_object() ? error->as_object() : body;
    if (refused.contains("code")) {
      EXPECT_EQ(refused.at("code"), "daemon_draining") << answer;
    }
    EXPECT_NE(json::serialize(body).find("nothing was started"), std::string::npos) << answer;
    EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 30s)) << agent->transcript();
    EXPECT_EQ(agent->wait(15s), 0) << agent->transcript();
    EXPECT_EQ(posts(asked.hub_path), before) << "a run was posted for a body cut by the stop";
    std::string key;
    for (const char c : std::string(asked.name)) key += c == ' ' ? '_' : c;
    RecordProperty(key + "_answeredAfterStopMs", static_cast<int>(trickled.after_stop->count()));
    RecordProperty(key + "_bodyBytesSent", static_cast<int>(trickled.body_sent));
    RecordProperty(key + "_hubPosts", static_cast<int>(posts(asked.hub_path) - before));
  }
}

// The door's stream whose run exists and whose poll then fails ends with an error frame that
// says the run may have started; the door has no look-up, so it names none.
TEST(EngineDoorDaemon, AStreamWhosePollFailsSaysTheRunMayHaveStarted) {
  KELVO_NEED_PRIVATE_HOST();
  Node node;
  auto agent = start_door(node);
  ASSERT_TRUE(agent);
  const std::string body =
      R"({"model":"chat","stream":true,"messages":[{"role":"user","content":"tides?"}]})";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kDoorPort) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto failed = kelvo_test::stream_whose_poll_fails(kDoorPort, request, node.hub);
  ASSERT_TRUE(failed.job) << failed.stream << agent->transcript();
  ASSERT_TRUE(failed.message) << failed.stream << agent->transcript();
  const auto& message = *failed.message;
  EXPECT_NE(message.find("; the run may have started"), std::string::npos) << message;
  EXPECT_EQ(message.find("look it up"), std::string::npos) << message;
  RecordProperty("doorStreamErrorMessage", message);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(30s), 0) << agent->transcript();
}

}  // namespace
