#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "agent/membership/legal.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::legal::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private home with a fixed clock, captured output and an executable path of the test's choice.
struct Machine {
  kelvo_test::TempDir dir;
  std::map<std::string, std::string> env{{"HOME", (dir.path() / "home").string()}};
  std::optional<std::filesystem::path> executable = dir.path() / "bin" / "lumaveste-agent";
  std::string first_argument = "lumaveste-agent";
  std::ostringstream out;
  std::ostringstream err;

  Host host() {
    Host h;
    h.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    h.executable = [this] { return executable; };
    h.first_argument = first_argument;
    h.clock = [] { return *kelvo_support::Timestamp::parse_rfc3339("2026-05-04T03:02:01.250Z"); };
    h.out = &out;
    h.err = &err;
    return h;
  }

  std::filesystem::path record_path() const {
    return dir.path() / "home/.local/share/lumaveste/config/legal-acceptance.json";
  }

  void put_record(std::string_view text) const {
    std::filesystem::create_directories(record_path().parent_path());
    // As the agent itself would have made it: closed to group and others.
    std::filesystem::permissions(record_path().parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::ofstream(record_path(), std::ios::binary) << text;
  }

  void clear_output() {
    out.str({});
    err.str({});
  }
};

// A record accepting the given versions, optionally with Credits Terms.
inline std::string record_json(std::string_view eula, std::string_view terms,
                               std::string_view privacy = "beta-1",
                               std::optional<std::string_view> credits = std::nullopt,
                               std::string_view extra = "") {
  std::string accepted = R"("eula":")" + std::string(eula) + R"(","terms":")" + std::string(terms) +
                         R"(","privacy":")" + std::string(privacy) + "\"";
  std::string credit_time;
  if (credits) {
    accepted += R"(,"credits":")" + std::string(*credits) + "\"";
    credit_time = R"(,"creditsAcceptedAt":"2026-01-02T00:00:00Z")";
  }
  return R"({"schemaVersion":"kelvo.legal-acceptance/1","accepted":{)" + accepted +
         R"(},"acceptedAt":"2026-01-01T00:00:00Z","agentVersion":"0.1.40","surface":"first-run")" +
         credit_time + std::string(extra) + "}";
}

}  // namespace kelvo_agent::legal::testing
