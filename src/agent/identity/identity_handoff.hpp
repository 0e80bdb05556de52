#pragma once

// The identity handed to a re-executed daemon on its standard input, and the reader that takes
// it only when it matches custody.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/linux_state/identity.hpp"
#include "support/environment.hpp"
#include "support/secret.hpp"

namespace boost::json {
class object;
}  // namespace boost::json

namespace kelvo_agent::identity {

inline constexpr std::size_t kHandoffMaxBytes = 65536;

// The compact "kelvo.agent-identity-handoff/1" document for `record` bound to `state_path`.
std::expected<kelvo_support::SecretBytes, std::string> identity_handoff_bytes(
    std::string_view state_path, const IdentityRecord& record);

// Steps of the check that need no custody: the document's form, tag, state path and record.
// The caller wipes the bytes.
std::expected<IdentityRecord, std::string> parse_identity_handoff(std::string_view bytes,
                                                                  std::string_view state_path);

struct HandoffSources {
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  int input_fd = 0;
  // The custody record of the state path, or the custody error's message.
  std::function<std::expected<IdentityRecord, std::string>(std::string_view state_path)> custody;
  std::function<void(std::string_view event, const boost::json::object& fields)> emit;
};

// The handed-over record when the switch is on and every check passes; none otherwise, after
// "identity-handoff-unreadable" when the switch was on. Never fails: custody decides next.
std::optional<IdentityRecord> inherited_identity(std::string_view state_path,
                                                 const HandoffSources& sources);

}  // namespace kelvo_agent::identity
