#include "agent_core/llm_routing/llm_routing.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <span>

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::llm_routing {

namespace {

constexpr std::array<std::string_view, 12> kCodeMarkers{
    "```",     "fn ",         "def ",      "function ",     "class ",       "import ",
    "#include", "stack trace", "traceback", "select * from", "npm install", "cargo build",
};

// Full Unicode lower-casing (one character may become two), in the root locale so that the
// machine's locale never changes a classification.
std::string routing_lower(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8Lenient(nullptr, 0, &wide_length, utf8.data(), static_cast<int32_t>(utf8.size()),
                       &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  u_strFromUTF8Lenient(wide.data(), wide_length, nullptr, utf8.data(),
                       static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::u16string lowered(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                   static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

const boost::json::value* at_pointer(const boost::json::value& entry, std::string_view pointer) {
  boost::system::error_code ignored;
  return entry.find_pointer(pointer, ignored);
}

std::optional<std::string_view> text_at(const boost::json::value& entry, std::string_view pointer) {
  const boost::json::value* found = at_pointer(entry, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  const boost::json::string& text = found->get_string();
  return std::string_view(text.data(), text.size());
}

// A negative or fractional number counts as absent.
std::optional<std::uint64_t> integer_at(const boost::json::value& entry, std::string_view pointer) {
  const boost::json::value* found = at_pointer(entry, pointer);
  if (found == nullptr) return std::nullopt;
  if (found->is_uint64()) return found->get_uint64();
  if (found->is_int64() && found->get_int64() >= 0) {
    return static_cast<std::uint64_t>(found->get_int64());
  }
  return std::nullopt;
}

bool tagged_for(const RankCandidate& candidate, std::string_view task_type) {
  if (!candidate.capabilities) return false;
  return std::ranges::find(*candidate.capabilities, task_type) != candidate.capabilities->end();
}

// True when `a` ranks before `b`: the first rung that differs decides.
bool ranks_before(const RankCandidate& a, const RankCandidate& b, std::string_view task_type) {
  const bool a_tag = tagged_for(a, task_type);
  const bool b_tag = tagged_for(b, task_type);
  if (a_tag != b_tag) return a_tag;
  if (a.settled_runs != b.settled_runs) return a.settled_runs > b.settled_runs;
  if (a.completion_price.has_value() != b.completion_price.has_value()) {
    return a.completion_price.has_value();
  }
  if (a.completion_price && *a.completion_price != *b.completion_price) {
    return *a.completion_price < *b.completion_price;
  }
  if (a.availability != b.availability) return a.availability > b.availability;
  const std::uint64_t a_size = a.size_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t b_size = b.size_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  if (a_size != b_size) return a_size < b_size;
  return a.digest < b.digest;
}

void append_fingerprint_part(std::string& bytes, const ChatMessage& message) {
  bytes.append(chat_prompt::role_word(message.role));
  bytes.push_back('\0');
  const std::uint64_t length = message.content.size();
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((length >> shift) & 0xFFu));
  }
  bytes.append(message.content);
}

std::string fingerprint_of(std::string_view bytes) {
  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return kelvo_support::sha256_digest_text(digest);
}

}  // namespace

std::optional<std::string> task_label(std::string_view word) {
  if (word == kTaskCode || word == kTaskGeneral) return std::string(word);
  return std::nullopt;
}

std::string classify_task(const std::vector<ChatMessage>& messages) {
  std::string joined;
  bool first = true;
  for (const ChatMessage& message : messages) {
    if (message.role == chat_prompt::ChatRole::Assistant) continue;
    if (!first) joined.push_back('\n');
    joined.append(routing_lower(message.content));
    first = false;
  }
  for (std::string_view marker : kCodeMarkers) {
    if (joined.find(marker) != std::string::npos) return std::string(kTaskCode);
  }
  return std::string(kTaskGeneral);
}

std::string_view availability_reason(Availability availability) {
  switch (availability) {
    case Availability::Serving:
      return "already serving";
    case Availability::Warm:
      return "weights already held on a live node";
    case Availability::Cold:
      break;
  }
  return "would need warming";
}

std::optional<RankCandidate> candidate_of(std::string_view entry_text, std::string_view task_type) {
  boost::system::error_code parse_error;
  const boost::json::value entry = boost::json::parse(entry_text, parse_error);
  if (parse_error || !entry.is_object()) return std::nullopt;
  const auto digest = text_at(entry, "/digest");
  if (!digest) return std::nullopt;
  if (const auto kind = text_at(entry, "/kind"); kind && *kind != "chat") return std::nullopt;
  if (text_at(entry, "/fit/verdict") == std::optional<std::string_view>("needs-more-nodes") &&
      text_at(entry, "/fit/cause") != std::optional<std::string_view>("no_candidates")) {
    return std::nullopt;
  }
  const auto state = text_at(entry, "/availability/state");
  if (state == std::optional<std::string_view>("not-installed")) return std::nullopt;

  RankCandidate candidate;
  candidate.digest = std::string(*digest);
  if (state == std::optional<std::string_view>("serving")) {
    candidate.availability = Availability::Serving;
  } else if (integer_at(entry, "/availability/weightsHeldByLiveNodes").value_or(0) > 0) {
    candidate.availability = Availability::Warm;
  }
  if (const boost::json::value* tags = at_pointer(entry, "/capabilities");
      tags != nullptr && tags->is_array()) {
    std::vector<std::string> texts;
    for (const boost::json::value& tag : tags->get_array()) {
      if (tag.is_string()) texts.emplace_back(tag.get_string());
    }
    candidate.capabilities = std::move(texts);
  }
  // The task word is one of two fixed words, so it needs no pointer escaping.
  candidate.settled_runs =
      integer_at(entry, "/taskUse/settledRuns/" + std::string(task_type)).value_or(0);
  candidate.completion_price =
      integer_at(entry, "/pricing/completion/microCreditsPerThousandTokens");
  candidate.size_bytes = integer_at(entry, "/sizeBytes");
  return candidate;
}

std::optional<RankedWinner> rank_for_task(std::vector<RankCandidate> candidates,
                                          std::string_view task_type) {
  if (candidates.empty()) return std::nullopt;
  std::ranges::stable_sort(candidates, [task_type](const RankCandidate& a, const RankCandidate& b) {
    return ranks_before(a, b, task_type);
  });
  const RankCandidate& winner = candidates.front();
  RankedWinner ranked{winner.digest, {}};
  if (candidates.size() == 1) {
    ranked.reasons.emplace_back("the only eligible model on this pool");
    ranked.reasons.emplace_back(availability_reason(winner.availability));
    return ranked;
  }
  if (tagged_for(winner, task_type)) {
    ranked.reasons.emplace_back(task_type == kTaskCode
                                    ? "tagged for code in the curated catalog"
                                    : "tagged for general in the curated catalog");
  } else {
    ranked.reasons.emplace_back("no capability tag matched; the tag rung was silent");
  }
  const bool any_runs = std::ranges::any_of(
      candidates, [](const RankCandidate& c) { return c.settled_runs > 0; });
  if (winner.settled_runs > 0) {
    ranked.reasons.emplace_back("most used for this task type in this pool's own settled runs");
  } else if (!any_runs) {
    ranked.reasons.emplace_back("no settled runs of this task type yet; the usage rung was silent");
  }
  std::optional<std::uint64_t> lowest_price;
  for (const RankCandidate& candidate : candidates) {
    if (candidate.completion_price &&
        (!lowest_price || *candidate.completion_price < *lowest_price)) {
      lowest_price = candidate.completion_price;
    }
  }
  if (!lowest_price) {
    ranked.reasons.emplace_back("no price posted for any candidate; the price rung was silent");
  } else if (winner.completion_price == lowest_price) {
    ranked.reasons.emplace_back("lowest posted price among the candidates");
  }
  ranked.reasons.emplace_back(availability_reason(winner.availability));
  return ranked;
}

std::string conversation_fingerprint(const std::vector<ChatMessage>& messages) {
  std::string bytes;
  for (const ChatMessage& message : messages) append_fingerprint_part(bytes, message);
  return fingerprint_of(bytes);
}

std::vector<std::string> conversation_prefix_fingerprints(const std::vector<ChatMessage>& messages) {
  constexpr std::size_t kMaxPrefixes = 8;
  // Offsets of each message's end in one byte string, so every prefix is a slice of it.
  std::string bytes;
  std::vector<std::size_t> ends;
  ends.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    append_fingerprint_part(bytes, message);
    ends.push_back(bytes.size());
  }
  std::vector<std::string> prefixes;
  for (std::size_t k = messages.size(); k > 0 && prefixes.size() < kMaxPrefixes; --k) {
    if (messages[k - 1].role != chat_prompt::ChatRole::Assistant) continue;
    prefixes.push_back(fingerprint_of(std::string_view(bytes).substr(0, ends[k - 1])));
  }
  return prefixes;
}

}  // namespace kelvo_agent_core::llm_routing
