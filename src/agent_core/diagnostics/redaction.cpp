#include "agent_core/diagnostics/redaction.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "agent_core/diagnostics/scanner.hpp"

namespace kelvo_agent_core::diagnostics {
namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, 49> kAllowed = {
    "event",          "status",           "code",
    "cause",          "outcome",          "phase",
    "trigger",        "kind",             "basis",
    "transport",      "launchedVia",      "state",
    "version",        "agentVersion",     "releaseSequence",
    "sourceSha",      "expiresAt",        "nextAttemptAt",
    "leaseExpiresAt", "validUntil",       "recordedAt",
    "at",             "consecutiveFailures", "attempt",
    "attempts",       "requested",        "sizeBytes",
    "bytes",          "cycleSeconds",     "seconds",
    "fallbackTried",  "versionRefused",   "sessionDropped",
    "probation",      "queued",           "alreadyActivated",
    "alternateRetained", "held",          "from",
    "to",             "nodeId",           "jobId",
    "assignmentId",   "sessionId",        "groupId",
    "requestId",      "fileId",           "digest",
    "modelDigest"};

bool allowed(std::string_view key) { return std::ranges::find(kAllowed, key) != kAllowed.end(); }

}  // namespace

bj::object Redaction::redact_receipt(const bj::value& receipt) {
  if (const auto* object = receipt.if_object()) return redact_fields(*object, false);
  ++withheld_count_;
  return {};
}

bj::object Redaction::redact_fields(const bj::object& fields, bool nested) {
  std::vector<const bj::key_value_pair*> members;
  for (const auto& member : fields) members.push_back(&member);
  std::ranges::sort(members, {}, [](const bj::key_value_pair* m) { return m->key(); });
  bj::object kept;
  for (const auto* member : members) {
    const std::string_view key = member->key();
    const auto& value = member->value();
    if (!allowed(key) || value.is_array()) {
      ++dropped_count_;
      continue;
    }
    if (const auto* text = value.if_string()) {
      const auto shape = classify(key, *text);
      if (shape == ValueClass::Uuid) {
        auto [at, fresh] = pseudonyms_.try_emplace(std::string(*text), pseudonyms_.size() + 1);
        kept[key] = "id-" + std::to_string(at->second);
      } else if (shape == ValueClass::Word || shape == ValueClass::Timestamp ||
                 shape == ValueClass::Version || shape == ValueClass::Commit ||
                 shape == ValueClass::Digest) {
        kept[key] = *text;
      } else {
        ++withheld_count_;
        kept[key] = "withheld";
      }
      continue;
    }
    if (const auto* object = value.if_object()) {
      if (nested || (key != "from" && key != "to")) {
        ++dropped_count_;
        continue;
      }
      kept[key] = redact_fields(*object, true);
      continue;
    }
    kept[key] = value;
  }
  return kept;
}

}  // namespace kelvo_agent_core::diagnostics
