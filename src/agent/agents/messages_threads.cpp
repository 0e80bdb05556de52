#include <algorithm>
#include <set>

#include "agent/agents/messages.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "support/file_access.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace kelvo_agent::messages {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_support::Uuid;

constexpr std::string_view kThreadSuffix = ".jsonl";

fs::path thread_path(const fs::path& state_dir, const Uuid& thread_id) {
  return state_dir / "messages" / (thread_id.to_string() + std::string(kThreadSuffix));
}

std::optional<Uuid> thread_of_file_name(const fs::path& name) {
  const auto text = name.string();
  if (!kelvo_support::text::valid_utf8(text) || text.size() <= kThreadSuffix.size() ||
      !text.ends_with(kThreadSuffix)) {
    return std::nullopt;
  }
  return Uuid::parse(std::string_view(text).substr(0, text.size() - kThreadSuffix.size()));
}

bj::object summary_of(const Uuid& thread_id, const std::vector<MessageRecord>& records,
                      bool bridged) {
  std::set<std::string> handles;
  std::set<Uuid> participants;
  for (const auto& record : records) {
    if (record.sender_handle) handles.insert(*record.sender_handle);
    if (record.recipient_handle) handles.insert(*record.recipient_handle);
    participants.insert(record.sender_device_id);
    participants.insert(record.recipient_device_id);
  }
  bj::array handle_list;
  for (const auto& handle : handles) handle_list.emplace_back(handle);
  bj::array participant_list;
  for (const auto& participant : participants) participant_list.emplace_back(participant.to_string());
  const auto& last = records.back();
  return bj::object{{"bridge", bridged ? bj::value("telegram") : bj::value(nullptr)},
                    {"handles", std::move(handle_list)},
                    {"lastActivityAt", last.recorded_at},
                    {"lastSequence", last.sequence},
                    {"messages", records.size()},
                    {"participants", std::move(participant_list)},
                    {"sealed", true},
                    {"threadId", thread_id.to_string()}};
}

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

}  // namespace

std::string now_rfc3339() {
  const auto now = kelvo_support::Timestamp::now();
  // Years past 9999 have no four-digit form.
  if (now.unix_seconds() < -62167219200 || now.unix_seconds() >= 253402300800) {
    return "1970-01-01T00:00:00Z";
  }
  return now.to_rfc3339();
}

std::vector<MessageRecord> read_records(const fs::path& state_dir, const Uuid& thread_id) {
  std::vector<MessageRecord> records;
  // Opened without blocking and read within a bound: a FIFO or a runaway file there reads as an
  // unreadable thread, as a missing one does.
  const auto text = kelvo_support::file_access::read_file(thread_path(state_dir, thread_id),
                                                          {.max_bytes = kMaxThreadFileBytes});
  if (!text || !kelvo_support::text::valid_utf8(*text)) return records;
  const auto lines = kelvo_support::text::lines(*text);
  const auto considered = std::min(lines.size(), kMaxThreadLines);
  for (std::size_t i = 0; i < considered; ++i) {
    if (auto record = kelvo_support::json::read<MessageRecord>(lines[i])) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

bj::array list_threads(const fs::path& state_dir) {
  const auto entries = kelvo_support::file_access::list_directory(state_dir / "messages");
  if (!entries) return {};
  const auto bridged = telegram_bridge::bridged_threads(state_dir);
  std::vector<bj::object> summaries;
  for (const auto& entry : *entries) {
    const auto thread_id = thread_of_file_name(fs::path(entry.name));
    if (!thread_id) continue;
    const auto records = read_records(state_dir, *thread_id);
    if (records.empty()) continue;
    const bool is_bridged = std::ranges::find(bridged, *thread_id) != bridged.end();
    summaries.push_back(summary_of(*thread_id, records, is_bridged));
  }
  std::ranges::stable_sort(summaries, [](const bj::object& a, const bj::object& b) {
    return a.at("lastActivityAt").get_string() > b.at("lastActivityAt").get_string();
  });
  bj::array list;
  for (auto& summary : summaries) list.emplace_back(std::move(summary));
  return list;
}

bj::array render_records(std::span<const MessageRecord> records,
                         std::span<const std::uint8_t> thread_key, std::uint64_t read_mark,
                         std::size_t limit) {
  const auto shown = records.last(std::min(limit, records.size()));
  bj::array rendered;
  for (const auto& record : shown) {
    bj::object item{{"sequence", record.sequence},
                    {"senderDeviceId", record.sender_device_id.to_string()},
                    {"direction", record.direction},
                    {"recordedAt", record.recorded_at},
                    {"deliveredVia", optional_text(record.delivered_via)},
                    {"senderHandle", optional_text(record.sender_handle)},
                    {"recipientHandle", optional_text(record.recipient_handle)},
                    {"read", read_mark != 0 && record.sequence <= read_mark}};
    auto body = kelvo_agent_core::message::open_message(thread_key, record.envelope);
    if (body) {
      bj::array attachments;
      for (const auto& attachment : body->attachments) attachments.emplace_back(attachment.to_string());
      item["sentAt"] = body->sent_at;
      item["text"] = body->text;
      item["attachments"] = std::move(attachments);
    } else {
      item["unopenable"] = true;
      item["error"] = body.error().message();
    }
    rendered.emplace_back(std::move(item));
  }
  return rendered;
}

}  // namespace kelvo_agent::messages
