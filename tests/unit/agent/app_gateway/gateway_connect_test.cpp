#include "agent/app_gateway/gateway_connect.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "agent/app_operations/app_operations.hpp"
#include "agent/apps/apps.hpp"

namespace kelvo_agent::app_gateway {
namespace {

// Every code an ask or a pickup can be refused with, and where it comes from: the registry's
// lists (which its refusals are checked against as they are compiled), the journal's codes that
// a pickup passes on, and the routes' own.
std::map<std::string, std::string> connect_codes() {
  std::map<std::string, std::string> codes;
  for (const auto code : apps::kAskRefusals) codes.emplace(code, "an ask");
  for (const auto code : apps::kPickupRefusals) codes.emplace(code, "a pickup");
  using app_operations::JournalError;
  for (int error = 0; error <= static_cast<int>(JournalError::CommitUncertain); ++error) {
    const auto code = app_operations::journal_error_code(static_cast<JournalError>(error));
    // The authority's own go out as its refusals, not through the table.
    if (!code.starts_with("app_operation_")) codes.emplace(code, "the journal, at a pickup");
  }
  for (const auto code : {"app_body_not_json", "app_connect_body_invalid", "app_poll_body_invalid",
                          "app_registry_unwritable", "app_state_unavailable"}) {
    codes.emplace(code, "the routes");
  }
  return codes;
}

TEST(ConnectRefusals, EveryCodeAnAskOrAPickupIsRefusedWithHasItsRow) {
  const auto codes = connect_codes();
  for (const auto& [code, from] : codes) {
    EXPECT_TRUE(connect_refusal_status(code).has_value())
        << code << " (from " << from << ") has no row in the connect routes' refusal table";
  }
  std::set<std::string_view> seen;
  for (const auto& row : connect_refusal_rows()) {
    EXPECT_TRUE(seen.insert(row.code).second) << row.code << " has two rows";
    EXPECT_TRUE(codes.contains(std::string(row.code))) << row.code << " is refused by nothing";
  }
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
