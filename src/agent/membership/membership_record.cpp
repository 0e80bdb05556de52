#include "agent/membership/membership_record.hpp"

#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"

namespace kelvo_agent::membership {

std::expected<std::optional<MembershipRecord>, std::string> load_membership(
    const std::filesystem::path& state_root) {
  const std::filesystem::path path = state_root / "membership.json";
  const auto refuse = [&path](std::string_view why) {
    return std::unexpected("membership record " + path.string() + ": " + std::string(why));
  };
  namespace private_file = kelvo_support::private_file;
  // Only the record's first 16 KiB are read: a larger file is judged on them, never refused whole.
  auto bytes = private_file::read_guarded_prefix(path, kMembershipBound);
  if (!bytes) {
    if (bytes.error().kind == private_file::FileError::NotFound) {
      return std::optional<MembershipRecord>{};
    }
    return refuse(private_file::describe(bytes.error()));
  }
  auto record = json::read<MembershipRecord>(*bytes);
  if (!record) return refuse("the membership record is not a closed kelvo.membership/1 record");
  if (record->schema_version != kMembershipSchema) {
    return refuse("the membership record declares an unsupported schema version");
  }
  return std::optional<MembershipRecord>(std::move(*record));
}

std::string_view citizenship_word(Citizenship citizenship) {
  for (const auto& word : json_words(Citizenship{})) {
    if (word.value == citizenship) return word.text;
  }
  return "home";
}

int priority(Citizenship citizenship) { return static_cast<int>(citizenship) + 1; }

std::expected<void, std::string> write_membership(const std::filesystem::path& state_root,
                                                  const MembershipRecord& record) {
  auto present = load_membership(state_root);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) {
    if ((*present)->citizenship == record.citizenship) return {};
    return std::unexpected("this state root is a " +
                           std::string(citizenship_word((*present)->citizenship)) +
                           " membership; it cannot become " +
                           std::string(citizenship_word(record.citizenship)));
  }
  const std::filesystem::path path = state_root / "membership.json";
  std::string text = kelvo_support::json::write_indented(json::to_value(record), false);
  if (!text.ends_with('\n')) text.push_back('\n');
  // Linked into place whole, so a crash leaves no partial record and no second name of it.
  if (auto made = kelvo_support::private_file::create_once(path, text); !made) {
    return std::unexpected("membership record " + path.string() + ": " +
                           (made.error().sys_errno != 0
                                ? std::generic_category().message(made.error().sys_errno)
                                : kelvo_support::private_file::describe(made.error())));
  }
  return {};
}

std::expected<Citizenship, std::string> effective_citizenship(
    const std::filesystem::path& state_root, const kelvo_support::environment::EnvLookup& env) {
  auto record = load_membership(state_root);
  if (!record) return std::unexpected(std::move(record.error()));
  const Citizenship stored = *record ? (*record)->citizenship : Citizenship::Home;
  const std::optional<std::string> value = env("KELVO_MEMBERSHIP_CITIZENSHIP");
  if (!value || value->empty() || !kelvo_support::text::valid_utf8(*value)) return stored;
  auto named = citizenship_from_environment(env);
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named != stored) {
    return std::unexpected("membership disagreement: the state root is " +
                           std::string(citizenship_word(stored)) +
                           " but KELVO_MEMBERSHIP_CITIZENSHIP names " + *value);
  }
  return stored;
}

std::expected<Citizenship, std::string> citizenship_from_environment(
    const kelvo_support::environment::EnvLookup& env) {
  const std::optional<std::string> value = env("KELVO_MEMBERSHIP_CITIZENSHIP");
  if (!value || value->empty() || !kelvo_support::text::valid_utf8(*value))
    return Citizenship::Home;
  for (const auto& word : json_words(Citizenship{})) {
    if (word.text == *value) return word.value;
  }
  return std::unexpected(
      std::string("KELVO_MEMBERSHIP_CITIZENSHIP must be home, guest, or worker"));
}

}  // namespace kelvo_agent::membership
