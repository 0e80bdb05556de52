// The native chat's offset reading, and the guest rule of custody on both chat doors of the
// gateway: a guest's ask reaches the hub readable whatever custody word it carries.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/app_gateway/native_chat.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/fake_hub.hpp"
#include "support/gateway_route_bed.hpp"

namespace {

namespace bj = boost::json;
namespace gw = kelvo_agent::app_gateway;

const std::string kNativeDigest = "sha256:" + std::string(64, 'c');
const std::string kNativeAnswer = "Readable words from a guest's pool.";

TEST(NativeChat, AfterOffsetTakesTheFirstPairHoldingANumber) {
  struct Case {
    std::optional<std::string> query;
    std::uint64_t offset;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 0},
           {"", 0},
           {"after=12", 12},
           {"after=abc&after=12", 12},
           {"x=1&after=7&after=9", 7},
           {"after=+5", 5},
           {"after=-1", 0},
           {"after=++5", 0},
           {"after=", 0},
           {"after=18446744073709551615", 18446744073709551615ULL},
           {"after=18446744073709551616", 0},
           {"after=1x", 0},
           {"later=4", 0},
       }) {
    EXPECT_EQ(gw::after_offset(c.query), c.offset) << c.query.value_or("(none)");
  }
}

kelvo_agent::control::ControlStateOptions native_guest_options() {
  kelvo_agent::control::ControlStateOptions options;
  options.node_id = kelvo_support::Uuid::generate_v4();
  options.app_operations = true;
  options.membership = kelvo_agent::Citizenship::Guest;
  return options;
}

struct NativeGuestBed {
  kelvo_test::FakeHub hub;
  kelvo_test::GatewayRouteBed bed{native_guest_options()};
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
  std::string token;

  NativeGuestBed() {
    bed.with_hub(hub.base_url(), hub.ca_pem());
    bed.context.blocking = pool;
    hub.serving({{"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
                 {"nodes", bj::array{bj::object{}}},
                 {"chatDigest", kNativeDigest},
                 {"answer", kNativeAnswer},
                 {"chunks", 2}});
    token = bed.connect({"llm"}).token;
  }
  ~NativeGuestBed() { pool->join(); }

  std::string record() const {
    std::string all;
    for (const auto& request : hub.requests()) all += request.body;
    return all;
  }
};

TEST(NativeChat, AGuestsAsksReachTheHubReadableWhateverTheirWord) {
  NativeGuestBed guest;
  const std::string native_prompt = "a guest asks natively";
  const auto started = guest.bed.send(
      "POST", "/v1/app/llm/chat", guest.token,
      bj::serialize(bj::object{{"modelDigest", kNativeDigest},
                               {"prompt", native_prompt},
                               {"promptCustody", "sealed"}}));
  ASSERT_EQ(started.status, 200) << bj::serialize(started.body);
  EXPECT_EQ(started.body.at("promptCustody"), "hub-readable");
  EXPECT_NE(guest.record().find(native_prompt), std::string::npos);
  const auto polled = guest.bed.send(
      "GET", "/v1/app/llm/chat/" + std::string(started.body.at("jobId").as_string()),
      guest.token);
  ASSERT_EQ(polled.status, 200) << bj::serialize(polled.body);
  EXPECT_EQ(polled.body.at("appended"), bj::value(kNativeAnswer));
  EXPECT_EQ(polled.body.at("done"), true);

  const std::string openai_question = "a guest asks the openai way";
  const auto answered = guest.bed.send(
      "POST", "/v1/chat/completions", guest.token,
      bj::serialize(bj::object{
          {"model", "chat"},
          {"messages", bj::array{bj::object{{"role", "user"}, {"content", openai_question}}}},
          {"kelvo", bj::object{{"promptCustody", "sealed"}}}}));
  ASSERT_EQ(answered.status, 200) << bj::serialize(answered.body);
  EXPECT_EQ(answered.body.at("kelvo").at("promptCustody"), "hub-readable");
  EXPECT_EQ(answered.body.at("choices").at(0).at("message").at("content"),
            bj::value(kNativeAnswer));
  EXPECT_NE(guest.record().find(openai_question), std::string::npos);
  // Nothing was sealed, so the serving node opened nothing.
  EXPECT_EQ(guest.hub.opened(), "");
}

}  // namespace
