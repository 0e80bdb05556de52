#include <algorithm>

#include "agent/apps/apps.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::apps {
namespace {

namespace bj = boost::json;
namespace pf = kelvo_support::private_file;
using kelvo_support::Uuid;

// Far above 64 ids for every token a person could connect.
constexpr std::size_t kKnowledgeReadBound = 64U << 20U;

struct KnowledgeFile {
  std::string schema_version;
  std::vector<KnowledgeRow> entries;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<KnowledgeFile>("KnowledgeFile", UnknownKeys::Refuse,
                                 required("schemaVersion", &KnowledgeFile::schema_version),
                                 required("entries", &KnowledgeFile::entries));
  }
};

constexpr std::string_view kUnreadable = "the app-knowledge sidecar is unreadable: ";

}  // namespace

std::optional<KnowledgeMode> parse_knowledge_mode(std::string_view word) {
  if (word == "none") return KnowledgeMode::None;
  if (word == "all") return KnowledgeMode::All;
  if (word == "named") return KnowledgeMode::Named;
  return std::nullopt;
}

std::string_view knowledge_mode_word(KnowledgeMode mode) {
  switch (mode) {
    case KnowledgeMode::All:
      return "all";
    case KnowledgeMode::Named:
      return "named";
    case KnowledgeMode::None:
      break;
  }
  return "none";
}

bj::object knowledge_view(const KnowledgeRow* row) {
  bj::array ids;
  if (row != nullptr) {
    for (const auto& id : row->collection_ids) ids.emplace_back(id.to_string());
  }
  return bj::object{{"mode", row != nullptr ? row->mode : std::string("none")},
                    {"collectionIds", std::move(ids)}};
}

void AppsControl::load_knowledge() {
  const auto unreadable = [&](const std::string& why) {
    return std::string(kUnreadable) + knowledge_path_.string() + ": " + why;
  };
  auto read = pf::read_guarded(knowledge_path_, kKnowledgeReadBound);
  if (!read) {
    if (read.error().kind != pf::FileError::NotFound) {
      knowledge_error_ = unreadable(pf::describe(read.error()));
    }
    return;
  }
  auto parsed = kelvo_support::json::read<KnowledgeFile>(*read);
  if (!parsed) {
    knowledge_error_ = unreadable(parsed.error().message);
    return;
  }
  if (parsed->schema_version != kKnowledgeSchema) {
    knowledge_error_ =
        "the app-knowledge sidecar uses an unsupported schema version: " + knowledge_path_.string();
    return;
  }
  std::map<Uuid, KnowledgeRow> grants;
  for (auto& row : parsed->entries) {
    if (!parse_knowledge_mode(row.mode)) {
      knowledge_error_ = unreadable("unknown mode \"" + row.mode + "\"");
      return;
    }
    const auto id = row.token_id;
    grants.insert_or_assign(id, std::move(row));
  }
  knowledge_ = std::move(grants);
}

std::optional<Unwritten> AppsControl::persist_knowledge(
    const std::map<Uuid, KnowledgeRow>& grants) const {
  KnowledgeFile file{std::string(kKnowledgeSchema), {}};
  // The map is ordered by the ids' bytes, which is the file's order.
  for (const auto& [id, row] : grants) file.entries.push_back(row);
  return write_indented_file(knowledge_path_, kelvo_support::json::write(file), options_.emit);
}

void AppsControl::drop_knowledge(const Uuid& token_id, std::unique_lock<std::mutex>& lock) {
  if (knowledge_.erase(token_id) == 0) return;
  const auto grants = knowledge_;
  lock.unlock();
  auto failed = persist_knowledge(grants);
  lock.lock();
  // One given up at its caller's deadline left the old file, whose row for a token no longer
  // there grants nothing; the next write of the sidecar leaves it out.
  if (failed && !failed->ran_out) {
    knowledge_error_ = "the app-knowledge sidecar could not be rewritten: " + failed->text;
  }
}

std::expected<bj::object, std::string> AppsControl::set_knowledge(const Uuid& token_id,
                                                                  KnowledgeMode mode,
                                                                  std::vector<Uuid> collection_ids) {
  const auto write = writer_.enter();
  if (!write) return std::unexpected("app_state_unavailable");
  std::unique_lock lock(mutex_);
  if (knowledge_error_) return std::unexpected("app_knowledge_unwritable");
  const auto row = std::ranges::find(tokens_, token_id, &AppTokenRow::token_id);
  if (row == tokens_.end()) return std::unexpected("app_token_unknown");
  if (row->revoked) return std::unexpected("app_token_revoked");
  if (collection_ids.size() > kMaxKnowledgeCollections) {
    return std::unexpected("app_knowledge_too_many_collections");
  }
  std::ranges::sort(collection_ids);
  const auto repeats = std::ranges::unique(collection_ids);
  collection_ids.erase(repeats.begin(), repeats.end());
  if (mode != KnowledgeMode::Named) collection_ids.clear();
  KnowledgeRow grant{token_id, std::string(knowledge_mode_word(mode)), std::move(collection_ids)};
  auto candidate = knowledge_;
  candidate.insert_or_assign(token_id, grant);
  const std::string app_name = row->app_name;
  lock.unlock();
  if (auto failed = persist_knowledge(candidate)) {
    return std::unexpected(unwritten_code(*failed, "app_knowledge_unwritable"));
  }
  lock.lock();
  knowledge_ = std::move(candidate);
  return bj::object{{"tokenId", token_id.to_string()},
                    {"appName", app_name},
                    {"knowledge", knowledge_view(&grant)}};
}

bool AppsControl::knowledge_allows(const Uuid& token_id, const Uuid& collection_id) {
  std::lock_guard lock(mutex_);
  if (knowledge_error_) return false;
  const auto grant = knowledge_.find(token_id);
  if (grant == knowledge_.end()) return false;
  if (grant->second.mode == "all") return true;
  if (grant->second.mode != "named") return false;
  return std::ranges::binary_search(grant->second.collection_ids, collection_id);
}

std::optional<std::string> AppsControl::knowledge_error() const {
  std::lock_guard lock(mutex_);
  return knowledge_error_;
}

}  // namespace kelvo_agent::apps
