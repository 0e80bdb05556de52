// The identity hand-off: the builder's document and the reader's checks, with standard input
// as a real pipe and custody scripted.

#include "agent/identity/identity_handoff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/protocol/credential_checksum.hpp"

namespace {

namespace identity = kelvo_agent::identity;
namespace json = boost::json;

constexpr std::string_view kStatePath = "/var/lib/kelvo-agent/identity.json";

identity::IdentityRecord record() {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  identity::IdentityRecord r;
  r.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
  r.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  r.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  r.credential = body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
  r.credential_expires_at = "2099-01-01T00:00:00Z";
  return r;
}

std::string handoff_text(std::string_view state_path, const identity::IdentityRecord& r) {
  auto bytes = identity::identity_handoff_bytes(state_path, r);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->span().begin(), bytes->span().end());
}

struct Reading {
  std::optional<identity::IdentityRecord> record;
  std::vector<json::object> events;
  std::string left_unread;  // what the reader left on its input
};

// Feeds `input` through a pipe, as a parent would.
Reading read_handoff(std::optional<std::string> switch_value, const std::string& input,
                     const identity::IdentityRecord& custody = record()) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    std::size_t written = 0;
    while (written < input.size()) {
      const auto n = ::write(ends[1], input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  Reading reading;
  identity::HandoffSources sources;
  sources.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_AGENT_IDENTITY_HANDOFF") return switch_value;
    return std::nullopt;
  };
  sources.input_fd = ends[0];
  sources.custody = [&](std::string_view) -> std::expected<identity::IdentityRecord, std::string> {
    return custody;
  };
  sources.emit = [&](std::string_view event, const json::object& fields) {
    auto copy = fields;
    copy["event"] = event;
    reading.events.push_back(copy);
  };
  reading.record = identity::inherited_identity(kStatePath, sources);
  if (!switch_value || *switch_value != "stdin") {
    // Untouched: drain it here so the writer can finish.
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
      reading.left_unread.append(buffer, static_cast<std::size_t>(n));
    }
  }
  writer.join();
  ::close(ends[0]);
  return reading;
}

TEST(IdentityHandoff, BuildsTheCompactDocumentInKeyOrder) {
  auto r = record();
  r.credential_state = identity::CredentialState::PendingActivation;
  r.previous_credential = r.credential;
  r.previous_credential_expires_at = "2098-01-01T00:00:00Z";
  const auto text = handoff_text(kStatePath, r);
  EXPECT_TRUE(text.starts_with(
      R"({"schemaVersion":"kelvo.agent-identity-handoff/1","statePath":"/var/lib/kelvo-agent/identity.json","identity":{"schemaVersion":"kelvo.agent-identity/1","organizationId":)"))
      << text;
  EXPECT_NE(text.find(R"("credentialState":"pending_activation")"), std::string::npos);
  auto parsed = identity::parse_identity_handoff(text, kStatePath);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, r);
}

TEST(IdentityHandoff, TakesOnlyAWellFormedMatchingHandoff) {
  const auto good = handoff_text(kStatePath, record());
  auto pending = record();
  pending.previous_credential = pending.credential;
  pending.previous_credential_expires_at = pending.credential_expires_at;
  pending.credential_state = identity::CredentialState::PendingActivation;
  std::string at_bound(identity::kHandoffMaxBytes, ' ');
  at_bound.replace(0, good.size(), good);
  struct Case {
    const char* name;
    std::optional<std::string> switch_value;
    std::string input;
    bool taken;
    std::string error;  // empty: no event at all, unless taken
  };
  const std::vector<Case> cases = {
      {"matching", "stdin", good, true, ""},
      {"padded to exactly the bound", "stdin", at_bound, true, ""},
      {"switch unset", std::nullopt, good, false, ""},
      {"switch names the basis", "exec-stdin", good, false, ""},
      {"switch in capitals", "STDIN", good, false, ""},
      {"one byte over the bound", "stdin", std::string(identity::kHandoffMaxBytes + 1, ' '), false,
       "identity handoff exceeds 64 KiB"},
      {"empty input", "stdin", "", false, "handoff record: "},
      {"another state path", "stdin", handoff_text("/elsewhere/identity.json", record()), false,
       "identity handoff is bound to a different state path"},
      {"differs from custody in the credential state", "stdin", handoff_text(kStatePath, pending),
       false, "Linux inherited identity differs from current custody"},
      {"unknown key", "stdin", good.substr(0, good.size() - 1) + R"(,"extra":1})", false,
       "handoff record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reading = read_handoff(c.switch_value, c.input);
    EXPECT_EQ(reading.record.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(*reading.record, record());
      ASSERT_EQ(reading.events.size(), 1U);
      EXPECT_EQ(reading.events[0].at("event"), "identity-inherited");
      EXPECT_EQ(reading.events[0].at("basis"), "exec-stdin");
    } else if (c.error.empty()) {
      EXPECT_TRUE(reading.events.empty());
      EXPECT_EQ(reading.left_unread, c.input);
    } else {
      ASSERT_EQ(reading.events.size(), 1U);
      EXPECT_EQ(reading.events[0].at("event"), "identity-handoff-unreadable");
      EXPECT_EQ(reading.events[0].at("fallback"), "custody");
      const std::string error(reading.events[0].at("error").as_string());
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

}  // namespace
