// The waits for a chat run with a scripted poll, a sink that keeps what was written and a clock
// that the test moves on: which frames and answers each poll leads to, and when each wait ends.

#include "agent/app_gateway/chat_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <deque>
#include <string>

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using namespace std::chrono_literals;

const auto kWaitJob = *kelvo_support::Uuid::parse("0a1b2c3d-0000-4000-8000-0000000000aa");

struct ScriptedPoll {
  std::string job_state = "running";
  std::string appended;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::uint64_t> epoch;
  // Seconds the clock moves on when this poll is made.
  int advance = 0;
  std::optional<std::string> refusal;
};

// The clock and the poll script of one wait.
struct WaitBed {
  std::deque<ScriptedPoll> script;
  std::vector<std::uint64_t> cursors;
  std::chrono::steady_clock::time_point now{};

  ChatTiming timing() {
    return ChatTiming{[this] { return now; }, 1ms};
  }

  ChatPoller poller() {
    return [this](std::uint64_t after) -> asio::awaitable<ChatPollResult> {
      cursors.push_back(after);
      // The last entry repeats.
      ScriptedPoll next = script.front();
      if (script.size() > 1) script.pop_front();
      now += std::chrono::seconds(next.advance);
      if (next.refusal) co_return std::unexpected(consume::CoreRefusal::named(*next.refusal));
      consume::ChatPollAnswer answer;
      answer.status.job_id = kWaitJob;
      answer.status.job_state = next.job_state;
      answer.slice.job_id = kWaitJob;
      answer.slice.appended = next.appended;
      answer.slice.total_length = next.total;
      answer.slice.done = next.done;
      answer.slice.fence_epoch = next.epoch;
      answer.slice.tokens_generated = 5;
      co_return answer;
    };
  }
};

class ChatStringSink final : public StreamSink {
 public:
  std::vector<std::string> writes;
  bool shut = false;

  asio::awaitable<std::error_code> write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    co_return std::error_code{};
  }
  std::error_code shutdown() override {
    shut = true;
    return {};
  }
  std::string all() const {
    std::string text;
    for (const auto& w : writes) text += w;
    return text;
  }
};

// `resumable` false: a wait of the engine door, which has no look-up routes.
SseJob wait_job(Flavour flavour, bool resumable = true) {
  SseJob job{ChatWait{{}, kWaitJob, "sha256:model", std::nullopt, std::nullopt, std::nullopt},
             RequestNotes{}, flavour};
  job.wait.resumable = resumable;
  return job;
}

std::string run_stream(WaitBed& bed, ChatStringSink& sink, Flavour flavour,
                       daemon::DrainSignals drain = daemon::DrainSignals::never(),
                       bool resumable = true) {
  asio::io_context io;
  auto ended = asio::co_spawn(
      io, stream_chat(wait_job(flavour, resumable), sink, drain, bed.poller(), bed.timing()),
      asio::use_future);
  io.run();
  (void)ended.get();
  return sink.all();
}

Answer run_long_poll(WaitBed& bed, Flavour flavour,
                     daemon::DrainSignals drain = daemon::DrainSignals::never(),
                     bool resumable = true) {
  asio::io_context io;
  auto answer = asio::co_spawn(
      io, long_poll(wait_job(flavour, resumable).wait, flavour, drain, bed.poller(), bed.timing()),
      asio::use_future);
  io.run();
  return answer.get();
}

std::size_t chat_count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(ChatStream, TextMovesTheCursorAndDoneClosesAfterTheText) {
  WaitBed bed;
  bed.script = {{"running", "", 0, false},
                {"running", "Hel", 3, false},
                {"running", "", 3, false},
                {"running", "lo", 5, true}};
  ChatStringSink sink;
  const auto text = run_stream(bed, sink, Flavour::OpenAi);
  EXPECT_EQ(bed.cursors, (std::vector<std::uint64_t>{0, 0, 3, 3}));
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n"));
  // One warming frame before the text, none after it.
  EXPECT_EQ(chat_count_of(text, "\"warming\""), 1U);
  const auto hel = text.find("\"content\":\"Hel\"");
  const auto lo = text.find("\"content\":\"lo\"");
  ASSERT_NE(hel, std::string::npos);
  ASSERT_NE(lo, std::string::npos);
  EXPECT_LT(hel, lo);
  EXPECT_LT(lo, text.find("\"finish_reason\":\"stop\""));
  EXPECT_TRUE(text.ends_with("data: [DONE]\n\n"));
  EXPECT_TRUE(sink.shut);
}

TEST(ChatStream, EachEndingWritesItsErrorFrame) {
  struct Case {
    std::string name;
    std::deque<ScriptedPoll> script;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"refused",
       {{.refusal = std::string("consume_hub_unreachable")}},
       "\"code\":\"consume_hub_unreachable\""},
      {"restarted",
       {{"running", "a", 1, false, 1}, {"running", "b", 2, false, 2}},
       "\"code\":\"attempt_restarted\""},
      {"epoch appears late",
       {{"running", "a", 1, false}, {"cancelled", "", 1, false, 4}},
       "\"code\":\"llm_run_cancelled\""},
      {"deadline",
       {{"running", "", 0, false, std::nullopt, 601}},
       "\"code\":\"chat_completion_timeout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitBed bed;
    bed.script = c.script;
    ChatStringSink sink;
    const auto text = run_stream(bed, sink, Flavour::Anthropic);
    EXPECT_NE(text.find("event: error\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.frame), std::string::npos) << text;
    EXPECT_EQ(chat_count_of(text, "event: error\n"), 1U);
    EXPECT_TRUE(sink.shut);
  }
}

TEST(ChatStream, KeepAliveAfterFifteenIdleSeconds) {
  WaitBed bed;
  // Warming first (a write), then 14 quiet seconds, then 1 more: only the second is idle enough.
  bed.script = {{"running", "", 0, false},
                {"running", "", 0, false, std::nullopt, 14},
                {"running", "", 0, false, std::nullopt, 1},
                {"running", "x", 1, true}};
  ChatStringSink openai;
  const auto text = run_stream(bed, openai, Flavour::OpenAi);
  EXPECT_EQ(chat_count_of(text, ": keepalive\n\n"), 1U) << text;

  bed = WaitBed{};
  bed.script = {{"running", "", 0, false},
                {"running", "", 0, false, std::nullopt, 20},
                {"running", "x", 1, true}};
  ChatStringSink anthropic;
  const auto pinged = run_stream(bed, anthropic, Flavour::Anthropic);
  EXPECT_EQ(chat_count_of(pinged, "event: ping\ndata: {\"type\": \"ping\"}\n\n"), 1U) << pinged;
}

TEST(ChatStream, ADrainEndsTheStreamAndIsCountedOnce) {
  auto watch = std::make_shared<daemon::DrainCauseWatch>();
  auto drain = daemon::DrainSignals::from(watch);
  watch->send(daemon::DrainCause::Restarting);
  WaitBed bed;
  bed.script = {{"running", "", 0, false}};
  ChatStringSink sink;
  const auto text = run_stream(bed, sink, Flavour::OpenAi, drain);
  EXPECT_NE(text.find("\"code\":\"daemon_draining\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"resume\":\"/v1/chat/completions/" + kWaitJob.to_string() + "\""),
            std::string::npos);
  EXPECT_NE(text.find("the daemon is restarting"), std::string::npos);
  EXPECT_EQ(drain.told_streams->load(), 1U);
  EXPECT_EQ(drain.open_streams->load(), 0U);
}

TEST(ChatLongPoll, EndingsAnswerWithTheirStatus) {
  struct Case {
    std::string name;
    Flavour flavour;
    std::deque<ScriptedPoll> script;
    std::uint16_t status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"done", Flavour::OpenAi, {{"running", "all", 3, true}}, 200, ""},
      {"exhausted",
       Flavour::Anthropic,
       {{"failed_exhausted", "", 0, false}},
       409,
       "llm_run_failed_exhausted"},
      {"deadline",
       Flavour::OpenAi,
       {{"running", "", 0, false, std::nullopt, 601}},
       504,
       "chat_completion_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitBed bed;
    bed.script = c.script;
    const auto answer = run_long_poll(bed, c.flavour);
    const auto& json = std::get<JsonAnswer>(answer);
    EXPECT_EQ(json.status, c.status) << bj::serialize(json.body);
    if (!c.code.empty()) {
      EXPECT_NE(bj::serialize(json.body).find("\"" + c.code + "\""), std::string::npos)
          << bj::serialize(json.body);
    }
  }
  // The deadline names where to poll on; every poll asks from the start.
  WaitBed bed;
  bed.script = {{"running", "", 0, false}, {"running", "", 0, false, std::nullopt, 601}};
  const auto answer = run_long_poll(bed, Flavour::Anthropic);
  const auto body = bj::serialize(std::get<JsonAnswer>(answer).body);
  EXPECT_NE(body.find("poll /v1/messages/" + kWaitJob.to_string()), std::string::npos) << body;
  EXPECT_EQ(bed.cursors, (std::vector<std::uint64_t>{0, 0}));
}

TEST(ChatLongPoll, AnswersBeforeClientsGiveUpOnAHeadWhileAStreamGoesOn) {
  // 241 s in: past the one-piece bound, well within a stream's.
  const std::deque<ScriptedPoll> slow = {{"running", "", 0, false, std::nullopt, 120},
                                         {"running", "", 0, false, std::nullopt, 121},
                                         {"running", "x", 1, true}};
  WaitBed polled;
  polled.script = slow;
  const auto answer = run_long_poll(polled, Flavour::OpenAi);
  const auto& json = std::get<JsonAnswer>(answer);
  EXPECT_EQ(json.status, 504);
  const std::string message(json.body.at("error").at("message").as_string());
  EXPECT_EQ(message,
            "no accepted output within 240s; the run continues \u2014 poll "
            "/v1/chat/completions/" +
                kWaitJob.to_string());
  WaitBed streamed;
  streamed.script = slow;
  ChatStringSink sink;
  const auto text = run_stream(streamed, sink, Flavour::OpenAi);
  EXPECT_EQ(text.find("event: error"), std::string::npos) << text;
  EXPECT_NE(text.find("[DONE]"), std::string::npos) << text;

  // A daemon may set a shorter bound; the message names it.
  WaitBed shortened;
  shortened.script = {{"running", "", 0, false, std::nullopt, 3}};
  auto timing = shortened.timing();
  timing.long_poll_wait = 2s;
  asio::io_context io;
  auto waited = asio::co_spawn(io,
                               long_poll(wait_job(Flavour::Anthropic).wait, Flavour::Anthropic,
                                         daemon::DrainSignals::never(), shortened.poller(), timing),
                               asio::use_future);
  io.run();
  const auto body = bj::serialize(std::get<JsonAnswer>(waited.get()).body);
  EXPECT_NE(body.find("within 2s; the run continues"), std::string::npos) << body;
}

TEST(ChatLongPoll, ADrainAnswersWhereToResume) {
  auto watch = std::make_shared<daemon::DrainCauseWatch>();
  auto drain = daemon::DrainSignals::from(watch);
  watch->send(daemon::DrainCause::Stopping);
  WaitBed bed;
  bed.script = {{"running", "", 0, false}};
  const auto answer = run_long_poll(bed, Flavour::OpenAi, drain);
  const auto& json = std::get<JsonAnswer>(answer);
  EXPECT_EQ(json.status, 503);
  const auto& body = json.body.as_object();
  EXPECT_EQ(body.at("error").at("type"), "api_error");
  EXPECT_EQ(body.at("error").at("code"), "daemon_draining");
  EXPECT_EQ(body.at("kelvo").at("cause"), "stopping");
  // A long poll is not a stream.
  EXPECT_EQ(drain.told_streams->load(), 0U);
}

// The engine door's runs can be looked up nowhere: its drain answers name no route.
TEST(ChatWaits, ADrainOnTheEngineDoorNamesNoPlaceToResume) {
  auto watch = std::make_shared<daemon::DrainCauseWatch>();
  auto drain = daemon::DrainSignals::from(watch);
  watch->send(daemon::DrainCause::Stopping);
  const std::string told =
      "the daemon is stopping; this door cannot resume the run \u2014 ask again once the daemon "
      "is back";
  WaitBed polled;
  polled.script = {{"running", "", 0, false}};
  const auto answer = run_long_poll(polled, Flavour::OpenAi, drain, false);
  const auto& json = std::get<JsonAnswer>(answer);
  EXPECT_EQ(json.status, 503);
  const auto& body = json.body.as_object();
  EXPECT_EQ(body.at("error").at("code"), "daemon_draining");
  EXPECT_EQ(body.at("error").at("message"), told.c_str());
  EXPECT_EQ(body.at("kelvo"), (bj::object{{"cause", "stopping"}, {"jobId", kWaitJob.to_string()}}));

  WaitBed streamed;
  streamed.script = {{"running", "", 0, false}};
  ChatStringSink sink;
  const auto text = run_stream(streamed, sink, Flavour::OpenAi, drain, false);
  EXPECT_NE(text.find("\"code\":\"daemon_draining\""), std::string::npos) << text;
  EXPECT_NE(text.find(told), std::string::npos) << text;
  EXPECT_EQ(text.find("/v1/"), std::string::npos) << text;
  EXPECT_EQ(drain.told_streams->load(), 1U);
}

// An app's run ends on every state the operation reconciler settles it on; the engine door's
// runs, which no operation holds, wait past a timed-out or quarantined attempt as before.
TEST(ChatWaits, AppRunsEndWhereTheReconcilerSettlesThemDirectRunsWaitOn) {
  for (const std::string state :
       {"timed_out", "quarantined", "cancelled", "failed_exhausted", "expired"}) {
    SCOPED_TRACE(state);
    const bool direct_ends = state == "cancelled" || state == "failed_exhausted";
    for (const bool app : {true, false}) {
      WaitBed polled;
      polled.script = {{state, "", 0, false}, {"running", "late", 4, true}};
      const auto answer = run_long_poll(polled, Flavour::Anthropic,
                                        daemon::DrainSignals::never(), app);
      const auto& json = std::get<JsonAnswer>(answer);
      const bool ends = app || direct_ends;
      EXPECT_EQ(json.status, ends ? 409 : 200) << app << " " << bj::serialize(json.body);
      if (ends) {
        EXPECT_EQ(json.body.at("kelvo").at("code"), ("llm_run_" + state).c_str())
            << bj::serialize(json.body);
      }

      WaitBed streamed;
      streamed.script = {{state, "", 0, false}, {"running", "late", 4, true}};
      ChatStringSink sink;
      const auto text =
          run_stream(streamed, sink, Flavour::OpenAi, daemon::DrainSignals::never(), app);
      EXPECT_EQ(text.find("\"code\":\"llm_run_" + state + "\"") != std::string::npos, ends)
          << app << " " << text;
      EXPECT_EQ(text.find("[DONE]") != std::string::npos, !ends) << app << " " << text;
    }
  }
}

// A deadline on the engine door names no route the door lacks.
TEST(ChatWaits, ADeadlineOnTheEngineDoorNamesNoPlaceToPoll) {
  WaitBed bed;
  bed.script = {{"running", "", 0, false, std::nullopt, 601}};
  const auto answer = run_long_poll(bed, Flavour::OpenAi, daemon::DrainSignals::never(), false);
  const auto& json = std::get<JsonAnswer>(answer);
  EXPECT_EQ(json.status, 504);
  EXPECT_EQ(json.body.at("error").at("message"),
            "no accepted output within 240s; the run continues");
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
