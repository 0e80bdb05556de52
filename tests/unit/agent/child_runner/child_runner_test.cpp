#include "agent/child_runner/child_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent::child_runner {
namespace {

std::string digest_of(std::string_view text) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

kelvo_support::environment::EnvLookup env_with(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

const std::string kInput = "input bytes";

ChildExecutionRequest request_of(
    std::variant<Sha256ManifestRun, WasmBatchRun, NativeBatchRun> runner) {
  ChildExecutionRequest request;
  request.runner = std::move(runner);
  request.input.assign(kInput.begin(), kInput.end());
  request.input_digest = digest_of(kInput);
  request.input_size_bytes = kInput.size();
  request.max_runtime_seconds = 10;
  return request;
}

std::string batch_line(std::string_view kind, std::string_view record_kind, std::string_view output,
                       std::string extra = {}, std::string result_extra = {}) {
  return "{" + extra + "\"kind\":\"" + std::string(kind) + "\",\"result\":{" + result_extra +
         "\"exitCode\":7,\"inputDigest\":\"" + digest_of(kInput) +
         "\",\"inputSizeBytes\":11,\"kind\":\"" + std::string(record_kind) +
         "\",\"outputDigest\":\"" + digest_of(output) +
         "\",\"outputSizeBytes\":" + std::to_string(output.size()) +
         "},\"schemaVersion\":\"kelvo.runner-child-result/2\",\"extra\":1}\n";
}

std::string failure_of(const ChildExecutionOutcome& outcome) {
  if (const auto* failed = std::get_if<outcome::Failed>(&outcome)) return failed->message;
  return "accepted";
}

TEST(ChildAnswer, NativeAnswersAreCheckedAgainstTheRecomputedOutput) {
  const auto native = request_of(NativeBatchRun{{}, digest_of("{}"), "/bin/cat"});
  struct Row {
    std::string output;
    std::string expected;
  };
  const std::vector<Row> rows{
      // Any exit code in an otherwise right record is accepted, as is an unknown top-level key.
      {batch_line("native-batch", "kelvo.native-batch/1", "out") + "out", "accepted"},
      {"", "runner child output carried no result line"},
      {std::string(65'537, ' ') + "\n", "runner child result line exceeded its bound"},
      {"\xff\n", "runner child result line was not UTF-8"},
      {"{} {}\n", "runner child output was not one result document"},
      {"[]\n", "runner child result version is unsupported"},
      {batch_line("wasm-batch", "kelvo.native-batch/1", "out") + "out",
       "runner child result kind did not match the native request"},
      {batch_line("native-batch", "kelvo.native-batch/1", "out", {}, "\"more\":1,") + "out",
       "runner child native result document was malformed"},
      {batch_line("native-batch", "kelvo.native-batch/1", "out", "\"kind\":\"wasm-batch\",") +
           "out",
       "runner child result repeated a key"},
      {batch_line("native-batch", "kelvo.native-batch/1", "out") + "ou",
       "runner child native result did not match the recomputed output"},
      {batch_line("native-batch", "kelvo.wasm-batch/1", "out") + "out",
       "runner child native result did not match the recomputed output"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure_of(evaluate_child_answer(native, row.output)), row.expected)
        << row.output.substr(0, 80);
  }
  // A result line of exactly the bound passes the length check and fails later on.
  EXPECT_EQ(failure_of(evaluate_child_answer(native, std::string(65'536, ' ') + "\n")),
            "runner child output was not one result document");
}

TEST(ChildAnswer, WasmAnswersNeedFuelAccountingAndABoundedTrailer) {
  const auto wasm = request_of(WasmBatchRun{{0}, digest_of("m"), 100, 1 << 20});
  auto line = [](std::string fuel, std::string_view output) {
    std::string text = batch_line("wasm-batch", "kelvo.wasm-batch/1", output, fuel);
    // The wasm record carries no exit code.
    text.erase(text.find("\"exitCode\":7,"), 13);
    return text + std::string(output);
  };
  EXPECT_EQ(failure_of(evaluate_child_answer(wasm, line("\"fuelConsumed\":5,", "o"))), "accepted");
  EXPECT_EQ(failure_of(evaluate_child_answer(wasm, line("\"fuelConsumed\":100,", "o"))),
            "accepted");
  EXPECT_EQ(failure_of(evaluate_child_answer(wasm, line("\"fuelConsumed\":101,", "o"))),
            "runner child wasm result consumed more fuel than its budget");
  EXPECT_EQ(
      failure_of(evaluate_child_answer(wasm, line("\"fuelConsumed\":5,\"fuelConsumed\":5,", "o"))),
      "runner child result repeated a key");
  for (const std::string fuel : {"", "\"fuelConsumed\":-1,", "\"fuelConsumed\":2.5,"}) {
    EXPECT_EQ(failure_of(evaluate_child_answer(wasm, line(fuel, "o"))),
              "runner child wasm result carried no fuel accounting")
        << fuel;
  }
  const std::string big(675'001, 'x');
  EXPECT_EQ(failure_of(evaluate_child_answer(wasm, line("\"fuelConsumed\":5,", big))),
            "runner child wasm result did not match the recomputed output");
}

TEST(ChildAnswer, ManifestAnswersCarryNoTrailerAndTheGrantedInput) {
  const auto manifest = request_of(Sha256ManifestRun{});
  const std::string good = "{\"kind\":\"sha256-manifest\",\"result\":{\"inputDigest\":\"" +
                           digest_of(kInput) +
                           "\",\"inputSizeBytes\":11,\"kind\":\"kelvo.sha256-manifest/1\"},"
                           "\"schemaVersion\":\"kelvo.runner-child-result/2\"}\n";
  EXPECT_EQ(failure_of(evaluate_child_answer(manifest, good)), "accepted");
  EXPECT_EQ(failure_of(evaluate_child_answer(manifest, good + "x")),
            "runner child emitted an unexpected output trailer");
  auto wrong_size = good;
  wrong_size.replace(wrong_size.find(":11,"), 4, ":12,");
  EXPECT_EQ(failure_of(evaluate_child_answer(manifest, wrong_size)),
            "runner child result did not match the grant's authoritative input");
}

TEST(ChildRequest, HeaderLineIsSortedCompactAndPerKind) {
  auto native = request_of(NativeBatchRun{{'{', '}'}, digest_of("{}"), "/opt/tool"});
  EXPECT_EQ(request_header_line(native),
            "{\"inputDigest\":\"" + digest_of(kInput) +
                "\",\"inputSizeBytes\":11,\"maxRuntimeSeconds\":10,\"moduleDigest\":\"" +
                digest_of("{}") +
                "\",\"moduleSizeBytes\":2,\"pacedExecutionSeconds\":0,\"runnerKind\":\"native-"
                "batch\",\"schemaVersion\":\"kelvo.runner-child-request/2\",\"toolPath\":\"/opt/"
                "tool\"}\n");
  EXPECT_EQ(request_header_line(request_of(Sha256ManifestRun{})).find("module"), std::string::npos);
}

// Runs the child's request loop in a forked process, so the limits it sets stay there, and
// gives back its error sentence, or "served".
std::string child_io_refusal(const std::string& stream) {
  int request[2];
  int report[2];
  if (::pipe(request) != 0 || ::pipe(report) != 0) return "no pipes";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(request[1]);
    ::close(report[0]);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto served = runner_child_io(request[0], sink);
    const std::string text = served ? "served" : served.error();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(request[0]);
  ::close(report[1]);
  (void)!::write(request[1], stream.data(), stream.size());
  ::close(request[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(ChildRequest, BadRequestsAreRefusedWithTheirSentences) {
  const std::string digest = digest_of(kInput);
  const auto header = [&](std::string version, std::string kind, std::uint64_t size,
                          std::uint64_t paced) {
    return "{\"inputDigest\":\"" + digest + "\",\"inputSizeBytes\":" + std::to_string(size) +
           ",\"maxRuntimeSeconds\":10,\"pacedExecutionSeconds\":" + std::to_string(paced) +
           ",\"runnerKind\":\"" + kind + "\",\"schemaVersion\":\"" + version + "\"}\n";
  };
  const std::string version(kRequestVersion);
  struct Row {
    std::string name;
    std::string stream;
    std::string sentence;
  };
  const Row rows[] = {
      {"empty stream", "", "runner child request header is unterminated or oversized"},
      {"header without its line feed", header(version, "sha256-manifest", 11, 0).substr(0, 40),
       "runner child request header is unterminated or oversized"},
      {"header past its bound", std::string(kHeaderMaxBytes, ' ') + "\n",
       "runner child request header is unterminated or oversized"},
      {"not UTF-8", "\xff\xfe\n", "stream did not contain valid UTF-8"},
      {"other version", header("kelvo.runner-child-request/1", "sha256-manifest", 11, 0),
       "runner child request version is unsupported"},
      {"input past the bound", header(version, "sha256-manifest", 16'777'217, 0),
       "runner child input exceeds the development artifact bound"},
      {"pacing past the bound", header(version, "sha256-manifest", 11, kMaxPacingSeconds + 1),
       "runner child pacing exceeds its bound"},
      {"unknown kind", header(version, "python-batch", 11, 0),
       "runner child request kind is unsupported"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(child_io_refusal(row.stream), row.sentence) << row.name;
  }
  // A header that is not the record fails with the reader's own error, naming what is wrong.
  const auto missing = child_io_refusal("{\"schemaVersion\":\"" + version + "\"}\n");
  EXPECT_NE(missing.find("runnerKind"), std::string::npos) << missing;
}

TEST(ChildRequest, PacingFromTheEnvironment) {
  struct Row {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::vector<Row> rows{
      {std::nullopt, "0"},
      {"+5", "5"},
      {"240", "240"},
      {"", "KELVO_RUNNER_MIN_EXECUTION_SECONDS must be an integer"},
      {"-1", "KELVO_RUNNER_MIN_EXECUTION_SECONDS must be an integer"},
      {"5s", "KELVO_RUNNER_MIN_EXECUTION_SECONDS must be an integer"},
      {"+", "KELVO_RUNNER_MIN_EXECUTION_SECONDS must be an integer"},
      {"241", "KELVO_RUNNER_MIN_EXECUTION_SECONDS must be at most 240"},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> values;
    if (row.value) values["KELVO_RUNNER_MIN_EXECUTION_SECONDS"] = *row.value;
    const auto got = paced_execution_seconds_from_environment(env_with(values));
    EXPECT_EQ(got ? std::to_string(*got) : got.error(), row.expected) << row.value.value_or("-");
  }
}

TEST(ChildRequest, GuardRefusesAnythingButOne) {
  for (const std::string value : {"true", "01", ""}) {
    const auto refused = runner_child_main(env_with({{"KELVO_RUNNER_CHILD", value}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the workload runner child is an internal execution surface");
  }
  EXPECT_FALSE(runner_child_main(env_with({})));
}

}  // namespace
}  // namespace kelvo_agent::child_runner
