#include "agent/membership/membership_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/text.hpp"

namespace kelvo_agent::membership {

std::expected<std::optional<MembershipRecord>, std::string> load_membership(
    const std::filesystem::path& state_root) {
  const std::filesystem::path path = state_root / "membership.json";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<MembershipRecord>{};
    return std::unexpected("membership record " + path.string() + ": " +
                           std::generic_category().message(errno));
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
