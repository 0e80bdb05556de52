// The consume door's local pieces: the refusal and its answer, the body of a consume request,
// the bounded file read, the path and input rules, the embedding bounds and the custody word.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent/control/control_client.hpp"
#include "agent/control/control_request.hpp"
#include "agent_core/client/client_error.hpp"
#include "support/temp_dir.hpp"
#include "unit/agent/control/live_control_server.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_agent_core::client::ClientError;
using kelvo_agent_core::client::ClientErrorKind;
using kelvo_agent_core::client::RateLimit;

bj::object refused(std::string code, std::optional<std::string> cause = std::nullopt) {
  bj::object answer{{"schemaVersion", "kelvo.agent-control/1"}, {"status", "refused"}, {"code", code}};
  if (cause) answer["cause"] = *cause;
  return answer;
}

TEST(CoreRefusal, HubErrorsBecomeTheirRefusalAnswers) {
  const std::string over_limit =
      "the hub refused this call as over a limit (daily_tokens) without saying which; the "
      "pool's consume limits and today's usage are on consume-pool";
  struct Case {
    const char* name;
    ClientError error;
    bj::object answer;
  };
  auto limited = [](RateLimit limit) { return ClientError::rate_limited(std::move(limit)); };
  // The hub's own code and status ride beside every refusal the hub gave.
  const auto from_hub = [](bj::object answer, std::string_view code, int status) {
    answer["hubCode"] = code;
    answer["hubStatus"] = status;
    return answer;
  };
  bj::object with_retry = from_hub(refused("daily_tokens", over_limit), "daily_tokens", 429);
  with_retry["retryAfterSeconds"] = 30;
  bj::object with_reset = from_hub(refused("busy", "slow down"), "busy", 429);
  with_reset["resetsAt"] = "2030-01-01T00:00:00Z";
  bj::object busy_with_times =
      from_hub(refused("hub_busy", "the hub answered 503"), "hub_busy", 503);
  busy_with_times["retryAfterSeconds"] = 7;
  busy_with_times["resetsAt"] = "2030-01-01T00:05:00Z";
  const Case cases[] = {
      {"409 keeps the hub's code, not its cause", ClientError::rejected(409, "group_conflict"),
       from_hub(refused("group_conflict", "the hub answered 409"), "group_conflict", 409)},
      {"404 without an envelope", ClientError::rejected(404, "unparseable_error"),
       from_hub(refused("unparseable_error", "the hub answered 404"), "unparseable_error", 404)},
      {"503 with retry and reset times",
       ClientError::rejected(503, "hub_busy", 7, "2030-01-01T00:05:00Z"), busy_with_times},
      {"429 without cause or times",
       limited({"daily_tokens", std::nullopt, std::nullopt, std::nullopt}),
       from_hub(refused("daily_tokens", over_limit), "daily_tokens", 429)},
      {"429 with retry-after", limited({"daily_tokens", std::nullopt, 30, std::nullopt}),
       with_retry},
      {"429 with cause and reset",
       limited({"busy", "slow down", std::nullopt, "2030-01-01T00:00:00Z"}), with_reset},
      {"transport",
       ClientError::with_underlying(ClientErrorKind::Transport, "connection reset by x"),
       refused("consume_hub_unreachable", "the control-plane request failed")},
      {"undecodable", ClientError::with_underlying(ClientErrorKind::InvalidResponse, "line 1"),
       refused("consume_hub_unreachable", "the control-plane response could not be decoded")},
      {"wrong tag",
       ClientError::protocol(kelvo_agent_core::protocol::ProtocolError::UnsupportedContractVersion),
       refused("consume_hub_unreachable", "the response used an unsupported contract version")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_from_client(c.error), c.answer);
  }
}

TEST(CoreRefusal, CausesAreCutToTwoHundredFortyCharacters) {
  EXPECT_EQ(CoreRefusal::named("x").into_socket_response(), refused("x"));
  const std::string long_cause(300, 'a');
  EXPECT_EQ(CoreRefusal::with_cause("x", long_cause).into_socket_response(),
            refused("x", std::string(240, 'a')));
  std::string wide;
  for (int i = 0; i < 240; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(CoreRefusal::with_cause("x", wide).into_socket_response(), refused("x", wide));
}

// Whether a run-start post that failed may have started its run decides whether a door offers
// the ask for a retry: only a post that never left, or that the hub refused before acting on
// it, started none.
TEST(CoreRefusal, ARunStartThatFailedAfterSendingMayHaveStartedItsRun) {
  struct Case {
    const char* name;
    ClientError error;
    RunStart start;
    bool retry_is_safe;
  };
  const Case cases[] = {
      {"never connected", ClientError::unsent_transport("connection refused"), RunStart::None,
       true},
      {"sent, then no answer in time",
       ClientError::with_underlying(ClientErrorKind::Transport, "timed out"),
       RunStart::MayHaveStarted, false},
      {"an answer that could not be read",
       ClientError::with_underlying(ClientErrorKind::InvalidResponse, "line 1"),
       RunStart::MayHaveStarted, false},
      {"a receipt of another contract",
       ClientError::protocol(kelvo_agent_core::protocol::ProtocolError::UnsupportedContractVersion),
       RunStart::MayHaveStarted, false},
      {"a 2xx the route does not expect", ClientError::rejected(200, "unparseable_error"),
       RunStart::MayHaveStarted, false},
      {"the hub failed as a server", ClientError::rejected(503, "hub_busy", 7),
       RunStart::MayHaveStarted, false},
      {"a 4xx that is not the hub's envelope", ClientError::rejected(404, "unparseable_error"),
       RunStart::MayHaveStarted, false},
      {"the hub refused it", ClientError::rejected(400, "invalid_request"), RunStart::None, false},
      {"over a limit",
       ClientError::rate_limited(RateLimit{"daily_tokens", std::nullopt, 30, std::nullopt}),
       RunStart::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = CoreRefusal::from_run_start(c.error);
    EXPECT_EQ(refused.run_start(), c.start);
    EXPECT_EQ(refused.retry_is_safe(), c.retry_is_safe);
    // The fact never changes what the control socket answers.
    EXPECT_EQ(CoreRefusal(refused).into_socket_response(), refusal_from_client(c.error));
  }
}

TEST(CoreRefusal, ADoorTellsARunThatMayHaveStartedOnceWithItsLookUp) {
  const auto in_doubt =
      CoreRefusal::from_run_start(ClientError::with_underlying(ClientErrorKind::Transport, "x"));
  const auto told = CoreRefusal(in_doubt).told_run_start("/v1/chat/completions/42");
  EXPECT_EQ(told.cause(),
            "the control-plane request failed; the run may have started \u2014 look it up with "
            "GET /v1/chat/completions/42");
  EXPECT_EQ(told.code(), "consume_hub_unreachable");
  EXPECT_EQ(told.run_start(), RunStart::Told);
  EXPECT_EQ(CoreRefusal(told).told_run_start(), told);
  // Without a cause the code is what was said; without a look-up none is named.
  EXPECT_EQ(CoreRefusal::named("sealed_run_unknown")
                .with_run_start(RunStart::MayHaveStarted)
                .told_run_start()
                .cause(),
            "sealed_run_unknown; the run may have started");
  // A hub's failure keeps its status with the words added.
  const auto busy = CoreRefusal::from_run_start(ClientError::rejected(503, "hub_busy"));
  EXPECT_EQ(CoreRefusal(busy).told_run_start().hub_fault_status(), busy.hub_fault_status());
  // A refusal that started nothing, or that says so itself, is passed unchanged.
  const auto limited = CoreRefusal::from_run_start(
      ClientError::rate_limited(RateLimit{"busy", std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(CoreRefusal(limited).told_run_start(), limited);
  const auto drained = CoreRefusal::named("daemon_draining").with_run_start(RunStart::Told);
  EXPECT_EQ(CoreRefusal(drained).with_run_start(RunStart::MayHaveStarted).told_run_start(),
            drained);
}

// The body travels inside the control request; a body that does not read refuses the request.
std::variant<control::ControlRequest, bj::object> parse(const std::string& consume) {
  return control::parse_control_request(
      R"({"schemaVersion":"kelvo.agent-control/1","verb":"consume-pool","consume":)" + consume +
      "}");
}

TEST(ConsumeBody, ReadsItsTwentySixKeysAndNothingElse) {
  struct Case {
    const char* name;
    std::string body;
    bool reads;
  };
  const Case cases[] = {
      {"null", "null", true},
      {"null job id", R"({"jobId":null})", true},
      {"misspelt key", R"({"groupID":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f"})", false},
      {"negative after", R"({"after":-1})", false},
      {"maxTokens beyond 32 bits", R"({"maxTokens":4294967296})", false},
      {"group id not a uuid", R"({"groupId":"group-1"})", false},
      {"prompt twice", R"({"prompt":"a","prompt":"b"})", false},
      {"text", R"("body")", false},
      {"nul", "nul", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.body);
    EXPECT_EQ(std::holds_alternative<control::ControlRequest>(parsed), c.reads);
    if (!c.reads && std::holds_alternative<bj::object>(parsed)) {
      EXPECT_EQ(std::get<bj::object>(parsed), refused("request_not_a_closed_control_record"));
    }
  }
  const auto null_job = parse(R"({"jobId":null,"outDir":"/x"})");
  ASSERT_TRUE(std::holds_alternative<control::ControlRequest>(null_job));
  const auto& body = std::get<control::ControlRequest>(null_job).consume;
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->job_id);
  EXPECT_EQ(body->out_dir, "/x");

  // The array form fills the keys in order and may stop early, but has no 27th value.
  const auto short_array = parse(R"([null,"/in"])");
  ASSERT_TRUE(std::holds_alternative<control::ControlRequest>(short_array));
  ConsumeBody only_dir;
  only_dir.input_dir = "/in";
  EXPECT_EQ(std::get<control::ControlRequest>(short_array).consume, only_dir);
  std::string values = "[";
  for (int i = 0; i < 27; ++i) values += i == 0 ? "null" : ",null";
  EXPECT_FALSE(std::holds_alternative<control::ControlRequest>(parse(values + "]")));
  EXPECT_TRUE(std::holds_alternative<control::ControlRequest>(
      parse(values.substr(0, values.size() - 5) + "]")));
}

class Files : public ::testing::Test {
 protected:
  kelvo_test::TempDir dir;
  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(Files, BoundedReadOpensOnceAndRefusesAnythingButAFile) {
  const auto exact = write("exact", std::string(10, 'x'));
  const auto over = write("over", std::string(11, 'x'));
  fs::create_symlink(exact, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "sub");

  const auto read = read_bounded(exact, 10, "prompt");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 10u);
  struct Case {
    const char* name;
    fs::path path;
    bj::object answer;
  };
  const Case cases[] = {
      {"one byte over", over,
       refused("consume_input_too_large", "prompt: 11 bytes exceeds the 10-byte transport bound")},
      {"link to a file", dir.path() / "link",
       refused("consume_input_unreadable", "prompt: not a regular file")},
      // Opened without blocking: a FIFO without a writer is refused, not waited on.
      {"fifo", dir.path() / "fifo", refused("consume_input_unreadable", "prompt: not a regular file")},
      {"directory", dir.path() / "sub",
       refused("consume_input_unreadable", "prompt: not a regular file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = read_bounded(c.path, 10, "prompt");
    ASSERT_FALSE(refusal.has_value());
    EXPECT_EQ(refusal.error(), c.answer);
  }
  const auto missing = read_bounded(dir.path() / "absent", 10, "input 3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().at("cause").as_string().starts_with("input 3: "));
}

TEST_F(Files, InputPathsComeFromExactlyOneSource) {
  for (const char* name : {"b", "a", "10"}) write(name, "x");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(dir.path() / "a", dir.path() / "c-link");
  ConsumeBody from_dir;
  from_dir.input_dir = dir.path().string();
  const auto listed = collect_input_paths(from_dir);
  ASSERT_TRUE(listed.has_value());
  const std::vector<fs::path> expected{dir.path() / "10", dir.path() / "a", dir.path() / "b",
                                       dir.path() / "c-link"};
  EXPECT_EQ(*listed, expected);

  const std::string too_long = "/" + std::string(4096, 'p');
  std::vector<std::string> many(1025, "/in");
  std::vector<std::string> one_relative = many;
  one_relative[700] = "in";
  struct Case {
    const char* name;
    std::optional<std::string> dir;
    std::optional<std::vector<std::string>> paths;
    bj::object answer;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt,
       refused("consume_submit_requires_exactly_one_input_source")},
      {"both", "/in", std::vector<std::string>{"/a"},
       refused("consume_submit_requires_exactly_one_input_source")},
      {"1025 paths", std::nullopt, many,
       refused("consume_submit_shard_count_invalid", "1025 inputs (bounds: 1..=1024)")},
      {"a relative path among them", std::nullopt, one_relative,
       refused("consume_path_must_be_absolute")},
      {"4097-byte path", too_long, std::nullopt, refused("consume_path_must_be_absolute")},
      {"empty list", std::nullopt, std::vector<std::string>{},
       refused("consume_submit_shard_count_invalid", "0 inputs (bounds: 1..=1024)")},
      {"empty directory", (dir.path() / "sub").string(), std::nullopt,
       refused("consume_submit_shard_count_invalid", "0 inputs (bounds: 1..=1024)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsumeBody body;
    body.input_dir = c.dir;
    body.input_paths = c.paths;
    const auto result = collect_input_paths(body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.answer);
  }
  EXPECT_TRUE(absolute_path("/" + std::string(4095, 'p')).has_value());
  EXPECT_FALSE(absolute_path("").has_value());
}

TEST(ConsumeChecks, EmbeddingBoundsAndCustodyWords) {
  const std::vector<std::string> full(64, std::string(2048, 'x'));
  EXPECT_TRUE(check_embed_inputs(full).has_value());
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    const char* code;
  };
  const Case cases[] = {
      {"65 inputs", std::vector<std::string>(65, "x"), "embed_inputs_too_many"},
      {"none", {}, "embed_inputs_too_many"},
      {"too long, then empty", {std::string(2049, 'x'), ""}, "embed_input_empty"},
      {"too long", {"a", std::string(2049, 'x')}, "embed_input_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_embed_inputs(c.inputs);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), c.code);
  }
  EXPECT_EQ(PromptCustodyChoice::from_word(std::nullopt).value(), PromptCustodyChoice::Sealed);
  EXPECT_EQ(PromptCustodyChoice::from_word("sealed").value(), PromptCustodyChoice::Sealed);
  EXPECT_EQ(PromptCustodyChoice::from_word("hub-readable").value(),
            PromptCustodyChoice::HubReadable);
  for (const char* word : {"Sealed", " sealed", ""}) {
    SCOPED_TRACE(word);
    const auto refusal = PromptCustodyChoice::from_word(std::string(word));
    ASSERT_FALSE(refusal.has_value());
    EXPECT_EQ(refusal.error(), CoreRefusal::with_cause("prompt_custody_unknown",
                                                       "promptCustody is one of sealed, hub-readable"));
  }
  const auto now = now_rfc3339();
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

// A daemon without a hub client answers every consume verb so, once access is granted.
TEST(ConsumeDoor, WithoutAHubClientNothingIsLookedAt) {
  kelvo_test::LiveControlServer server;
  std::ofstream(server.policy_path())
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"agentAccess":true})";
  fs::permissions(server.policy_path(), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  for (const char* verb : {"consume-pool", "consume-nothing"}) {
    SCOPED_TRACE(verb);
    auto answer = control_client::request(
        server.path(), bj::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}},
        std::chrono::seconds(20), 1 << 20);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->as_object(),
              refused("consume_unavailable",
                      "the daemon has no hub client (not joined, or started without a "
                      "control-plane URL)"));
  }
}

}  // namespace
}  // namespace kelvo_agent::consume
