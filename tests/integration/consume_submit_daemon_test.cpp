// Batch work through the real `run` daemon's control socket: a WebAssembly module or a native
// job spec and its input files go to the fake hub, which finishes every job with its input
// reversed; "consume-results" then writes what the hub holds.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/native_job_spec.hpp"
#include "support/base64.hpp"
#include "support/consume_daemon.hpp"
#include "support/crypto.hpp"
#include "support/fake_hub.hpp"
#include "support/hex.hpp"
#include "support/slurp.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kelvo_test::ConsumeDaemon;
using kelvo_test::hub_refused;
using kelvo_test::refused;

const std::string kTool = "sha256:" + std::string(64, '3');

using kelvo_test::slurp;

std::string submit_digest_of(const std::string& bytes) {
  return "sha256:" + kelvo_support::hex::encode(kelvo_support::crypto::sha256(
                         {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

struct SubmitDaemon : ConsumeDaemon {
  fs::path work = root.path() / "work";

  SubmitDaemon() {
    policy(true);
    hub.serving(json::object{{"nodes", json::array{}}});
    fs::create_directories(work / "inputs");
  }

  fs::path write(const fs::path& relative, const std::string& bytes) const {
    const fs::path path = work / relative;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The JSON bodies the hub received on one route, in order.
  std::vector<json::object> sent(const std::string& path) const {
    std::vector<json::object> bodies;
    for (const auto& request : hub.requests()) {
      if (request.method == "POST" && request.path == path) {
        bodies.push_back(json::parse(request.body).as_object());
      }
    }
    return bodies;
  }
};

TEST(ConsumeSubmitDaemon, AWasmGroupRunsAndItsResultsAreTheHubsOutputs) {
  SubmitDaemon daemon;
  const std::string module = std::string("\0asm\1\0\0\0", 8) + "module body";
  const auto module_path = daemon.write("module.wasm", module);
  const std::vector<std::string> inputs{"first input", std::string("second\0input", 12), ""};
  // Listed by path: 0.bin, 1.bin, 2.bin.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    daemon.write("inputs/" + std::to_string(i) + ".bin", inputs[i]);
  }
  const auto submitted = daemon.ask("consume-submit-wasm",
                                    json::object{{"modulePath", module_path.string()},
                                                 {"inputDir", (daemon.work / "inputs").string()}});
  ASSERT_EQ(submitted.at("status"), "ok") << json::serialize(submitted);
  const std::string module_digest = submit_digest_of(module);
  EXPECT_EQ(submitted.at("moduleDigest"), json::value(module_digest));
  EXPECT_EQ(submitted.at("shardCount"), 3);
  EXPECT_EQ(submitted.at("jobIds").as_array().size(), 3u);
  EXPECT_EQ(submitted.at("workloadName"), json::value("agent-wasm-" + module_digest.substr(7, 12)));
  EXPECT_EQ(submitted.at("trustBasis"), "pool-members");

  const auto registered = daemon.sent("/v1/agent/consume/workloads");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0],
            json::parse(R"({"schemaVersion":"kelvo.contracts/1","name":"agent-wasm-)" +
                        module_digest.substr(7, 12) + R"(","version":"1.0.0","moduleDigest":")" +
                        module_digest +
                        R"(","dataClassification":"internal",)"
                        R"("allowedOperatingSystems":["linux","macos","windows"],)"
                        R"("allowedArchitectures":["x86_64","aarch64"],"maxRuntimeSeconds":60,)"
                        R"("resources":{"cpuLogicalCores":1,"memoryBytes":134217728,)"
                        R"("storageBytes":16777216}})"));
  const auto groups = daemon.sent("/v1/agent/consume/job-groups");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_FALSE(groups[0].contains("targetNodeId"));
  EXPECT_EQ(groups[0].at("maxAttempts"), 3);
  EXPECT_EQ(groups[0].at("idempotencyKey").as_string().starts_with("agent-consume:"), true);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(groups[0].at("shards").at(i), (json::object{{"inputDigest", submit_digest_of(inputs[i])},
                                                          {"inputSizeBytes", inputs[i].size()}}));
  }

  const fs::path out = daemon.work / "out";
  const auto results =
      daemon.ask("consume-results",
                 json::object{{"groupId", submitted.at("groupId")}, {"outDir", out.string()}});
  ASSERT_EQ(results.at("status"), "ok") << json::serialize(results);
  EXPECT_EQ(results.at("written").as_array().size(), 3u);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string expected(inputs[i].rbegin(), inputs[i].rend());
    EXPECT_EQ(slurp(out / ("shard-000" + std::to_string(i) + ".out")), expected) << i;
  }

  // Submitted again: the module and inputs are at the hub already, and a new group is made.
  const auto again =
      daemon.ask("consume-submit-wasm",
                 json::object{{"modulePath", module_path.string()},
                              {"inputPaths", json::array{daemon.write("x", "x").string()}},
                              {"name", "named"},
                              {"maxRuntimeSeconds", 5}});
  ASSERT_EQ(again.at("status"), "ok") << json::serialize(again);
  EXPECT_EQ(again.at("workloadName"), "named");
  EXPECT_NE(again.at("groupId"), submitted.at("groupId"));
  EXPECT_EQ(daemon.sent("/v1/agent/consume/workloads").back().at("maxRuntimeSeconds"), 5);
}

TEST(ConsumeSubmitDaemon, ANativeSpecIsTheOneTheRunnerAccepts) {
  SubmitDaemon daemon;
  const auto input = daemon.write("inputs/a.txt", "native input");
  struct Case {
    const char* name;
    json::object extra;
    std::string capture;
  };
  const Case cases[] = {
      {"standard output", {}, R"("stdout")"},
      {"an output file", {{"outputFile", "result.txt"}}, R"({"file":"result.txt"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object body{{"toolName", "wc"},
                      {"toolSha256", kTool},
                      {"argv", json::array{"-c", "{input}"}},
                      {"inputPaths", json::array{input.string()}},
                      {"targetNodeId", "12345678-1234-4234-8234-123456789abc"},
                      {"acceleratorVendor", "nvidia"},
                      {"acceleratorMemoryBytes", 1024}};
    for (const auto& [key, value] : c.extra) body[key] = value;
    const auto submitted = daemon.ask("consume-submit-native", body);
    ASSERT_EQ(submitted.at("status"), "ok") << json::serialize(submitted);

    const auto uploads = daemon.sent("/v1/agent/consume/workload-modules");
    const auto bytes =
        kelvo_support::base64::decode_standard(uploads.back().at("dataBase64").as_string());
    const std::string spec(bytes->begin(), bytes->end());
    EXPECT_EQ(spec, R"({"schemaVersion":"kelvo.native-job-spec/1","tool":{"name":"wc","sha256":")" +
                        kTool + R"("},"argv":["-c","{input}"],"outputCapture":)" + c.capture + "}");
    EXPECT_TRUE(kelvo_agent_core::protocol::parse_native_job_spec(spec).has_value());
    EXPECT_EQ(submitted.at("specDigest"), json::value(submit_digest_of(spec)));
    EXPECT_EQ(submitted.at("workloadName"),
              json::value("agent-native-" + submit_digest_of(spec).substr(7, 12)));
    EXPECT_EQ(submitted.at("targetNodeId"), "12345678-1234-4234-8234-123456789abc");

    const auto registered = daemon.sent("/v1/agent/consume/workloads").back();
    EXPECT_EQ(registered.at("runnerClass"), "native");
    EXPECT_EQ(registered.at("resources"),
              json::parse(R"({"cpuLogicalCores":1,"memoryBytes":134217728,"storageBytes":16777216,)"
                          R"("acceleratorVendor":"nvidia","acceleratorMemoryBytes":1024})"));
    EXPECT_EQ(daemon.sent("/v1/agent/consume/job-groups").back().at("targetNodeId"),
              "12345678-1234-4234-8234-123456789abc");
  }
}

TEST(ConsumeSubmitDaemon, TheSubmitVerbsRefuseWhatTheyCannotSend) {
  SubmitDaemon daemon;
  const auto module = daemon.write("module.wasm", "\0asm");
  const auto small = daemon.write("small.bin", "ok");
  const auto big = daemon.write("big.bin", std::string(675'001, 'b'));
  fs::create_directories(daemon.work / "empty");
  fs::create_directories(daemon.work / "linked");
  fs::create_symlink(small, daemon.work / "linked" / "link.bin");
  const json::object native{
      {"toolName", "wc"}, {"toolSha256", kTool}, {"argv", json::array{"{input}"}}};
  const auto with = [](json::object body, json::object extra) {
    for (const auto& [key, value] : extra) body[key] = value;
    return body;
  };
  const json::object wasm{{"modulePath", module.string()}};
  struct Case {
    const char* verb;
    json::value body;
    json::object answer;
  };
  const Case cases[] = {
      {"consume-submit-wasm", nullptr, refused("consume_requires_a_body")},
      {"consume-submit-wasm", json::object{{"inputPaths", json::array{small.string()}}},
       refused("consume_submit_requires_module_path")},
      {"consume-submit-wasm", with(wasm, {{"modulePath", "module.wasm"}}),
       refused("consume_path_must_be_absolute")},
      {"consume-submit-wasm", wasm, refused("consume_submit_requires_exactly_one_input_source")},
      {"consume-submit-wasm",
       with(wasm, {{"inputDir", (daemon.work / "empty").string()},
                   {"inputPaths", json::array{small.string()}}}),
       refused("consume_submit_requires_exactly_one_input_source")},
      {"consume-submit-wasm", with(wasm, {{"inputDir", (daemon.work / "empty").string()}}),
       refused("consume_submit_shard_count_invalid", "0 inputs (bounds: 1..=1024)")},
      {"consume-submit-wasm", with(wasm, {{"inputDir", (daemon.work / "missing").string()}}),
       refused("consume_input_unreadable",
               "input directory: No such file or directory (os error 2)")},
      {"consume-submit-wasm",
       with(wasm, {{"inputPaths",
                    json::array{small.string(), small.string(), small.string(), big.string()}}}),
       refused("consume_input_too_large",
               "input 3: 675001 bytes exceeds the 675000-byte transport bound")},
      {"consume-submit-wasm", with(wasm, {{"inputDir", (daemon.work / "linked").string()}}),
       refused("consume_input_unreadable", "input 0: not a regular file")},
      {"consume-submit-wasm",
       with(wasm, {{"modulePath", big.string()}, {"inputPaths", json::array{small.string()}}}),
       refused("consume_input_too_large",
               "module: 675001 bytes exceeds the 675000-byte transport bound")},
      {"consume-submit-native", nullptr, refused("consume_requires_a_body")},
      {"consume-submit-native", with(native, {{"toolName", nullptr}}),
       refused("consume_native_requires_tool_name")},
      {"consume-submit-native", with(native, {{"toolSha256", nullptr}}),
       refused("consume_native_requires_tool_sha256")},
      {"consume-submit-native", with(native, {{"argv", nullptr}}),
       refused("consume_native_requires_argv")},
      {"consume-submit-native",
       with(native, {{"toolSha256", "sha256:XYZ"}, {"inputPaths", json::array{small.string()}}}),
       refused("consume_native_spec_invalid",
               std::string(kelvo_agent_core::protocol::message(
                   kelvo_agent_core::protocol::NativeSpecError::ToolDigestInvalid)))},
      {"consume-submit-native", native,
       refused("consume_submit_requires_exactly_one_input_source")},
      {"consume-submit-native",
       with(native, {{"inputPaths", json::array{small.string()}}, {"acceleratorVendor", "NVIDIA"}}),
       refused("consume_native_accelerator_vendor_invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + json::serialize(c.body));
    EXPECT_EQ(daemon.ask(c.verb, c.body), c.answer);
  }
  // A refused input stops the verb before any group is made.
  EXPECT_TRUE(daemon.sent("/v1/agent/consume/job-groups").empty());
}

TEST(ConsumeSubmitDaemon, HubRefusalsKeepTheHubsCode) {
  SubmitDaemon daemon;
  const auto module = daemon.write("module.wasm", "\0asm");
  const auto input = daemon.write("in.bin", "in");
  const json::object body{{"modulePath", module.string()},
                          {"inputPaths", json::array{input.string()}}};
  // A native spec already at the hub under a mismatching record counts as stored; a module
  // does not.
  daemon.script("POST", "/v1/agent/consume/workload-modules", 409,
                R"({"code":"module_digest_mismatch"})");
  EXPECT_EQ(daemon.ask("consume-submit-wasm", body), hub_refused("module_digest_mismatch", 409));
  daemon.hub.unscript("POST", "/v1/agent/consume/workload-modules");
  daemon.script("POST", "/v1/agent/consume/artifacts", 413, R"({"code":"artifact_too_large"})");
  EXPECT_EQ(daemon.ask("consume-submit-wasm", body), hub_refused("artifact_too_large", 413));
  EXPECT_TRUE(daemon.sent("/v1/agent/consume/job-groups").empty());
}

}  // namespace
