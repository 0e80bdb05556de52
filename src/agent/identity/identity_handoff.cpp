#include "agent/identity/identity_handoff.hpp"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <system_error>
#include <vector>

#include "support/wipe.hpp"

namespace kelvo_agent::identity {
namespace {

// Reads to the end, one byte past the bound at most.
std::expected<void, std::string> read_bounded(int fd, std::string& into) {
  into.resize(kHandoffMaxBytes + 1);
  std::size_t filled = 0;
  while (filled < into.size()) {
    const auto n = ::read(fd, into.data() + filled, into.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      into.resize(filled);
      return std::unexpected("stdin: " + std::system_category().message(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  into.resize(filled);
  if (filled > kHandoffMaxBytes) return std::unexpected("identity handoff exceeds 64 KiB");
  return {};
}

bool same_custody(const IdentityRecord& handed, const IdentityRecord& stored) {
  return handed.organization_id == stored.organization_id && handed.pool_id == stored.pool_id &&
         handed.node_id == stored.node_id && handed.schema_version == stored.schema_version &&
         handed.credential == stored.credential &&
         handed.previous_credential == stored.previous_credential &&
         handed.credential_expires_at == stored.credential_expires_at &&
         handed.previous_credential_expires_at == stored.previous_credential_expires_at &&
         handed.credential_state == stored.credential_state;
}

struct HandoffDocument {
  std::string schema_version{kHandoffTag};
  std::string state_path;
  IdentityRecord identity;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<HandoffDocument>("IdentityHandoff", UnknownKeys::Refuse,
                                   required("schemaVersion", &HandoffDocument::schema_version),
                                   required("statePath", &HandoffDocument::state_path),
                                   required("identity", &HandoffDocument::identity));
  }
};

}  // namespace

std::expected<kelvo_support::SecretBytes, std::string> identity_handoff_bytes(
    std::string_view state_path, const IdentityRecord& record) {
  HandoffDocument document{.state_path = std::string(state_path), .identity = record};
  std::string text = kelvo_support::json::write(document);
  wipe_credentials(document.identity);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  kelvo_support::wipe_string(text);
  return kelvo_support::SecretBytes(std::move(bytes));
}

std::expected<IdentityRecord, std::string> parse_identity_handoff(std::string_view bytes,
                                                                  std::string_view state_path) {
  auto read = read_identity_handoff(bytes);
  if (!read) return std::unexpected("handoff record: " + read.error().to_string());
  struct Wipe {
    IdentityRecord& record;
    bool keep = false;
    ~Wipe() {
      if (!keep) wipe_credentials(record);
    }
  } wipe{read->identity};
  if (read->schema_version != kHandoffTag) {
    return std::unexpected("unsupported identity handoff version");
  }
  if (read->state_path != state_path) {
    return std::unexpected("identity handoff is bound to a different state path");
  }
  if (auto valid = validate_identity_record(read->identity); !valid) {
    return std::unexpected(std::string(message(valid.error())));
  }
  wipe.keep = true;
  return std::move(read->identity);
}

std::optional<IdentityRecord> inherited_identity(std::string_view state_path,
                                                 const HandoffSources& sources) {
  const auto fail = [&](std::string error) -> std::optional<IdentityRecord> {
    if (sources.emit) {
      sources.emit("identity-handoff-unreadable",
                   boost::json::object{{"error", error}, {"fallback", "custody"}});
    }
    return std::nullopt;
  };
  const auto switch_value = sources.environment("KELVO_AGENT_IDENTITY_HANDOFF");
  if (!switch_value || *switch_value != "stdin") return std::nullopt;

  std::string input;
  std::expected<IdentityRecord, std::string> handed = std::unexpected(std::string());
  // Start-up reads standard input before any other task exists, so nobody else holds it.
  if (auto read = read_bounded(sources.input_fd, input); read) {
    handed = parse_identity_handoff(input, state_path);
  } else {
    handed = std::unexpected(std::move(read.error()));
  }
  kelvo_support::wipe_string(input);
  if (!handed) return fail(std::move(handed.error()));

  auto stored = sources.custody(state_path);
  if (!stored) {
    wipe_credentials(*handed);
    return fail(std::move(stored.error()));
  }
  const bool same = same_custody(*handed, *stored);
  wipe_credentials(*stored);
  if (!same) {
    wipe_credentials(*handed);
    return fail("Linux inherited identity differs from current custody");
  }
  if (sources.emit) {
    sources.emit("identity-inherited", boost::json::object{{"basis", "exec-stdin"}});
  }
  return std::move(*handed);
}

}  // namespace kelvo_agent::identity
