#include "agent/membership/membership_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  // Read as every private file is: a real directory closed to others, and a single-link
  // regular file of this user, checked on the open descriptors.
  const int dir_fd = ::open(state_root.empty() ? "." : state_root.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT) return std::optional<MembershipRecord>{};
    return refuse(std::generic_category().message(errno));
  }
  struct stat dir_info {};
  const bool dir_ok = ::fstat(dir_fd, &dir_info) == 0 && dir_info.st_uid == ::geteuid() &&
                      (dir_info.st_mode & 077) == 0;
  const int fd = ::openat(dir_fd, "membership.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int open_errno = errno;
  ::close(dir_fd);
  if (fd < 0) {
    if (open_errno == ENOENT) return std::optional<MembershipRecord>{};
    return refuse(std::generic_category().message(open_errno));
  }
  struct stat info {};
  if (!dir_ok || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != ::geteuid()) {
    ::close(fd);
    return refuse(dir_ok ? "the file is not a private single-link regular file of this user"
                         : "the directory is not a private real directory of this user");
  }
  std::string bytes(kMembershipBound, '\0');
  std::size_t filled = 0;
  int read_errno = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_errno != 0) return std::unexpected(std::generic_category().message(read_errno));
  bytes.resize(filled);
  auto record = json::read<MembershipRecord>(bytes);
  if (!record) {
    return std::unexpected(
        std::string("the membership record is not a closed kelvo.membership/1 record"));
  }
  if (record->schema_version != kMembershipSchema) {
    return std::unexpected(
        std::string("the membership record declares an unsupported schema version"));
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
  // Created once through a linked temporary, so a crash never leaves a partial record behind.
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
