#include "agent/doors/refusal_status.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/app_gateway/embedding_routes.hpp"
#include "agent/app_gateway/gateway_connect.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/gateway_http.hpp"
#include "agent_core/client/client_error.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace fs = std::filesystem;
using consume::CoreRefusal;
using consume::RunStart;

fs::path source_dir() {
  const char* dir = std::getenv("KELVO_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every code the agent builds a consumption refusal with, and where.
std::map<std::string, std::string> refusal_codes_in_sources() {
  const std::string code = R"re("([a-z][a-z0-9]*(?:_[a-z0-9]+)+)")re";
  struct Shape {
    std::regex pattern;
    // Empty: every file of the folders.
    std::string only_in;
  };
  const std::vector<Shape> shapes{
      {std::regex(R"(CoreRefusal::(?:named|with_cause|limited)\(\s*)" + code), ""},
      {std::regex(R"(CoreRefusal\(\s*)" + code), ""},
      {std::regex(R"(CoreRefusal\{\s*)" + code), ""},
      {std::regex(R"(authority_refuse\(\s*)" + code), ""},
      // A code picked between two.
      {std::regex(R"(\?\s*)" + code + R"(\s*:\s*)" + code), "consume"},
      // The journal's error words.
      {std::regex(R"(return\s+)" + code + ";"), "app_operation_records.cpp"},
  };
  std::map<std::string, std::string> found;
  for (const std::string folder :
       {"consume", "app_operations", "app_gateway", "doors", "control"}) {
    for (const auto& entry : fs::directory_iterator(source_dir() / "src/agent" / folder)) {
      if (entry.path().extension() != ".cpp") continue;
      const auto text = read_text(entry.path());
      for (const auto& shape : shapes) {
        if (!shape.only_in.empty() &&
            entry.path().string().find(shape.only_in) == std::string::npos) {
          continue;
        }
        for (std::sregex_iterator it(text.begin(), text.end(), shape.pattern), end; it != end;
             ++it) {
          for (std::size_t group = 1; group < it->size(); ++group) {
            if ((*it)[group].matched) found.emplace((*it)[group].str(), entry.path().filename());
          }
        }
      }
    }
  }
  return found;
}

TEST(RefusalTable, EveryCodeTheAgentRefusesWithHasARow) {
  const auto codes = refusal_codes_in_sources();
  ASSERT_GT(codes.size(), 40U) << "the source scan found too little to be looking at the sources";
  for (const auto& [code, file] : codes) {
    EXPECT_TRUE(refusal_row(code).has_value()) << code << " (" << file << ") has no status row";
  }
  std::set<std::string_view> seen;
  for (const auto& row : refusal_rows()) {
    EXPECT_TRUE(seen.insert(row.code).second) << row.code << " has two rows";
  }
}

std::uint16_t status_of(const Answer& answer) { return answer_status(answer); }

struct Form {
  std::string name;
  Answer answer;
  // The OpenAI chat routes' column of the row.
  bool openai_chat = false;
};

// Every form a consumption refusal is answered in at a door: the gateway's native routes, its
// OpenAI chats and Anthropic messages (and their framed answers after an operation's refusal),
// and the embeddings of the gateway (OpenAI) and of the engine door (OpenAI and Ollama), whose
// chats answer as the gateway's OpenAI chats.
std::vector<Form> forms_of(const CoreRefusal& refused) {
  const auto native = refusal_http(refusal_view(refused));
  const auto embed = consume::EmbedRefusal::from_core(refused);
  return {
      {"native", answer_of(native)},
      {"openai chat", openai_refusal(refused), true},
      {"anthropic messages", anthropic_refusal(refused)},
      // An operation's refusal keeps the status the gateway gave it.
      {"framed openai chat", framed_app_error(native, Flavour::OpenAi)},
      {"framed anthropic messages", framed_app_error(native, Flavour::Anthropic)},
      {"openai embeddings", embed_refusal_openai(embed)},
      {"ollama embed", embed_refusal_ollama(embed)},
  };
}

// The head a form is written with.
std::string head_of(const Answer& answer) {
  const auto& json = std::get<JsonAnswer>(answer);
  const auto bytes = json_response_bytes(json.status, json.body, json.hints);
  return bytes.substr(0, bytes.find("\r\n\r\n") + 2);
}

// A refusal that did nothing (the hub not reached, a busy writer, a journal without room yet) is
// one the client may send again: a Retry-After in every form, and the routes leave the library's
// retry on. Once a run may stand behind it, what happened decides over the code: no form and no
// route invites a retry.
TEST(RefusalTable, EveryFormAnswersTheRow) {
  std::size_t again_rows = 0;
  for (const auto& row : refusal_rows()) {
    const auto refused = CoreRefusal::named(row.code);
    const std::uint16_t openai = row.openai != 0 ? row.openai : row.status;
    const bool again = consume::asks_again(row.code);
    again_rows += again ? 1 : 0;
    EXPECT_EQ(consume::retry_is_safe(RunStart::None, false, row.code), again) << row.code;
    EXPECT_EQ(consume::EmbedRefusal::from_core(refused).retry_is_safe(), again) << row.code;
    const auto retry = again ? std::optional(kBusyRetryAfterSeconds) : std::nullopt;
    for (const auto& form : forms_of(refused)) {
      const auto trace = std::string(row.code) + " / " + form.name;
      EXPECT_EQ(status_of(form.answer), form.openai_chat ? openai : row.status) << trace;
      const auto& hints = std::get<JsonAnswer>(form.answer).hints;
      EXPECT_EQ(hints.retry_after, retry) << trace;
      if (again) {
        EXPECT_FALSE(hints.no_retry) << trace;
      }
    }
    const auto stood = CoreRefusal::named(row.code).with_run_start(RunStart::MayHaveStarted);
    EXPECT_FALSE(stood.retry_is_safe()) << row.code;
    for (const auto& form : forms_of(stood)) {
      const auto trace = std::string(row.code) + " / " + form.name;
      const auto& hints = std::get<JsonAnswer>(form.answer).hints;
      EXPECT_EQ(hints.retry_after, std::nullopt) << trace;
      EXPECT_TRUE(hints.no_retry) << trace;
    }
  }
  for (const auto code : {"consume_hub_unreachable", "app_operation_journal_busy",
                          "app_operation_journal_full", "attestation_pins_busy"}) {
    EXPECT_TRUE(consume::asks_again(code)) << code;
  }
  EXPECT_EQ(again_rows, 4U) << "every refusal that may be asked again has its row";
}

// A writer of the daemon still at work, or a journal that had no room: nothing was started, so
// every form says 503 with Retry-After and no form tells the library not to retry. The services
// the call needs being out (no state, an unreadable app registry) is a 503 everywhere too.
TEST(RefusalTable, BusyCodesAre503WithRetryAfterOnEveryRoute) {
  for (const auto code :
       {"app_operation_journal_busy", "app_operation_journal_full", "attestation_pins_busy"}) {
    for (const auto& form : forms_of(CoreRefusal::named(code))) {
      const auto head = head_of(form.answer);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << code << " / " << form.name << "\n" << head;
      EXPECT_NE(head.find("\r\nretry-after: 1\r\n"), std::string::npos)
          << code << " / " << form.name << "\n"
          << head;
      EXPECT_EQ(head.find("x-should-retry"), std::string::npos)
          << code << " / " << form.name << "\n"
          << head;
    }
  }
  for (const auto code : {"consume_unavailable", "app_state_unavailable"}) {
    for (const auto& form : forms_of(CoreRefusal::named(code))) {
      EXPECT_EQ(status_of(form.answer), 503) << code << " / " << form.name;
    }
  }
}

TEST(RefusalTable, HubCodesWithoutARowAnswerAsAConflictAndHubFaultsKeepTheirStatus) {
  using kelvo_agent_core::client::ClientError;
  struct Case {
    std::string name;
    ClientError error;
    std::uint16_t status;
  };
  const std::vector<Case> cases{
      {"hub's own 4xx code", ClientError::rejected(422, "hub_made_this_up"), 409},
      {"hub's 4xx under a listed code", ClientError::rejected(400, "app_operation_unknown"), 404},
      {"hub busy", ClientError::rejected(503, "hub_made_this_up", 7), 503},
      {"hub broken", ClientError::rejected(500, "consume_unavailable", 7), 502},
  };
  for (const auto& c : cases) {
    const auto refused = CoreRefusal::from(c.error);
    EXPECT_EQ(refusal_http(refusal_view(refused)).status, c.status) << c.name;
    EXPECT_EQ(status_of(openai_refusal(refused)), c.status) << c.name;
    EXPECT_EQ(status_of(anthropic_refusal(refused)), c.status) << c.name;
  }
}

TEST(RefusalTable, UnavailableAppStateIsAServiceFaultOnEveryRoute) {
  EXPECT_EQ(refusal_row("app_state_unavailable")->status, 503);
  const Answer connect = connect_route(R"({"appName":"a","scopes":["llm"]})", nullptr);
  const Answer poll = connect_poll_route(
      R"({"requestId":"8c1f3a52-0d6e-4b7a-9a53-1f4b2c3d4e5f","pollSecret":"s"})", nullptr);
  EXPECT_EQ(status_of(connect), 503);
  EXPECT_EQ(status_of(poll), 503);
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
