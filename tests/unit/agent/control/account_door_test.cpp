// The account verbs and pool availability through a real control socket, with the daemon's hub
// access pointing at the fake hub over TLS.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/account/account.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_client.hpp"
#include "agent_core/client/client.hpp"
#include "live_control_server.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
using kelvo_agent_core::client::AgentClient;
using kelvo_agent_core::protocol::DeviceCredential;
using kelvo_test::FakeHub;
using kelvo_test::HubAnswer;
using kelvo_test::LiveControlServer;

const std::string kCredential =
    "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q');
const std::string kOtherCredential =
    "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'R');
const std::string kNoHubCause =
    "the daemon has no hub client (not joined, or started without a control-plane URL)";
const std::string kAccountId = "9b2f4a1c-3d5e-4f60-8a7b-1c2d3e4f5a6b";

const std::string kStatusBody =
    R"({"schemaVersion":"kelvo.contracts/1","accountAccessEnabled":true,"linked":true,)"
    R"("account":{"accountId":")" +
    kAccountId +
    R"(","displayName":"Ada","status":"active","proof":{"kind":"passkey"},"plan":"free"},)"
    R"("pageUrl":"https://hub.example/account","signIn":"passkey","labels":{"title":"Account"}})";
const std::string kLinkBody =
    R"({"schemaVersion":"kelvo.contracts/1","linkCode":"LINK-4242","linkCodePrinted":false,)"
    R"("pageUrl":"https://hub.example/link","expiresAt":"2030-01-01T00:10:00Z","labels":[]})";
const std::string kRecoveryBody =
    R"({"schemaVersion":"kelvo.contracts/1","accountId":")" + kAccountId +
    R"(","recoveryCode":"RECOVER-99","recoveryCodePrinted":false,)"
    R"("issuedAt":"2030-01-01T00:00:00Z","replaces":"none","labels":{}})";

std::shared_ptr<HubAccessCell> access_to(const std::string& base_url, const std::string& ca_pem) {
  kelvo_agent_core::client::ClientOptions options;
  options.limits.connect = std::chrono::milliseconds(5000);
  options.limits.exchange = std::chrono::milliseconds(5000);
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto client = AgentClient::new_with_ca_bundle(base_url, false, ca_pem, std::move(options));
  if (!client) throw std::runtime_error(client.error().message());
  return kelvo_test::hub_access(std::move(*client), kCredential);
}

// A daemon whose identity view is an object, so the account clause has a place.
LiveControlServer::Configure with_identity_view() {
  return [](ControlStateOptions& options) {
    options.identity_view = bj::object{{"nodeId", "11111111-2222-4333-8444-555555555555"}};
  };
}

bj::object ask(const LiveControlServer& server, const std::string& verb) {
  auto answer = control_client::request(
      server.path(), bj::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}},
      std::chrono::seconds(20), 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

bj::object refused(const std::string& code, std::optional<std::string> cause = std::nullopt) {
  bj::object answer{
      {"schemaVersion", "kelvo.agent-control/1"}, {"status", "refused"}, {"code", code}};
  if (cause) answer["cause"] = *cause;
  return answer;
}

// A refusal the hub gave carries the hub's own code and status beside the answer's.
bj::object from_hub(bj::object answer, std::string_view code, int status) {
  answer["hubCode"] = code;
  answer["hubStatus"] = status;
  return answer;
}

bj::value account_view(const LiveControlServer& server) {
  const auto status = ask(server, "status");
  const auto* account = status.at("identity").as_object().if_contains("account");
  return account != nullptr ? *account : bj::value();
}

class AccountDoor : public ::testing::Test {
 protected:
  FakeHub hub;
  std::shared_ptr<HubAccessCell> cell = access_to(hub.base_url(), hub.ca_pem());
  LiveControlServer server{{}, with_identity_view(), cell};
};

TEST_F(AccountDoor, TheThreeVerbsAnswerWithTheHubMembersAndStatusKeepsTheClause) {
  hub.script({.method = "GET", .path = "/v1/agent/account", .status = 200, .body = kStatusBody});
  hub.script(
      {.method = "POST", .path = "/v1/agent/account/link-codes", .status = 201, .body = kLinkBody});
  hub.script({.method = "POST",
              .path = "/v1/agent/account/recovery-code",
              .status = 201,
              .body = kRecoveryBody});

  EXPECT_EQ(ask(server, "account-status"),
            bj::parse(R"({"schemaVersion":"kelvo.agent-control/1","status":"ok",
              "accountAccessEnabled":true,"linked":true,"account":{"accountId":")" +
                      kAccountId + R"(","displayName":"Ada","status":"active",
              "proof":{"kind":"passkey"},"plan":"free"},"pageUrl":"https://hub.example/account",
              "signIn":"passkey","labels":{"title":"Account"}})"));
  EXPECT_EQ(ask(server, "account-link-code"),
            bj::parse(R"({"schemaVersion":"kelvo.agent-control/1","status":"ok",
              "linkCode":"LINK-4242","linkCodePrinted":false,"pageUrl":"https://hub.example/link",
              "expiresAt":"2030-01-01T00:10:00Z","labels":[]})"));
  EXPECT_EQ(ask(server, "account-recovery-code"),
            bj::parse(R"({"schemaVersion":"kelvo.agent-control/1","status":"ok","accountId":")" +
                      kAccountId + R"(","recoveryCode":"RECOVER-99","recoveryCodePrinted":false,
              "issuedAt":"2030-01-01T00:00:00Z","replaces":"none","labels":{}})"));

  EXPECT_EQ(account_view(server),
            bj::parse(R"({"accountAccessEnabled":true,"accountId":")" + kAccountId +
                      R"(","available":true,"displayName":"Ada","linked":true,
              "pageUrl":"https://hub.example/account","proof":{"kind":"passkey"},
              "status":"active"})"));

  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 3u);  // the status verb reads the view, not the hub
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kCredential) << request.path;
  }
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(AccountDoor, AStatusWithoutAnAccountStoresNullsAndTheCredentialIsReadPerRequest) {
  hub.script({.method = "GET",
              .path = "/v1/agent/account",
              .status = 200,
              .body = R"({"schemaVersion":"kelvo.contracts/1","accountAccessEnabled":false,)"
                      R"("linked":false,"pageUrl":"p","signIn":"s","labels":null,)"
                      R"("account":{"accountId":7}})"});
  EXPECT_EQ(ask(server, "account-status").at("account"), bj::parse(R"({"accountId":7})"));
  EXPECT_EQ(account_view(server),
            bj::parse(R"({"accountAccessEnabled":false,"accountId":7,"available":true,
              "displayName":null,"linked":false,"pageUrl":"p","proof":null,"status":null})"));

  hub.script({.method = "GET",
              .path = "/v1/agent/account",
              .status = 200,
              .body = R"({"schemaVersion":"kelvo.contracts/1","accountAccessEnabled":true,)"
                      R"("linked":false,"pageUrl":"p","signIn":"s","labels":{}})"});
  // The daemon swaps the credential after a rotation; the next request carries the new one.
  cell->set_credential(DeviceCredential::parse(kOtherCredential).value());
  EXPECT_TRUE(ask(server, "account-status").at("account").is_null());
  EXPECT_EQ(account_view(server),
            bj::parse(R"({"accountAccessEnabled":true,"accountId":null,"available":true,
              "displayName":null,"linked":false,"pageUrl":"p","proof":null,"status":null})"));
  EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer " + kOtherCredential);
}

std::string retagged(std::string body) {
  const std::string tag = "kelvo.contracts/1";
  return body.replace(body.find(tag), tag.size(), "kelvo.contracts/2");
}

struct RefusalCase {
  std::string name;
  std::string verb;
  HubAnswer answer;
  bj::object expected;
};

TEST_F(AccountDoor, HubRefusalsBecomeControlRefusalsAndLeaveTheViewAlone) {
  const std::string surface =
      "the hub has no account surface configured (its KELVO_ACCOUNT_RP_ID and "
      "KELVO_ACCOUNT_ORIGINS)";
  const std::vector<RefusalCase> cases{
      {"not linked",
       "account-status",
       {.method = "GET",
        .path = "/v1/agent/account",
        .status = 404,
        .body = R"({"code":"account_not_linked"})"},
       from_hub(refused("account_not_linked", "the hub answered 404"), "account_not_linked", 404)},
      {"pool not found",
       "account-status",
       {.method = "GET",
        .path = "/v1/agent/account",
        .status = 404,
        .body = R"({"code":"pool_not_found"})"},
       from_hub(refused("pool_not_found", "the hub answered 404"), "pool_not_found", 404)},
      {"other 404",
       "account-link-code",
       {.method = "POST",
        .path = "/v1/agent/account/link-codes",
        .status = 404,
        .body = R"({"code":"not_found"})"},
       from_hub(refused("account_unavailable", surface), "not_found", 404)},
      {"503",
       "account-status",
       {.method = "GET",
        .path = "/v1/agent/account",
        .status = 503,
        .body = R"({"code":"hub_maintenance"})"},
       from_hub(refused("hub_maintenance", "the hub answered 503"), "hub_maintenance", 503)},
      {"429 with Retry-After",
       "account-recovery-code",
       {.method = "POST",
        .path = "/v1/agent/account/recovery-code",
        .status = 429,
        .headers = {{"Retry-After", "17"}},
        .body = R"({"code":"recovery_rate_limited"})"},
       bj::object{{"schemaVersion", "kelvo.agent-control/1"},
                  {"status", "refused"},
                  {"code", "recovery_rate_limited"},
                  {"retryAfterSeconds", 17},
                  {"hubCode", "recovery_rate_limited"},
                  {"hubStatus", 429}}},
      {"429 with cause and reset",
       "account-link-code",
       {.method = "POST",
        .path = "/v1/agent/account/link-codes",
        .status = 429,
        .body = R"({"code":"slow","cause":"too many codes","resetsAt":"2030-01-01T00:00:00Z"})"},
       bj::object{{"schemaVersion", "kelvo.agent-control/1"},
                  {"status", "refused"},
                  {"code", "slow"},
                  {"cause", "too many codes"},
                  {"resetsAt", "2030-01-01T00:00:00Z"},
                  {"hubCode", "slow"},
                  {"hubStatus", 429}}},
      {"200 for 201",
       "account-recovery-code",
       {.method = "POST",
        .path = "/v1/agent/account/recovery-code",
        .status = 200,
        .body = kRecoveryBody},
       from_hub(refused("unparseable_error", "the hub answered 200"), "unparseable_error", 200)},
      {"wrong tag",
       "account-link-code",
       {.method = "POST",
        .path = "/v1/agent/account/link-codes",
        .status = 201,
        .body = retagged(kLinkBody)},
       refused("account_hub_unreachable", "the response used an unsupported contract version")},
      {"undecodable status",
       "account-status",
       {.method = "GET", .path = "/v1/agent/account", .status = 200, .body = "{"},
       bj::object{}},
  };
  hub.script({.method = "GET", .path = "/v1/agent/account", .status = 200, .body = kStatusBody});
  ask(server, "account-status");
  const auto view = account_view(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.script(c.answer);
    const auto answer = ask(server, c.verb);
    if (c.expected.empty()) {
      EXPECT_EQ(answer.at("code"), "account_hub_unreachable");
      EXPECT_FALSE(answer.at("cause").as_string().empty());
    } else {
      EXPECT_EQ(answer, c.expected);
    }
    EXPECT_EQ(account_view(server), view);
  }
  EXPECT_EQ(ask(server, "account-delete"), refused("unknown_control_verb"));
}

TEST_F(AccountDoor, PoolAvailabilityIsTheHubValueOrItsRefusal) {
  hub.script({.method = "GET",
              .path = "/v1/agent/pool-availability",
              .status = 200,
              .body = R"({"nodes":3,"models":["m1"],"note":null})"});
  EXPECT_EQ(ask(server, "pool-availability"),
            bj::parse(R"({"schemaVersion":"kelvo.agent-control/1","status":"ok",
              "availability":{"nodes":3,"models":["m1"],"note":null}})"));
  EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer " + kCredential);
  // Callers outside the io context get the same answer from the one-call router.
  const std::string line = R"({"schemaVersion":"kelvo.agent-control/1","verb":"pool-availability"})"
                           "\n";
  EXPECT_EQ(
      answer(server.policy_path(), line, server.state(), server.stop(), cell).at("availability"),
      bj::parse(R"({"nodes":3,"models":["m1"],"note":null})"));

  hub.script({.method = "GET",
              .path = "/v1/agent/pool-availability",
              .status = 503,
              .body = R"({"code":"pool_paused"})"});
  const auto refusal = ask(server, "pool-availability");
  EXPECT_EQ(refusal.at("code"), "pool_availability_unavailable");
  EXPECT_NE(refusal.at("cause").as_string().find("503 and code pool_paused"), std::string::npos)
      << refusal;
}

TEST(AccountDoorWithoutHub, EveryAccountVerbAndPoolAvailabilityAreRefused) {
  LiveControlServer server({}, with_identity_view());
  for (const std::string verb : {"account-status", "account-link-code", "account-anything"}) {
    EXPECT_EQ(ask(server, verb), refused("account_unavailable", kNoHubCause)) << verb;
  }
  EXPECT_EQ(ask(server, "pool-availability"), refused("consume_context_unavailable"));
  EXPECT_FALSE(ask(server, "status").at("identity").as_object().contains("account"));
}

TEST(AccountDoorWithoutHub, AHubThatIsDownIsUnreachableAndTheRefresherMarksTheView) {
  std::string base_url, ca_pem;
  {
    FakeHub gone;
    base_url = gone.base_url();
    ca_pem = gone.ca_pem();
  }
  const auto cell = access_to(base_url, ca_pem);
  LiveControlServer server({}, with_identity_view(), cell);
  for (const std::string verb : {"account-status", "account-recovery-code"}) {
    const auto answer = ask(server, verb);
    EXPECT_EQ(answer.at("code"), "account_hub_unreachable") << verb;
    EXPECT_FALSE(answer.at("cause").as_string().empty());
  }
  EXPECT_EQ(ask(server, "pool-availability").at("code"), "pool_availability_unavailable");
  EXPECT_TRUE(account_view(server).is_null());

  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, account::refresh_identity(cell->current(), server.state().shared_from_this()),
      boost::asio::detached);
  io.run();
  EXPECT_EQ(account_view(server), bj::parse(R"({"available":false})"));
}

TEST_F(AccountDoor, TheStartUpRefreshStoresTheClause) {
  hub.script({.method = "GET", .path = "/v1/agent/account", .status = 200, .body = kStatusBody});
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      account::refresh_identity(access_to(hub.base_url(), hub.ca_pem())->current(),
                                server.state().shared_from_this()),
      boost::asio::detached);
  io.run();
  EXPECT_EQ(account_view(server).at("available"), true);
  EXPECT_EQ(account_view(server).at("accountId"), kAccountId.c_str());
}

}  // namespace
}  // namespace kelvo_agent::control
