#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;

constexpr std::string_view kPolicy = "/nonexistent/policy.json";

std::string request_line(std::string_view verb) {
  return R"({"schemaVersion":"kelvo.agent-control/1","verb":")" + std::string(verb) + "\"}\n";
}

// The bytes the ladder of ifs answered before the families registered rows; a verb no row
// holds, or one a row's prefix only resembles, must keep them.
TEST(VerbRouter, UnknownOverLongAndPrefixLikeVerbsAnswerAsBefore) {
  const std::string unknown =
      R"({"schemaVersion":"kelvo.agent-control/1","status":"refused","code":"unknown_control_verb"})";
  const std::string no_hub =
      R"x(","cause":"the daemon has no hub client (not joined, or started without a control-plane URL)"})x";
  const std::string no_policy =
      R"x({"schemaVersion":"kelvo.agent-control/1","status":"refused","code":"agent_access_disabled","cause":"No such file or directory (os error 2)"})x";
  const auto refused = [](std::string_view code) {
    return R"({"schemaVersion":"kelvo.agent-control/1","status":"refused","code":")" +
           std::string(code);
  };
  const auto not_served = [&](std::string_view verb) {
    return refused("control_verb_unavailable") + R"(","cause":"this daemon does not serve \")" +
           std::string(verb) + R"(\" yet"})";
  };
  struct Case {
    std::string verb;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", unknown},
      {"s", unknown},
      {"statu", unknown},
      {"Status", unknown},
      {"status ", unknown},
      {"statusx", unknown},
      {"a-verb-of-29-bytes-long-xxxxx", unknown},
      {"a-verb-of-thirty-bytes-long-xx", unknown},
      {std::string(300, 'x'), unknown},
      {"agents", unknown},
      {"update", unknown},
      {"tools", unknown},
      {"update-", unknown},
      {"app-update-" + std::string(40, 'x'), unknown},
      {"package-update-", unknown},
      {"diagnostics-", unknown},
      {"diagnostics-" + std::string(40, 'x'), unknown},
      {"membership-" + std::string(40, 'x'), unknown},
      {"theater-live-", unknown},
      {"theater-live-approval-requestx", unknown},
      {"theater-handoff-", unknown},
      {"seal-", unknown},
      {"sealed-webdav-", unknown},
      {"app-", unknown},
      {"app-approvex", unknown},
      {"policy-", unknown},
      {"policy-readx", unknown},
      {"lan-", unknown},
      {"hardware-scanx", unknown},
      {"readiness-", unknown},
      {"engine-models-previewx", unknown},
      {"pool-availabilityx", unknown},
      {"media-open", unknown},
      {"media-status", unknown},
      {"account-", refused("account_unavailable") + no_hub},
      {"site-keys-", refused("site_keys_unavailable") + no_hub},
      {"crews-" + std::string(40, 'x'), refused("crews_unavailable") + no_hub},
      {"consume-", no_policy},
      {"bots-", no_policy},
      {"collections-", no_policy},
      // Known verbs of a family this daemon was started without.
      {"diagnostics-show", not_served("diagnostics-show")},
      {"diagnostics-send", not_served("diagnostics-send")},
      {"diagnostics-discard", not_served("diagnostics-discard")},
  };
  auto state = ControlState::create({});
  StopSignal stop;
  for (const auto& c : cases) {
    EXPECT_EQ(bj::serialize(answer(kPolicy, request_line(c.verb), *state, stop)), c.bytes)
        << c.verb;
  }
}

VerbRow row(std::string_view verb, VerbMatch match, std::string_view code) {
  return {.verb = verb,
          .match = match,
          .pool = std::nullopt,
          .handler = [code = std::string(code)](VerbCall&) -> Routed {
            return ok_response({{"by", code}});
          }};
}

TEST(VerbTable, ExactBeforePrefixAndNoVerbTwice) {
  VerbTable table;
  table.add({row("family-", VerbMatch::Prefix, "prefix"),
             row("family-one", VerbMatch::Exact, "one"), row("alone", VerbMatch::Exact, "alone")});
  const auto by = [&](std::string_view verb) -> std::string {
    const auto* found = table.find(verb);
    if (found == nullptr) return "none";
    ControlRequest request;
    auto state = ControlState::create({});
    StopSignal stop;
    const std::filesystem::path policy;
    const std::shared_ptr<HubAccessCell> hub;
    VerbCall call{verb, request, *state, policy, stop, hub};
    return std::string(std::get<bj::object>(found->handler(call)).at("by").as_string());
  };
  EXPECT_EQ(by("family-one"), "one");
  EXPECT_EQ(by("family-two"), "prefix");
  EXPECT_EQ(by("family-"), "prefix");
  EXPECT_EQ(by("family"), "none");
  EXPECT_EQ(by("alone"), "alone");
  EXPECT_EQ(by("alonex"), "none");

  const std::vector<std::vector<VerbRow>> refused = {
      {row("alone", VerbMatch::Exact, "again")},      {row("family-", VerbMatch::Prefix, "again")},
      {row("family-o", VerbMatch::Prefix, "inside")}, {row("fam", VerbMatch::Prefix, "around")},
      {row("", VerbMatch::Exact, "empty")},
  };
  for (const auto& rows : refused) {
    EXPECT_THROW(table.add(rows), std::logic_error) << rows.front().verb;
  }
}

}  // namespace
}  // namespace kelvo_agent::control
