#include "agent/cli/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>
#include <stdexcept>

namespace kelvo_agent {
namespace {

struct Seen {
  std::vector<std::string> gate;
  std::vector<std::string> before;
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
  const PathReads none{PathSet{}};
  return {
      {"status", Handed::Ignored, plain("status"), none},
      {"enroll", Handed::None, plain("enroll"), none},
      {"legal", Handed::ArgumentsAndVersion, plain("legal"), none},
      {"diagnostics", Handed::None, plain("diagnostics-bare"), none,
       Applies::WithoutFurtherArgument},
      {"diagnostics", Handed::Arguments, plain("diagnostics-sub"), none,
       Applies::WithFurtherArgument},
      {"readiness", Handed::Arguments, awaited, none},
  };
}

Outcome dispatch(std::vector<std::string> arguments, Seen& seen,
                 std::optional<std::string> refusal = std::nullopt,
                 std::optional<std::string> before_refusal = std::nullopt) {
  const std::vector<CommandRow> table = recording_table(seen);
  boost::asio::io_context context;
  LegalGate gate = [&seen, refusal](std::string_view name) {
    seen.gate.emplace_back(name);
    return refusal;
  };
  BeforeCommand before = [&seen, before_refusal](const CommandRow& row) -> Outcome {
    seen.before.emplace_back(row.name);
    if (before_refusal) return std::unexpected(CommandError::message(*before_refusal));
    return {};
  };
  auto future = boost::asio::co_spawn(
      context, async_main(std::move(arguments), table, gate, before), boost::asio::use_future);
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
  ASSERT_TRUE(dispatch({"p", "status"}, seen));
  EXPECT_TRUE(seen.invocation.handed.empty());
  EXPECT_EQ(seen.invocation.program_arguments.size(), 2U);
  // A row that ignores arguments runs as without them.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"p", "status", "extra"}, {"p", "status", "--help", ""}}) {
    Seen ignored;
    ASSERT_TRUE(dispatch(extra, ignored));
    EXPECT_EQ(ignored.row, "status");
    EXPECT_TRUE(ignored.invocation.handed.empty());
  }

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

// A command handed nothing runs nothing when given something: `enroll --help` must not enrol.
// The refusal names the command (or is the row's own sentence), after the gate and before the
// row's path check and its handler.
TEST(Dispatcher, ARowHandedNothingRefusesAnyArgumentBeforeItRuns) {
  struct Case {
    std::vector<std::string> arguments;
    std::string refusal;
  };
  const Case cases[] = {
      {{"p", "enroll", "--help"}, "enroll accepts no arguments"},
      {{"p", "enroll", ""}, "enroll accepts no arguments"},
      {{"p", "join", "kelvo-join-v1.code"}, "never on the command line"},
  };
  for (const Case& c : cases) {
    Seen seen;
    std::vector<CommandRow> table = recording_table(seen);
    table.push_back({"join", Handed::None,
                     [&seen](const Invocation&) -> Outcome {
                       seen.row = "join";
                       return {};
                     },
                     PathReads(PathSet{}), Applies::Always, "never on the command line"});
    boost::asio::io_context context;
    LegalGate gate = [&seen](std::string_view name) -> std::optional<std::string> {
      seen.gate.emplace_back(name);
      return std::nullopt;
    };
    BeforeCommand before = [&seen](const CommandRow& row) -> Outcome {
      seen.before.emplace_back(row.name);
      return {};
    };
    auto future = boost::asio::co_spawn(context, async_main(c.arguments, table, gate, before),
                                        boost::asio::use_future);
    context.run();
    const Outcome outcome = future.get();
    ASSERT_FALSE(outcome) << c.refusal;
    EXPECT_EQ(outcome.error(), CommandError::message(c.refusal));
    EXPECT_EQ(seen.gate.size(), 1U) << "the gate still sees the name first";
    EXPECT_TRUE(seen.before.empty()) << c.refusal;
    EXPECT_EQ(seen.row, "") << c.refusal;
  }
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

TEST(Dispatcher, TheRowsPathCheckRunsAfterTheGateAndCanStopTheCommand) {
  Seen seen;
  ASSERT_FALSE(dispatch({"p", "unknown"}, seen));
  ASSERT_FALSE(dispatch({"p", "status"}, seen, "refused here"));
  EXPECT_TRUE(seen.before.empty()) << "no row, or the gate refused: nothing to check";

  const Outcome refused = dispatch({"p", "diagnostics", "list"}, seen, std::nullopt, "bad path");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::message("bad path"));
  EXPECT_EQ(seen.before, std::vector<std::string>{"diagnostics"});
  EXPECT_EQ(seen.row, "") << "the command does not run";
}

EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

const CommandRow& production_row(const std::vector<CommandRow>& table, std::string_view name,
                                 bool further_argument = false) {
  for (const CommandRow& row : table) {
    if (row.name != name) continue;
    if (row.applies == Applies::Always ||
        (row.applies == Applies::WithFurtherArgument) == further_argument) {
      return row;
    }
  }
  throw std::logic_error("no row " + std::string(name));
}

// A command is refused for a malformed path it reads, by the variable's name, and never for one
// it does not read; status reads its two paths but answers for them itself.
TEST(CommandPaths, EachCommandIsCheckedOnWhatItReads) {
  struct Case {
    std::string command;
    std::map<std::string, std::string> env;
    std::string refusal;  // empty: the command runs
  };
  const std::string relative = " must be an absolute, canonical path: here is not absolute";
  const Case cases[] = {
      {"status", {{"KELVO_AGENT_STATE_PATH", "here"}, {"KELVO_AGENT_JOURNAL_PATH", "here"}}, ""},
      {"status", {{"KELVO_THEATER_VIEWER_DIR", "here"}}, ""},
      {"app-url", {{"KELVO_THEATER_VIEWER_DIR", "here"}}, ""},
      {"app-url",
       {{"KELVO_APP_GATEWAY_DISCOVERY", "here"}},
       "KELVO_APP_GATEWAY_DISCOVERY" + relative},
      {"enroll", {{"KELVO_TLS_CA_PATH", "here"}}, "TLS CA path must be absolute"},
      {"enroll", {{"KELVO_UPDATE_HOME", "here"}}, ""},
      {"enroll", {{"KELVO_LEGAL_ACCEPTANCE_PATH", "here"}}, ""},
      {"legal", {{"KELVO_LEGAL_ACCEPTANCE_PATH", "here"}}, ""},  // its reader refuses it
      {"seal", {{"KELVO_AGENT_JOURNAL_PATH", "here"}}, ""},
      // Only seal's daemon forms use the socket; they check its path themselves.
      {"seal", {{"KELVO_AGENT_CONTROL_SOCKET_PATH", "here"}}, ""},
      {"seal", {{"KELVO_AGENT_STATE_PATH", "here"}}, "KELVO_AGENT_STATE_PATH" + relative},
      {"support-bundle", {{"KELVO_TLS_CA_PATH", "here"}}, ""},  // only whether it is set
      {"stage-update",
       {{"KELVO_UPDATE_STAGING_PATH", "here"}},
       "KELVO_UPDATE_STAGING_PATH" + relative},
      // Past the local-work gate only: with work off the command prints the gate record.
      {"run", {{"KELVO_THEATER_VIEWER_DIR", "here"}}, ""},
      {"run",
       {{"KELVO_THEATER_VIEWER_DIR", "here"}, {"KELVO_WORK_ENABLED", "1"}},
       "KELVO_THEATER_VIEWER_DIR" + relative},
      {"heartbeat-once", {{"KELVO_AGENT_STATE_PATH", "here"}}, ""},
      {"heartbeat-once",
       {{"KELVO_AGENT_STATE_PATH", "here"}, {"KELVO_WORK_ENABLED", "1"}},
       "KELVO_AGENT_STATE_PATH" + relative},
      {"heartbeat-once", {{"KELVO_AGENT_JOURNAL_PATH", "here"}, {"KELVO_WORK_ENABLED", "1"}}, ""},
  };
  const std::vector<CommandRow> table = command_table();
  for (const Case& c : cases) {
    const Outcome checked = check_command_paths(production_row(table, c.command), env_of(c.env));
    const std::string label = c.command + " with " + c.env.begin()->first;
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << label << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << label;
      EXPECT_EQ(checked.error(), CommandError::message(c.refusal)) << label;
    }
  }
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
  // A variant's bare name would tell the owner nothing: its sentence stands in.
  EXPECT_EQ(error_line(CommandError::typed("Linux credential custody state is invalid", "Invalid")),
            "Error: \"Linux credential custody state is invalid\"");
  const std::string os =
      error_line(CommandError::os(std::make_error_code(std::errc::permission_denied)));
  EXPECT_TRUE(os.starts_with("Error: Os { code: 13, ")) << os;
}

}  // namespace
}  // namespace kelvo_agent
