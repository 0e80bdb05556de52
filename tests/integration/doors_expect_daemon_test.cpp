// Uploads from clients that wait for "100 Continue" before they send their body, through the real
// daemon: curl and node:http at the engine door on its Ollama-shaped port and at the app gateway
// with an app's token. Without the interim answer curl waits out its own limit (30 seconds here)
// and node:http waits until the door gives up on the body.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "owner_node_fixture.hpp"
#include "support/daemon_events.hpp"
#include "support/gateway_app.hpp"
#include "support/loopback_ports.hpp"
#include "support/needs.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;
using kelvo_test::RunningProcess;

constexpr std::uint16_t kUploadDoorPort = 11435;
constexpr std::size_t kUpload = 100 * 1024;
const fs::path kCurl = "/usr/bin/curl";

// The daemon with the app gateway and the engine door bound; a hub that lists one chat model and
// takes any artifact as one it already holds.
struct UploadDoors {
  Node node;
  std::unique_ptr<RunningProcess> agent;
  std::uint16_t gateway = 0;

  UploadDoors() {
    std::ofstream(node.policy_path, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true,"engineDoor":true,)"
        << R"("engineDoorLmStudio":false})";
    node.hub.script({.method = "GET",
                     .path = "/v1/agent/consume/models",
                     .status = 200,
                     .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                             R"("poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
                             R"("generatedAt":"2026-12-14T10:00:00Z","candidateCount":1,)"
                             R"("fitBasis":"f","trustBasis":"b","models":[)"
                             R"({"name":"llama3.2:3b","kind":"chat","architecture":"llama",)"
                             R"("parameterSize":"3B","quantization":"Q4_K_M",)"
                             R"("contextLength":8192,"sizeBytes":2019393189,"digest":"d",)"
                             R"("availability":{"state":"warm"}}]})"});
    node.hub.script({.method = "POST",
                     .path = "/v1/agent/consume/artifacts",
                     .status = 409,
                     .body = R"({"code":"artifact_digest_conflict"})"});
    agent = std::make_unique<RunningProcess>(
        kelvo_test::owner_node::kAgent,
        std::vector<std::string>{kelvo_test::owner_node::kAgent.string(), "run"}, node.env());
    const auto bound = kelvo_test::until_doors_bound(*agent, {kUploadDoorPort}, 30s);
    if (!bound) throw std::runtime_error(agent->transcript());
    gateway = *bound;
  }

  ~UploadDoors() {
    agent->signal(SIGTERM);
    EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 30s)) << agent->transcript();
    EXPECT_EQ(agent->wait(15s), 0);
  }

  std::string url(std::uint16_t port, std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

// The body of a model card ask, padded to the upload's size.
std::string show_request() {
  const std::string start = R"({"model":"llama3.2:3b","pad":")";
  const std::string end = R"("})";
  return start + std::string(kUpload - start.size() - end.size(), 'p') + end;
}

std::string artifact_bytes() {
  std::string bytes(kUpload, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  return bytes;
}

struct Uploaded {
  int status = 0;
  double seconds = 0;
  std::string body;
};

// curl sends the file only after "100 Continue", or after 30 seconds without one.
Uploaded curl_upload(const fs::path& file, const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers) {
  std::vector<std::string> words{"curl",
                                 "-s",
                                 "--max-time",
                                 "60",
                                 "--expect100-timeout",
                                 "30",
                                 "-X",
                                 method,
                                 "-H",
                                 "Expect: 100-continue",
                                 "--data-binary",
                                 "@" + file.string(),
                                 "-w",
                                 "\n%{http_code} %{time_total}"};
  for (const auto& header : headers) {
    words.push_back("-H");
    words.push_back(header);
  }
  words.push_back(url);
  const auto done = kelvo_test::run_process(kCurl, words, {{"PATH", "/usr/bin:/bin"}});
  Uploaded uploaded;
  const auto split = done.out.rfind('\n');
  if (split == std::string::npos) return uploaded;
  uploaded.body = done.out.substr(0, split);
  const auto space = done.out.find(' ', split);
  uploaded.status = std::stoi(done.out.substr(split + 1, space - split - 1));
  uploaded.seconds = std::stod(done.out.substr(space + 1));
  return uploaded;
}

TEST(DoorsExpectContinue, CurlUploadsThatWaitForContinueEndAtOnceAtBothDoors) {
  KELVO_NEED_PRIVATE_HOST();
  KELVO_NEED(fs::exists(kCurl), "curl is not installed at " << kCurl);
  ASSERT_TRUE(kelvo_test::loopback_port_free(kUploadDoorPort));
  UploadDoors doors;
  const auto app = kelvo_test::connect_app(doors.gateway, doors.node.socket_path, "Uploader",
                                           R"(["jobs"])");
  const auto show_file = doors.node.root.path() / "show.json";
  std::ofstream(show_file, std::ios::binary) << show_request();
  const auto artifact = artifact_bytes();
  const auto artifact_file = doors.node.root.path() / "artifact.bin";
  std::ofstream(artifact_file, std::ios::binary) << artifact;

  const auto shown = curl_upload(show_file, "POST", doors.url(kUploadDoorPort, "/api/show"),
                                 {"Content-Type: application/json"});
  EXPECT_EQ(shown.status, 200) << shown.body << doors.agent->transcript();
  EXPECT_LT(shown.seconds, 5.0) << shown.body;
  EXPECT_NE(shown.body.find("llama"), std::string::npos) << shown.body;

  const auto stored =
      curl_upload(artifact_file, "PUT", doors.url(doors.gateway, "/v1/app/artifact"),
                  {"Authorization: Bearer " + app.token});
  EXPECT_EQ(stored.status, 200) << stored.body << doors.agent->transcript();
  EXPECT_LT(stored.seconds, 5.0) << stored.body;
  // The digest of all the bytes: the whole body came after the interim answer.
  EXPECT_NE(stored.body.find(kelvo_test::sha256_text(artifact)), std::string::npos) << stored.body;

  // A head the gateway refuses on its own is answered at once, before any body is sent.
  const auto refused = curl_upload(artifact_file, "PUT",
                                   doors.url(doors.gateway, "/v1/app/artifact"), {});
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_LT(refused.seconds, 5.0) << refused.body;
}

#ifdef KELVO_NODE
// node:http as its documentation shows it: the request is sent with "Expect: 100-continue" and the
// body is written on its "continue" event.
constexpr std::string_view kNodeUpload = R"(
const http = require('node:http');
const [port, path, method, authorization] = process.argv.slice(1);
const body = Buffer.alloc(102400, 'n');
const started = Date.now();
const headers = {'Expect': '100-continue', 'Content-Length': body.length,
                 'Content-Type': 'application/json'};
if (authorization) headers['Authorization'] = authorization;
const request = http.request({host: '127.0.0.1', port: Number(port), path, method, headers});
request.on('continue', () => request.end(body));
request.on('response', (response) => {
  let text = '';
  response.on('data', (chunk) => { text += chunk; });
  response.on('end', () => {
    console.log(JSON.stringify({status: response.statusCode, ms: Date.now() - started, text}));
  });
});
request.on('error', (error) => console.log(JSON.stringify({error: String(error)})));
)";

json::object node_upload(std::uint16_t port, const std::string& path, const std::string& method,
                         const std::string& authorization = {}) {
  const auto done = kelvo_test::run_process(
      KELVO_NODE,
      {KELVO_NODE, "-e", std::string(kNodeUpload), "--", std::to_string(port), path, method,
       authorization},
      {{"PATH", "/usr/bin:/bin"}});
  boost::system::error_code error;
  auto value = json::parse(done.out, error);
  if (error || !value.is_object()) return {{"error", done.out + done.err}};
  return value.as_object();
}

TEST(DoorsExpectContinue, NodeHttpWritesItsBodyOnContinueAtBothDoors) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(kelvo_test::loopback_port_free(kUploadDoorPort));
  UploadDoors doors;
  const auto app = kelvo_test::connect_app(doors.gateway, doors.node.socket_path, "Uploader",
                                           R"(["jobs"])");
  // The body is no JSON: the door reads it all and refuses it as such, which it cannot do
  // without the body.
  const auto shown = node_upload(kUploadDoorPort, "/api/show", "POST");
  EXPECT_EQ(shown.if_contains("status") ? shown.at("status") : json::value(), 400)
      << json::serialize(shown);
  EXPECT_NE(json::serialize(shown).find("engine_door_body_not_json"), std::string::npos)
      << json::serialize(shown);
  ASSERT_TRUE(shown.contains("ms"));
  EXPECT_LT(shown.at("ms").to_number<double>(), 5000) << json::serialize(shown);

  const auto stored = node_upload(doors.gateway, "/v1/app/artifact", "PUT",
                                  "Bearer " + app.token);
  EXPECT_EQ(stored.if_contains("status") ? stored.at("status") : json::value(), 200)
      << json::serialize(stored);
  EXPECT_NE(json::serialize(stored).find(kelvo_test::sha256_text(std::string(kUpload, 'n'))),
            std::string::npos)
      << json::serialize(stored);
  ASSERT_TRUE(stored.contains("ms"));
  EXPECT_LT(stored.at("ms").to_number<double>(), 5000) << json::serialize(stored);
}
#endif

}  // namespace
