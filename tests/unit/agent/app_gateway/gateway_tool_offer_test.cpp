// POST /v1/app/tools/offer over the real router and control state, and what revoking an app
// does to its tools and to a poll it left waiting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/apps/app_verbs.hpp"
#include "agent/control/control_request.hpp"
#include "agent/tools/tools.hpp"
#include "agent/tools/tools_offers.hpp"
#include "support/fake_hub.hpp"
#include "support/gateway_route_bed.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOfferShape =
    "a tool is {name, description, inputSchema, destructive?, timeoutSeconds}: ";

std::string offered_tool(const std::string& name, const std::string& description = "Finds notes",
                         const std::string& timeout = "30") {
  return R"({"name":")" + name + R"(","description":")" + description +
         R"(","inputSchema":{"type":"object","properties":{"q":{"type":"string","maxLength":200}},)"
         R"("required":["q"],"additionalProperties":false},"timeoutSeconds":)" +
         timeout + "}";
}

std::string offer_of(const std::vector<std::string>& tools) {
  std::string body = R"({"tools":[)";
  for (std::size_t i = 0; i < tools.size(); ++i) body += (i == 0 ? "" : ",") + tools[i];
  return body + "]}";
}

struct OfferBed : kelvo_test::GatewayRouteBed {
  apps::PollDelivered app = [this] {
    with_hub("https://127.0.0.1:9/");
    return connect({"tools"});
  }();
  fs::path offers = root.path() / "tools" / "app-offers.json";
  fs::path grants = root.path() / "tools" / "grants.json";

  kelvo_test::RouteReply offer(const std::string& body, const std::string& token) {
    return send("POST", "/v1/app/tools/offer", token, body);
  }
  std::size_t waiting_polls() {
    auto& live = state->tools_live();
    std::lock_guard lock(live.mutex);
    return live.polls.size();
  }
  void write_private(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
};

TEST(GatewayToolOffer, RefusalsCarryTheirStatusCodeAndCause) {
  OfferBed bed;
  const auto jobs_only = bed.connect({"jobs"}).token;
  const auto other = bed.connect({"tools"}).token;
  ASSERT_EQ(bed.offer(offer_of({offered_tool("taken")}), other).status, 200);
  std::ofstream(bed.root.path() / "tools.json")
      << R"({"schemaVersion":"kelvo.tool-offers/1","tools":[{"name":"backup","description":"d",)"
         R"("path":"/bin/true","sha256":"x","argv":[],"inputSchema":{"type":"object",)"
         R"("additionalProperties":false},"timeoutSeconds":5}]})";
  std::vector<std::string> seventeen(17, offered_tool("t"));
  struct Case {
    std::string label, token, body;
    int status;
    std::string code, cause;
  };
  const auto shape = [](std::string_view reason) { return std::string(kOfferShape) + std::string(reason); };
  const std::string mine = bed.app.token;
  const std::vector<Case> cases{
      {"no token", "", offer_of({}), 401, "app_token_required", "(none)"},
      {"no tools scope", jobs_only, offer_of({}), 403, "app_scope_missing",
       "this call needs the tools scope"},
      {"not JSON", mine, "{", 400, "app_body_not_json", "(none)"},
      {"not an object", mine, "[]", 400, "app_body_invalid", "the body is { tools: [...] }"},
      {"tools not a list", mine, R"({"tools":{}})", 400, "app_body_invalid",
       "the body is { tools: [...] }"},
      {"seventeen tools", mine, offer_of(seventeen), 400, "app_tools_too_many",
       "an app offers at most 16 tools"},
      {"no timeout", mine,
       R"({"tools":[{"name":"a","description":"d","inputSchema":{"type":"object","additionalProperties":true}}]})",
       400, "app_tool_invalid", shape("missing field `timeoutSeconds`")},
      {"unknown key", mine, R"({"tools":[{"title":"a"}]})", 400, "app_tool_invalid",
       shape("unknown field `title`, expected one of `name`, `description`, `inputSchema`, "
             "`destructive`, `timeoutSeconds`")},
      {"destructive null", mine,
       R"({"tools":[{"name":"a","description":"d","destructive":null,"timeoutSeconds":1,)"
       R"("inputSchema":{"type":"object","additionalProperties":true}}]})",
       400, "app_tool_invalid", shape("invalid type: null, expected a boolean")},
      {"name not plain", mine, offer_of({offered_tool("Find Notes")}), 400, "app_tool_invalid",
       shape("the name Find Notes is not 1 to 64 bytes of lowercase letters, digits, \".\", "
             "\"_\" and \"-\"")},
      {"timeout zero", mine, offer_of({offered_tool("a", "d", "0")}), 400, "app_tool_invalid",
       shape("the timeoutSeconds of a is not within 1 to 600")},
      {"name twice", mine, offer_of({offered_tool("a"), offered_tool("a")}), 400,
       "app_tool_invalid", shape("the name a stands twice in this offer")},
      {"another app's name", mine, offer_of({offered_tool("taken")}), 409, "tool_name_taken",
       "the name taken is already offered on this machine"},
      {"a script tool's name", mine, offer_of({offered_tool("backup")}), 409, "tool_name_taken",
       "the name backup is already offered on this machine"},
  };
  for (const auto& c : cases) {
    const auto reply = bed.offer(c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << c.label << ": " << bj::serialize(reply.body);
    EXPECT_EQ(reply.code(), c.code) << c.label;
    EXPECT_EQ(reply.cause(), c.cause) << c.label;
  }
  // Refused offers left the other app's record alone.
  const auto stored = tools::read_app_offers_file(kelvo_test::read_file(bed.offers));
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->apps.size(), 1U);
  EXPECT_EQ(stored->apps[0].tools[0].name, "taken");

  // A FIFO at tools.json is no tools file: the offer is answered at once, not held under the
  // app gate until someone writes to it.
  const fs::path script_tools = bed.root.path() / "tools.json";
  fs::remove(script_tools);
  ASSERT_EQ(::mkfifo(script_tools.c_str(), 0600), 0);
  auto answered = std::async(std::launch::async,
                             [&] { return bed.offer(offer_of({offered_tool("backup")}), mine); });
  if (answered.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the offer waits on the FIFO";
    ::close(::open(script_tools.c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_EQ(answered.get().status, 200);
}

TEST(GatewayToolOffer, AnOfferIsRecordedAndDropsTheGrantsOnToolsItChangesOrWithdraws) {
  OfferBed bed;
  testing::internal::CaptureStdout();
  const auto first = bed.offer(offer_of({offered_tool("search"), offered_tool("lookup")}), bed.app.token);
  const auto events = testing::internal::GetCapturedStdout();
  ASSERT_EQ(first.status, 200) << bj::serialize(first.body);
  EXPECT_EQ(first.body.at("tools"), 2);
  EXPECT_EQ(first.body.at("grantsDropped"), 0);
  EXPECT_EQ(first.body.at("note"),
            "each tool needs the owner's separate grant before any caller may use it");
  EXPECT_NE(events.find(R"("event":"tool-app-offered")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("appNameVerified":false)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("tokenId":")" + bed.app.token_id.to_string()), std::string::npos);

  const auto text = kelvo_test::read_file(bed.offers);
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":"kelvo.tool-app-offers/1","apps":[{"tokenId":")" +
                               bed.app.token_id.to_string() +
                               R"(","appName":"App","tools":[{"name":"search","description":"Finds notes",)"
                               R"("inputSchema":{"type":"object","properties":{"q":{"type":"string",)"
                               R"("maxLength":200}},"required":["q"],"additionalProperties":false},)"
                               R"("destructive":false,"timeoutSeconds":30},)"))
      << text;
  EXPECT_EQ(fs::status(bed.offers).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto stored = tools::read_app_offers_file(text);
  ASSERT_TRUE(stored) << stored.error().message;
  // What the door wrote reads back to what it holds, byte for byte.
  EXPECT_EQ(tools::write_app_offers_file(*stored), text);
  const auto& search = stored->apps.at(0).tools.at(0);
  const auto& lookup = stored->apps.at(0).tools.at(1);

  const auto grant = [](int n, std::string_view name, std::string_view kind, const std::string& digest) {
    return R"({"grantId":"00000000-0000-4000-8000-00000000000)" + std::to_string(n) +
           R"(","tool":{"name":")" + std::string(name) + R"(","kind":")" + std::string(kind) +
           R"(","digest":")" + digest +
           R"("},"caller":{"kind":"bot","id":"00000000-0000-4000-8000-0000000000b1"},"origins":[],)"
           R"("grantedAt":"2026-01-01T00:00:00Z","cardSha256":"c","perMinute":1,"perDay":2})";
  };
  bed.write_private(bed.grants,
                    R"({"schemaVersion":"kelvo.tool-grants/1","grants":[)" +
                        grant(1, "search", "app", tools::app_tool_digest(search)) + "," +
                        grant(2, "lookup", "app", tools::app_tool_digest(lookup)) + "," +
                        grant(3, "search", "app", "sha256:" + std::string(64, '0')) + "," +
                        grant(4, "lookup", "script", "sha256:" + std::string(64, '1')) + "]}");

  // The same tools again keep every grant; a changed description or a withdrawn tool does not.
  EXPECT_EQ(bed.offer(offer_of({offered_tool("search"), offered_tool("lookup")}), bed.app.token)
                .body.at("grantsDropped"),
            1);
  const auto changed = bed.offer(offer_of({offered_tool("search", "Finds notes fast")}), bed.app.token);
  ASSERT_EQ(changed.status, 200) << bj::serialize(changed.body);
  EXPECT_EQ(changed.body.at("tools"), 1);
  EXPECT_EQ(changed.body.at("grantsDropped"), 2);
  const auto kept = tools::read_grants_file(kelvo_test::read_file(bed.grants));
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_EQ(kept->grants.size(), 1U);
  EXPECT_EQ(kept->grants[0].tool.kind, "script");

  const auto withdrawn = bed.offer(offer_of({}), bed.app.token);
  EXPECT_EQ(withdrawn.body.at("tools"), 0);
  stored = tools::read_app_offers_file(kelvo_test::read_file(bed.offers));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->apps.empty());

  // A file the door cannot read is the owner's to repair, never overwritten.
  const std::string broken = R"({"apps":[{"tokenId":"nope"}]})";
  bed.write_private(bed.offers, broken);
  const auto refused = bed.offer(offer_of({offered_tool("search")}), bed.app.token);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.code(), "tool_registry_unwritable");
  EXPECT_TRUE(refused.cause().starts_with("app-offers.json cannot be kept: UUID parsing failed"))
      << refused.cause();
  EXPECT_EQ(kelvo_test::read_file(bed.offers), broken);
}

control::ControlRequest app_request(const std::string& token_id) {
  control::ControlRequest request;
  request.app = control::AppBody{};
  request.app->token_id = token_id;
  return request;
}

// Revoking an app drops its tools and wakes its waiting poll, which ends at once refused.
TEST(GatewayToolOffer, RevokingTheAppEndsItsWaitingPollAndDropsItsOffer) {
  OfferBed bed;
  ASSERT_EQ(bed.offer(offer_of({offered_tool("search")}), bed.app.token).status, 200);
  kelvo_test::RouteReply polled;
  std::chrono::steady_clock::duration waited{};
  std::thread poller([&] {
    const auto started = std::chrono::steady_clock::now();
    polled = bed.send("GET", "/v1/app/tools/calls?wait=20", bed.app.token);
    waited = std::chrono::steady_clock::now() - started;
  });
  for (int i = 0; i < 1000 && bed.waiting_polls() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(bed.waiting_polls(), 1U);
  testing::internal::CaptureStdout();
  const auto revoked = apps::respond("app-revoke", app_request(bed.app.token_id.to_string()), *bed.state);
  const auto events = testing::internal::GetCapturedStdout();
  poller.join();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->at("revoked"), true) << bj::serialize(*revoked);
  EXPECT_NE(events.find(R"("appName":"App")"), std::string::npos) << events;
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(polled.status, 403) << bj::serialize(polled.body);
  EXPECT_EQ(polled.code(), "app_token_revoked");
  EXPECT_EQ(bed.waiting_polls(), 0U);
  const auto stored = tools::read_app_offers_file(kelvo_test::read_file(bed.offers));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->apps.empty());
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
