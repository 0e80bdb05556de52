#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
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

// Hands each of the thread file's first lines to `take`, in file order, reading no more than
// their prefix of the file. False when the file is missing or unreadable, or when a line read is
// not UTF-8: the thread then has no readable record, whatever `take` was handed before.
bool each_thread_line(const fs::path& path, const std::function<void(std::string_view)>& take) {
  namespace file_access = kelvo_support::file_access;
  // A link is followed, as a file named by its path is; the open never waits, so a FIFO there
  // reads as an unreadable thread. The size is no refusal: only the prefix is read.
  auto file =
      file_access::open_to_read(path, {.max_bytes = SIZE_MAX, .links = file_access::Links::Follow});
  if (!file) return false;
  std::string line;
  bool overlong = false;
  std::size_t lines = 0;
  // A "\r" before the "\n" belongs to the separator; a line too long to be a record is not held.
  const auto finish_line = [&]() -> bool {
    ++lines;
    const bool held = !overlong;
    overlong = false;
    if (!held) return true;
    std::string_view text(line);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!kelvo_support::text::valid_utf8(text)) return false;
    take(text);
    line.clear();
    return true;
  };
  // Sized to the file as opened (a byte more shows the end at once), so a short thread costs no
  // megabyte per listing; one that grows meanwhile is read in more turns.
  std::string buffer(std::clamp<std::uint64_t>(file->status.size + 1, 1, std::size_t{1} << 20),
                     '\0');
  std::size_t total = 0;
  bool at_end = false;
  while (lines < kMaxThreadLines && total < kMaxThreadReadBytes) {
    const ssize_t got =
        ::read(file->fd.get(), buffer.data(), std::min(buffer.size(), kMaxThreadReadBytes - total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      at_end = true;
      break;
    }
    total += static_cast<std::size_t>(got);
    std::string_view data(buffer.data(), static_cast<std::size_t>(got));
    while (!data.empty() && lines < kMaxThreadLines) {
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (!overlong && line.size() + piece.size() > kMaxThreadLineBytes + 1) {
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(piece);
      if (end == std::string_view::npos) break;
      if (!finish_line()) return false;
      data.remove_prefix(end + 1);
    }
  }
  // The last line needs no "\n" at the end of the file; a line the bound cut is not taken.
  if (at_end && lines < kMaxThreadLines && (overlong || !line.empty())) return finish_line();
  return true;
}

// What a thread's records add up to, kept without their envelopes.
struct ThreadFold {
  std::size_t messages = 0;
  std::set<std::string> handles;
  std::set<Uuid> participants;
  std::uint64_t last_sequence = 0;
  std::string last_activity_at;

  void add(const MessageRecord& record) {
    ++messages;
    if (record.sender_handle) handles.insert(*record.sender_handle);
    if (record.recipient_handle) handles.insert(*record.recipient_handle);
    participants.insert(record.sender_device_id);
    participants.insert(record.recipient_device_id);
    last_sequence = record.sequence;
    last_activity_at = record.recorded_at;
  }
};

// None when the thread has no readable record.
std::optional<ThreadFold> fold_thread(const fs::path& state_dir, const Uuid& thread_id) {
  ThreadFold fold;
  const bool read = each_thread_line(thread_path(state_dir, thread_id), [&](std::string_view line) {
    if (auto record = kelvo_support::json::read<MessageRecord>(line)) fold.add(*record);
  });
  if (!read || fold.messages == 0) return std::nullopt;
  return fold;
}

bj::object summary_of(const Uuid& thread_id, const ThreadFold& fold, bool bridged) {
  bj::array handle_list;
  for (const auto& handle : fold.handles) handle_list.emplace_back(handle);
  bj::array participant_list;
  for (const auto& participant : fold.participants) {
    participant_list.emplace_back(participant.to_string());
  }
  return bj::object{{"bridge", bridged ? bj::value("telegram") : bj::value(nullptr)},
                    {"handles", std::move(handle_list)},
                    {"lastActivityAt", fold.last_activity_at},
                    {"lastSequence", fold.last_sequence},
                    {"messages", fold.messages},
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
  const bool read = each_thread_line(thread_path(state_dir, thread_id), [&](std::string_view line) {
    if (auto record = kelvo_support::json::read<MessageRecord>(line)) {
      records.push_back(std::move(*record));
    }
  });
  if (!read) records.clear();
  return records;
}

std::optional<std::uint64_t> last_sequence(const fs::path& state_dir, const Uuid& thread_id) {
  auto fold = fold_thread(state_dir, thread_id);
  if (!fold) return std::nullopt;
  return fold->last_sequence;
}

bj::array list_threads(const fs::path& state_dir) {
  const auto entries = kelvo_support::file_access::list_directory(state_dir / "messages");
  if (!entries) return {};
  const auto bridged = telegram_bridge::bridged_threads(state_dir);
  std::vector<bj::object> summaries;
  for (const auto& entry : *entries) {
    const auto thread_id = thread_of_file_name(fs::path(entry.name));
    if (!thread_id) continue;
    const auto fold = fold_thread(state_dir, *thread_id);
    if (!fold) continue;
    const bool is_bridged = std::ranges::find(bridged, *thread_id) != bridged.end();
    summaries.push_back(summary_of(*thread_id, *fold, is_bridged));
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
