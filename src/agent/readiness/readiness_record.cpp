// The readiness record, the local file facts it needs, and its printing.

#include <boost/json.hpp>
#include <cstdlib>

#include "agent/readiness/readiness.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"

namespace kelvo_agent::readiness {
namespace {

using kelvo_support::json::member_or_null;

namespace bj = boost::json;

constexpr std::size_t kTextChars = 240;
constexpr std::size_t kPoolFileMaxBytes = 16384;
constexpr std::string_view kUnreachableSentence =
    "Start Lumaveste: the daemon is not running on this machine, or this machine has not joined a "
    "pool.";

std::uint64_t headline_count(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return 0;
}

std::string plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

std::string headline_of(const Readiness& readiness) {
  if (readiness.verdict == Verdict::NotReady) {
    for (const auto& found : readiness.findings) {
      if (found.severity == Severity::Blocking) return found.sentence;
    }
    return {};
  }
  const auto fresh = headline_count(member_or_null(
      member_or_null(member_or_null(readiness.pool, "availability"), "nodes"), "fresh"));
  const auto ready =
      headline_count(member_or_null(member_or_null(readiness.pool, "models"), "ready"));
  return kelvo_support::text::first_chars(
      "Your pool can answer now — " + std::to_string(fresh) + " machine" + plural(fresh) +
          " live, " + std::to_string(ready) + " model" + plural(ready) + " ready.",
      kTextChars);
}

std::string text_or(const bj::value& value, std::string_view fallback) {
  if (const auto* text = value.if_string()) return std::string(*text);
  return std::string(fallback);
}

std::string hint_of(const bj::value& act) {
  const auto& kind = member_or_null(act, "kind");
  if (kind == "retry") return " → check again";
  if (kind == "update") return " → update Lumaveste (update-check, update-stage, update-apply)";
  if (kind == "open-panel") return " → open " + text_or(member_or_null(act, "panel"), "Depth");
  if (kind == "kickstart-hub") return " → restart the hub";
  return {};
}

}  // namespace

bj::value record(const Readiness& readiness, const kelvo_support::Timestamp& read_at) {
  bj::array findings;
  for (const auto& found : readiness.findings) {
    findings.push_back(bj::object{{"act", found.act.view()},
                                  {"code", found.code},
                                  {"details", found.details},
                                  {"sentence", found.sentence},
                                  {"severity", severity_text(found.severity)}});
  }
  return bj::object{{"answers", readiness.verdict != Verdict::NotReady},
                    {"device", readiness.device},
                    {"findings", std::move(findings)},
                    {"headline", headline_of(readiness)},
                    {"pool", readiness.pool},
                    {"readAt", read_at.to_utc().to_rfc3339()},
                    {"schemaVersion", "kelvo.readiness/1"},
                    {"verdict", verdict_text(readiness.verdict)}};
}

HubLogPaths hub_log_paths(const std::optional<std::string>& xdg_state_home) {
  const std::string base =
      xdg_state_home && !xdg_state_home->empty() ? *xdg_state_home : "~/.local/state";
  return HubLogPaths{.log = base + "/lumaveste/log/hub.log", .error_log = std::nullopt};
}

HubLogPaths hub_log_paths() {
  const char* value = std::getenv("XDG_STATE_HOME");
  std::optional<std::string> text;
  if (value != nullptr && kelvo_support::text::valid_utf8(value)) text = value;
  return hub_log_paths(text);
}

bool hosts_hub(const std::filesystem::path& state_path, Citizenship role) {
  if (role != Citizenship::Home) return false;
  if (!state_path.has_parent_path()) return false;
  const auto bytes = kelvo_support::private_file::read_regular(
      state_path.parent_path() / "hub" / "pool.json", kPoolFileMaxBytes);
  if (!bytes) return false;
  boost::system::error_code error;
  const auto parsed = bj::parse(*bytes, error);
  if (error) return false;
  return member_or_null(parsed, "schemaVersion") == "kelvo.personal-pool/1";
}

namespace {

// The command's own records: the daemon's readiness could not be had, for `code` and `sentence`.
bj::value command_record(std::string_view code, std::string_view sentence,
                         std::string_view socket_path, std::string_view cause,
                         const kelvo_support::Timestamp& now) {
  const bj::object finding{
      {"act", bj::object{{"kind", "sentence"}}},
      {"code", code},
      {"details", bj::object{{"cause", kelvo_support::text::first_chars(cause, kTextChars)},
                             {"socketPath", socket_path}}},
      {"sentence", sentence},
      {"severity", "blocking"}};
  return bj::object{{"answers", false},
                    {"device", nullptr},
                    {"findings", bj::array{finding}},
                    {"headline", sentence},
                    {"pool", nullptr},
                    {"readAt", now.to_utc().to_rfc3339()},
                    {"schemaVersion", "kelvo.readiness/1"},
                    {"verdict", "not-ready"}};
}

}  // namespace

bj::value unreachable_record(std::string_view socket_path, std::string_view cause,
                             const kelvo_support::Timestamp& now) {
  return command_record("daemon_unreachable", kUnreachableSentence, socket_path, cause, now);
}

std::string render_record(const bj::value& value, bool human) {
  if (!human) return kelvo_support::json::write_sorted(value) + "\n";
  std::string out = text_or(member_or_null(value, "verdict"), "?") +
                    " · answers: " + (member_or_null(value, "answers") == true ? "yes" : "no") +
                    "\n";
  if (const auto* headline = member_or_null(value, "headline").if_string();
      headline && !headline->empty()) {
    out += std::string(*headline) + "\n";
  }
  if (const auto* findings = member_or_null(value, "findings").if_array()) {
    for (const auto& element : *findings) {
      out += "[" + text_or(member_or_null(element, "severity"), "?") + "] " +
             text_or(member_or_null(element, "code"), "?") + " — " +
             text_or(member_or_null(element, "sentence"), "") +
             hint_of(member_or_null(element, "act")) + "\n";
    }
  }
  if (const auto& pool = member_or_null(value, "pool"); pool.is_object()) {
    const auto& availability = member_or_null(pool, "availability");
    const auto& nodes = member_or_null(availability, "nodes");
    const auto& models = member_or_null(pool, "models");
    const auto compact = [](const bj::value& v) { return kelvo_support::json::write_sorted(v); };
    out += "pool: nodes " + compact(member_or_null(nodes, "fresh")) + " fresh / " +
           compact(member_or_null(nodes, "eligible")) + " eligible / " +
           compact(member_or_null(nodes, "total")) + " total · models " +
           compact(member_or_null(models, "ready")) + " ready / " +
           compact(member_or_null(models, "count")) + " · light " +
           text_or(member_or_null(availability, "light"), "—") + "\n";
  }
  return out;
}

void print_record(const bj::value& value, bool human, std::ostream& out) {
  out << render_record(value, human);
  out.flush();
}

}  // namespace kelvo_agent::readiness
