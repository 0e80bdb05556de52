#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "agent/control/control_client.hpp"
#include "support/text.hpp"
#include "unit/agent/control/live_control_server.hpp"
#include "unit/agent/sealed_webdav/sealed_door_client.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kNode = "33333333-2222-4333-8444-555555555555";

json::object ask(const std::filesystem::path& socket, std::string_view verb,
                 std::string_view body_key = "", std::string_view body = "") {
  json::object request{{"verb", verb}};
  if (!body_key.empty()) request[body_key] = json::parse(body);
  auto answer = kelvo_agent::control_client::request(socket, request, 5s, 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

std::string outcome(const json::object& answer) {
  if (answer.at("status") == "ok") return "ok";
  return std::string(answer.at("code").as_string());
}

struct Step {
  std::string verb, body_key, body, expected;
};

void run_steps(const std::filesystem::path& socket, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    const auto answer = ask(socket, step.verb, step.body_key, step.body);
    EXPECT_EQ(outcome(answer), step.expected) << step.verb << " " << step.body << "\n"
                                              << json::serialize(answer);
  }
}

kelvo_test::LiveControlServer lan_server(bool lan) {
  return kelvo_test::LiveControlServer({}, [lan](kelvo_agent::control::ControlStateOptions& o) {
    o.lan_enabled = lan;
    o.identity_view = json::object{{"poolId", std::string(kelvo_test::kDoorPool)}};
  });
}

TEST(SealVerbs, RefuseInTheirOrderOverTheControlSocket) {
  auto server = lan_server(true);
  const auto socket = server.path();
  const std::string name512(512, 'n');
  run_steps(
      socket,
      {
          {"seal-put", "", "", "seal_requires_a_body"},
          {"seal-put", "seal", R"({})", "seal_put_requires_path"},
          {"seal-put", "seal", R"({"path":""})", "seal_put_requires_path"},
          {"seal-put", "seal", R"({"path":"rel/file"})", "seal_path_must_be_absolute"},
          {"seal-put", "seal", R"({"path":"/f","name":""})", "seal_name_invalid"},
          {"seal-put", "seal", R"({"path":"/f","name":")" + name512 + R"(n"})",
           "seal_name_invalid"},
          {"seal-put", "seal", R"({"path":"/f","name":")" + name512 + R"("})", "ok"},
          {"seal-put", "seal", R"({"path":"/g"})", "seal_busy"},
          {"seal-get", "", "", "seal_requires_a_body"},
          {"seal-get", "seal", R"({"fileId":"nope","outPath":"/o"})", "seal_get_requires_file_id"},
          {"seal-get", "seal", R"({"fileId":"{12345678-1234-4234-8234-123456789012}"})",
           "seal_get_requires_out_path"},
          {"seal-get", "seal", R"({"fileId":"12345678123442348234123456789012","outPath":"o"})",
           "seal_path_must_be_absolute"},
          {"seal-get", "seal", R"({"fileId":"12345678123442348234123456789012","outPath":"/o"})",
           "seal_busy"},
          {"seal-status", "", "", "ok"},
          {"seal-keyring-approve", "", "", "seal_requires_a_body"},
          {"seal-keyring-approve", "seal", R"({"requestId":"x","fingerprint":"f"})",
           "keyring_approve_requires_request_id"},
          {"seal-keyring-approve", "seal",
           R"({"requestId":"12345678-1234-4234-8234-123456789012","fingerprint":")" +
               std::string(65, 'f') + R"("})",
           "keyring_approve_requires_fingerprint"},
          {"seal-keyring-approve", "seal",
           R"({"requestId":"12345678-1234-4234-8234-123456789012","fingerprint":"f"})", "ok"},
          {"seal-keyring-approve", "seal",
           R"({"requestId":"12345678-1234-4234-8234-123456789012","fingerprint":"g"})",
           "keyring_approve_busy"},
          {"sealed-pins-forget", "", "", "sealed_pins_forget_requires_node_id"},
          {"sealed-pins-forget", "sealed", R"({"nodeId":"x"})",
           "sealed_pins_forget_requires_node_id"},
          {"sealed-webdav-enable", "", "", "storage_enabled_required"},
          {"sealed-webdav-enable", "storage", R"({})", "storage_enabled_required"},
          {"sealed-webdav-grant", "", "", "storage_grant_body_required"},
          {"sealed-webdav-grant", "storage", R"({"read":true,"write":true})",
           "storage_token_id_required"},
          {"sealed-webdav-grant", "storage",
           R"({"tokenId":"12345678-1234-4234-8234-123456789012"})",
           "storage_grant_permissions_required"},
          {"sealed-webdav-grant", "storage",
           R"({"tokenId":"12345678-1234-4234-8234-123456789012","read":true,"write":false})",
           "app_token_revoked"},
          // Withdrawing every right asks neither the authority nor the registry.
          {"sealed-webdav-grant", "storage",
           R"({"tokenId":"12345678-1234-4234-8234-123456789012","read":false,"write":false})",
           "ok"},
          {"sealed-webdav-credential", "", "", "storage_credential_body_required"},
          {"sealed-webdav-credential", "storage", R"({"read":true,"write":true})",
           "storage_app_name_required"},
          {"sealed-webdav-credential", "storage", R"({"appName":"Files","read":true})",
           "storage_grant_permissions_required"},
          {"sealed-webdav-credential", "storage",
           R"({"appName":"Files","read":false,"write":false})",
           "storage_grant_permissions_required"},
          {"sealed-webdav-credential", "storage", R"({"appName":"","read":true,"write":false})",
           "app_name_invalid"},
      });
  const auto first = ask(socket, "seal-keyring-request");
  const auto second = ask(socket, "seal-keyring-request");
  EXPECT_EQ(first.at("alreadyPending"), false);
  EXPECT_EQ(second.at("alreadyPending"), true);
  const auto forgotten =
      ask(socket, "sealed-pins-forget", "sealed", R"({"nodeId":")" + std::string(kNode) + R"("})");
  EXPECT_EQ(forgotten.at("wasPinned"), false);
  EXPECT_EQ(forgotten.at("nodeId"), json::value(kNode));
}

TEST(SealVerbs, TheLanSwitchRefusesSealRequestsAndSwitchingTheDoorOn) {
  auto server = lan_server(false);
  run_steps(server.path(),
            {
                {"seal-put", "", "", "lan_disabled"},
                {"seal-get", "", "", "lan_disabled"},
                {"sealed-webdav-enable", "storage", R"({"enabled":true})", "lan_disabled"},
                {"sealed-webdav-enable", "storage", R"({"enabled":false})", "ok"},
                {"sealed-webdav-status", "", "", "ok"},
            });
}

TEST(SealVerbs, AMintedCredentialOpensTheDoorAndIsNeverShownAgain) {
  auto server = lan_server(true);
  const auto socket = server.path();
  boost::asio::io_context io;
  auto stop = std::make_shared<kelvo_agent::StopSignal>();
  const auto door_dir = server.dir().path() / "door";
  std::filesystem::create_directory(door_dir);
  auto limits = kelvo_test::RunningDoor::fast_limits();
  boost::asio::co_spawn(io,
                        kelvo_agent::sealed_webdav::lifecycle(
                            door_dir, server.state().shared_from_this(), stop, limits),
                        boost::asio::detached);
  std::thread runner([&] { io.run(); });

  const auto enabled = ask(socket, "sealed-webdav-enable", "storage", R"({"enabled":true})");
  ASSERT_EQ(outcome(enabled), "ok") << json::serialize(enabled);
  const auto minted = ask(socket, "sealed-webdav-credential", "storage",
                          R"({"appName":"Files","read":true,"write":false})");
  ASSERT_EQ(outcome(minted), "ok") << json::serialize(minted);
  EXPECT_EQ(minted.at("oneTime"), true);
  const std::string token(minted.at("token").as_string());
  const std::string token_id(minted.at("tokenId").as_string());

  auto& access = server.state().sealed_access();
  ASSERT_TRUE(kelvo_test::RunningDoor::eventually([&] { return access.port.load() != 0; }));
  const auto reply = kelvo_test::parse_reply(kelvo_test::exchange_raw(
      access.port.load(), "OPTIONS / HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("Allow"), "OPTIONS, PROPFIND, GET, HEAD");

  const auto status = json::serialize(ask(socket, "status"));
  const auto view = ask(socket, "sealed-webdav-status");
  EXPECT_EQ(json::serialize(view.at("sealedWebdav").at("grants")),
            R"([{"read":true,"tokenId":")" + token_id + R"(","write":false}])");
  EXPECT_TRUE(status.contains(token_id));
  EXPECT_FALSE(status.contains(token));
  EXPECT_FALSE(json::serialize(view).contains(token));
  EXPECT_FALSE(kelvo_support::text::read_text_file(door_dir / "sealed-webdav.json", 1 << 20)
                   .value_or(token)
                   .contains(token));

  // Revoking the token leaves its stored grant out of the view; withdrawing it still works.
  ASSERT_TRUE(server.state().apps().revoke(*kelvo_support::Uuid::parse(token_id)));
  EXPECT_EQ(outcome(ask(socket, "sealed-webdav-grant", "storage",
                        R"({"tokenId":")" + token_id + R"(","read":true,"write":false})")),
            "app_token_revoked");
  EXPECT_EQ(outcome(ask(socket, "sealed-webdav-grant", "storage",
                        R"({"tokenId":")" + token_id + R"(","read":false,"write":false})")),
            "ok");
  EXPECT_EQ(kelvo_support::text::read_text_file(server.dir().path() / "sealed-webdav-access.json",
                                                1 << 20),
            R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":true,"grants":[]})"
            "\n");
  stop->stopping = true;
  stop->notifier.notify_all();
  runner.join();
}

}  // namespace
