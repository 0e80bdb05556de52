#include "agent/cli/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

namespace kelvo_agent {
namespace {

struct Seen {
  std::vector<std::string> gate;
  std::string row;
  Invocation invocation;
};

// A table whose handlers record which row ran and what they were handed.
std::vector<CommandRow> recording_table(Seen& seen) {
  const auto plain = [&seen](std::string row) -> PlainHandler {
    return [&seen, row](const Invocation& invocation) -> Outcome {
      seen.row = row;
      seen.invocation = invocation;
      return {};
    };
  };
  const AwaitedHandler awaited =
      [&seen](const Invocation& invocation) -> boost::asio::awaitable<Outcome> {
    seen.row = "readiness";
    seen.invocation = invocation;
    co_return std::unexpected(CommandError::message("not ready"));
  };
  return {
      {"status", Handed::None, plain("status")},
      {"legal", Handed::ArgumentsAndVersion, plain("legal")},
      {"diagnostics", Handed::None, plain("diagnostics-bare"), Applies::WithoutFurtherArgument},
      {"diagnostics", Handed::Arguments, plain("diagnostics-sub"), Applies::WithFurtherArgument},
      {"readiness", Handed::Arguments, awaited},
  };
}

Outcome dispatch(std::vector<std::string> arguments, Seen& seen,
                 std::optional<std::string> refusal = std::nullopt) {
  const std::vector<CommandRow> table = recording_table(seen);
  boost::asio::io_context context;
  LegalGate gate = [&seen, refusal](std::string_view name) {
    seen.gate.emplace_back(name);
    return refusal;
  };
  auto future = boost::asio::co_spawn(context, async_main(std::move(arguments), table, gate),
                                      boost::asio::use_future);
  context.run();
  return future.get();
}

TEST(Dispatcher, NoArgumentRunsStatusAfterTheGate) {
  Seen seen;
  ASSERT_TRUE(dispatch({"lumaveste-agent"}, seen));
  EXPECT_EQ(seen.row, "status");
  EXPECT_EQ(seen.gate, std::vector<std::string>{"status"});
}

TEST(Dispatcher, NamesMatchWholeAndCaseSensitively) {
  for (const std::string name : {"Status", " status", "status ", "stat", ""}) {
    Seen seen;
    const Outcome outcome = dispatch({"lumaveste-agent", name}, seen);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "unsupported command: " + name);
    EXPECT_EQ(seen.gate, std::vector<std::string>{name}) << "the gate sees unknown names too";
    EXPECT_EQ(seen.row, "");
  }
}

TEST(Dispatcher, GateRefusalWinsAndNothingRuns) {
  for (const std::string name : {"status", "join-nearby"}) {
    Seen seen;
    const Outcome outcome = dispatch({"lumaveste-agent", name}, seen, "refused here");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CommandError::message("refused here"));
    EXPECT_EQ(seen.row, "");
  }
}

TEST(Dispatcher, HandsArgumentsOnlyToTheRowsThatTakeThem) {
  Seen seen;
  ASSERT_TRUE(dispatch({"p", "status", "--json", "x"}, seen));
  EXPECT_TRUE(seen.invocation.handed.empty());
  EXPECT_EQ(seen.invocation.program_arguments.size(), 4U);

  ASSERT_TRUE(dispatch({"p", "legal", "show", "--json"}, seen));
  EXPECT_EQ(seen.invocation.handed, (std::vector<std::string>{"show", "--json"}));
  EXPECT_EQ(seen.invocation.agent_version, "0.1.49");

  const Outcome awaited = dispatch({"p", "readiness", "--human"}, seen);
  EXPECT_EQ(seen.row, "readiness");
  EXPECT_EQ(seen.invocation.handed, std::vector<std::string>{"--human"});
  EXPECT_EQ(seen.invocation.agent_version, "");
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().display(), "not ready");
}

TEST(Dispatcher, DiagnosticsChoosesItsRowByAThirdArgumentEvenAnEmptyOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string row;
  };
  const Case cases[] = {
      {{"p", "diagnostics"}, "diagnostics-bare"},
      {{"p", "diagnostics", ""}, "diagnostics-sub"},
      {{"p", "diagnostics", "list"}, "diagnostics-sub"},
  };
  for (const Case& c : cases) {
    Seen seen;
    ASSERT_TRUE(dispatch(c.arguments, seen));
    EXPECT_EQ(seen.row, c.row);
  }
}

TEST(Dispatcher, ArgumentsThatAreNotTextAreRefused) {
  Seen seen;
  const Outcome outcome = dispatch({"p", "status", "\xFF"}, seen);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(seen.row, "");
}

TEST(CommandTable, CarriesEveryCommandNameWithPlaceholdersSayingSo) {
  const std::set<std::string_view> expected{"run",
                                            "run-once",
                                            "mcp",
                                            "status",
                                            "app-url",
                                            "support-bundle",
                                            "legal",
                                            "linux-custody",
                                            "decommission-local-state",
                                            "home-leave-finish",
                                            "home-leave-inspect",
                                            "home-leave-revoke",
                                            "leave",
                                            "execute-assigned-workload-child",
                                            "diagnostics",
                                            "attest",
                                            "enroll",
                                            "join",
                                            "linux-service-enroll",
                                            "linux-service-verify-admission",
                                            "linux-service-verify-resume",
                                            "rotate-credential",
                                            "heartbeat-once",
                                            "benchmark-once",
                                            "disk-benchmark-once",
                                            "host-bandwidth-benchmark-once",
                                            "readiness",
                                            "stage-update",
                                            "lane-document",
                                            "halt-check",
                                            "package-update",
                                            "seal",
                                            "model-list",
                                            "update"};
  std::set<std::string_view> names;
  for (const CommandRow& row : command_table()) names.insert(row.name);
  EXPECT_EQ(names, expected);
}

TEST(CommandError, DebugFormsByFamily) {
  EXPECT_EQ(error_line(CommandError::message("a \"quoted\"\nline")),
            R"(Error: "a \"quoted\"\nline")");
  EXPECT_EQ(error_line(CommandError::start_again("halted by Lumaveste's signed stop")),
            "Error: halted by Lumaveste's signed stop");
  EXPECT_EQ(error_line(CommandError::typed("shown", "Timeout { seconds: 30 }")),
            "Error: Timeout { seconds: 30 }");
  const std::string os =
      error_line(CommandError::os(std::make_error_code(std::errc::permission_denied)));
  EXPECT_TRUE(os.starts_with("Error: Os { code: 13, ")) << os;
}

}  // namespace
}  // namespace kelvo_agent
