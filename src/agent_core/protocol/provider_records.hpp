#pragma once

// Provider connections, their spending windows and the usage reports of paid provider calls:
// the hub's answers with their checks, and the bodies the node sends. The views declare what
// their checks read; their other members are kept as they came.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"
#include "agent_core/protocol/tagged_body.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

enum class ProviderConnectionKind { ProviderPlatformApi, CodeHost };

constexpr auto json_words(ProviderConnectionKind) {
  using W = kelvo_support::json::Word<ProviderConnectionKind>;
  return std::array{W{"provider-platform-api", ProviderConnectionKind::ProviderPlatformApi},
                    W{"code-host", ProviderConnectionKind::CodeHost}};
}

enum class ProviderName { Anthropic, Github };

constexpr auto json_words(ProviderName) {
  using W = kelvo_support::json::Word<ProviderName>;
  return std::array{W{"anthropic", ProviderName::Anthropic}, W{"github", ProviderName::Github}};
}

enum class ProviderConnectionStatus { NotConnected, Connected, Expired, Revoked };

constexpr auto json_words(ProviderConnectionStatus) {
  using S = ProviderConnectionStatus;
  using W = kelvo_support::json::Word<S>;
  return std::array{W{"not-connected", S::NotConnected}, W{"connected", S::Connected},
                    W{"expired", S::Expired}, W{"revoked", S::Revoked}};
}

enum class CodeHostRepositoryMode { Push, PatchOnly };

constexpr auto json_words(CodeHostRepositoryMode) {
  using W = kelvo_support::json::Word<CodeHostRepositoryMode>;
  return std::array{W{"push", CodeHostRepositoryMode::Push},
                    W{"patch-only", CodeHostRepositoryMode::PatchOnly}};
}

// An owner and a name joined by one slash, each 1 to 100 bytes of ASCII letters, digits, "-",
// "." and "_", and neither "." nor "..".
bool crews_repository(std::string_view full_name);

struct CodeHostRepositoryView {
  std::string full_name;
  std::uint64_t repository_id = 0;
  CodeHostRepositoryMode mode = CodeHostRepositoryMode::Push;

  friend bool operator==(const CodeHostRepositoryView&, const CodeHostRepositoryView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CodeHostRepositoryView;
    return record<R>("CodeHostRepositoryView", UnknownKeys::Ignore,
                     required("fullName", &R::full_name),
                     required("repositoryId", &R::repository_id), required("mode", &R::mode));
  }
};

// A spending window; its figures stay as the hub sent them.
struct ProviderWindowView {
  std::uint8_t cycle_anchor_day = 0;  // read in full width; the checks want 1 to 31
  kelvo_support::json::OtherMembers others;

  friend bool operator==(const ProviderWindowView&, const ProviderWindowView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderWindowView;
    return record<R>("ProviderWindowView", keep_others(&R::others),
                     required("cycleAnchorDay", &R::cycle_anchor_day));
  }
};

struct ProviderConnectionView {
  kelvo_support::Uuid connection_id;
  ProviderConnectionKind kind = ProviderConnectionKind::ProviderPlatformApi;
  ProviderName provider = ProviderName::Anthropic;
  ProviderConnectionStatus status = ProviderConnectionStatus::NotConnected;
  std::optional<ProviderWindowView> window;
  std::vector<CodeHostRepositoryView> repositories;
  std::optional<std::string> revoked_at;
  // Where the connection's key is held; the key broker only enters connections that name both.
  std::optional<kelvo_support::Uuid> host_node_id;
  std::optional<kelvo_support::Uuid> store_ref;
  kelvo_support::json::OtherMembers others;

  // The kind's rules, revocation with its time, distinct sound repositories, the window's day.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const ProviderConnectionView&, const ProviderConnectionView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderConnectionView;
    return record<R>("ProviderConnectionView", keep_others(&R::others),
                     required("connectionId", &R::connection_id), required("kind", &R::kind),
                     required("provider", &R::provider), required("status", &R::status),
                     optional("window", &R::window, WhenNone::Omit),
                     required("repositories", &R::repositories),
                     optional("revokedAt", &R::revoked_at, WhenNone::Omit),
                     optional("hostNodeId", &R::host_node_id, WhenNone::Omit),
                     optional("storeRef", &R::store_ref, WhenNone::Omit));
  }
};

struct ProviderConnectionsResponse {
  std::string schema_version;
  std::vector<ProviderConnectionView> connections;

  // The tag, distinct connection ids over the whole list, then each view in order.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const ProviderConnectionsResponse&,
                         const ProviderConnectionsResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderConnectionsResponse;
    return record<R>("ProviderConnectionsResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("connections", &R::connections));
  }
};

struct ProviderConnectionRegisterReceipt {
  std::string schema_version;
  std::string status;
  ProviderConnectionView connection;

  // The tag, the word "registered", then the connection's own check.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const ProviderConnectionRegisterReceipt&,
                         const ProviderConnectionRegisterReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderConnectionRegisterReceipt;
    return record<R>("ProviderConnectionRegisterReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("connection", &R::connection));
  }
};

struct ProviderConnectionRevokeReceipt {
  std::string schema_version;
  std::string status;
  kelvo_support::Uuid connection_id;

  // The tag and the word "revoked"; the id is the caller's to compare.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const ProviderConnectionRevokeReceipt&,
                         const ProviderConnectionRevokeReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderConnectionRevokeReceipt;
    return record<R>("ProviderConnectionRevokeReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("connectionId", &R::connection_id));
  }
};

// The answer to an anchor ("anchored").
struct ProviderWindowReceipt {
  std::string schema_version;
  std::string status;
  ProviderWindowView window;

  std::expected<void, ProtocolError> validate(std::string_view expected_status) const;

  friend bool operator==(const ProviderWindowReceipt&, const ProviderWindowReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderWindowReceipt;
    return record<R>("ProviderWindowReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("window", &R::window));
  }
};

enum class CrewsVerdict { Continue, Stop };

constexpr auto json_words(CrewsVerdict) {
  using W = kelvo_support::json::Word<CrewsVerdict>;
  return std::array{W{"continue", CrewsVerdict::Continue}, W{"stop", CrewsVerdict::Stop}};
}

enum class CrewsStopReason {
  Ceiling,
  Headroom,
  OutOfCredit,
  Revoked,
  ConnectionUnknown,
  InstanceRevoked,
  FamilyOff,
  Stopped,
  Cancelled,
  PayerMismatch,
  PriceUnknown,
  WindowUnknown,
};

constexpr auto json_words(CrewsStopReason) {
  using S = CrewsStopReason;
  using W = kelvo_support::json::Word<S>;
  return std::array{W{"ceiling", S::Ceiling},
                    W{"headroom", S::Headroom},
                    W{"out-of-credit", S::OutOfCredit},
                    W{"revoked", S::Revoked},
                    W{"connection-unknown", S::ConnectionUnknown},
                    W{"instance-revoked", S::InstanceRevoked},
                    W{"family-off", S::FamilyOff},
                    W{"stopped", S::Stopped},
                    W{"cancelled", S::Cancelled},
                    W{"payer-mismatch", S::PayerMismatch},
                    W{"price-unknown", S::PriceUnknown},
                    W{"window-unknown", S::WindowUnknown}};
}

// The hub's answer to a usage report: whether the run may go on, and within what.
struct ProviderUsageVerdict {
  std::string schema_version;
  bool recorded = false;
  CrewsVerdict verdict = CrewsVerdict::Stop;
  std::optional<CrewsStopReason> reason;
  std::optional<std::uint64_t> next_max_input_tokens;
  std::optional<std::uint64_t> next_max_output_tokens;

  struct CallBounds {
    std::uint64_t max_input_tokens = 0;
    std::uint64_t max_output_tokens = 0;
    friend bool operator==(const CallBounds&, const CallBounds&) = default;
  };
  // Both maxima of a recorded, tagged "continue" without a reason and with two non-zero
  // bounds; nothing otherwise.
  std::optional<CallBounds> next_call_bounds() const;

  friend bool operator==(const ProviderUsageVerdict&, const ProviderUsageVerdict&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderUsageVerdict;
    return record<R>("ProviderUsageVerdict", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("recorded", &R::recorded), required("verdict", &R::verdict),
                     optional("reason", &R::reason, WhenNone::Omit),
                     optional("nextMaxInputTokens", &R::next_max_input_tokens, WhenNone::Omit),
                     optional("nextMaxOutputTokens", &R::next_max_output_tokens, WhenNone::Omit));
  }
};

// Which credential store keeps a connection's keys.
enum class ProviderStoreKind { MacosKeychain, WindowsCredentialManager };

constexpr auto json_words(ProviderStoreKind) {
  using W = kelvo_support::json::Word<ProviderStoreKind>;
  return std::array{W{"macos-keychain", ProviderStoreKind::MacosKeychain},
                    W{"windows-credential-manager", ProviderStoreKind::WindowsCredentialManager}};
}

using ProviderConnectionRegisterRequest = TaggedBody<"ProviderConnectionRegisterRequest">;
using ProviderAnchorRequest = TaggedBody<"ProviderAnchorRequest">;
struct ProviderServerToolUses {
  std::uint64_t web_search = 0;
  std::uint64_t web_fetch = 0;

  friend bool operator==(const ProviderServerToolUses&, const ProviderServerToolUses&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderServerToolUses;
    return record<R>("ProviderServerToolUses", UnknownKeys::Ignore,
                     required("webSearch", &R::web_search), required("webFetch", &R::web_fetch));
  }
};

// The provider's own usage figures of a call.
struct ProviderUsageMeasured {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_write_5m_tokens = 0;
  std::uint64_t cache_write_1h_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  ProviderServerToolUses server_tool_uses;
  std::uint32_t iterations = 1;
  friend bool operator==(const ProviderUsageMeasured&, const ProviderUsageMeasured&) = default;
};

// The bounds of a call whose usage could not be read.
struct ProviderUsageUnmeasured {
  std::uint64_t input_bytes_bound = 0;
  std::uint64_t max_output_tokens = 0;
  friend bool operator==(const ProviderUsageUnmeasured&, const ProviderUsageUnmeasured&) = default;
};

using ProviderUsageMeasure = std::variant<ProviderUsageMeasured, ProviderUsageUnmeasured>;

// Written only; the measure's keys sit in the report's own object, and absent ids are null.
struct ProviderUsageReport {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid connection_id;
  std::optional<kelvo_support::Uuid> instance_id;
  std::optional<kelvo_support::Uuid> lease_id;
  std::optional<kelvo_support::Uuid> run_id;
  std::string provider_request_id;
  std::string model;
  ProviderUsageMeasure measure;
  std::string observed_at;
  friend bool operator==(const ProviderUsageReport&, const ProviderUsageReport&) = default;
};

}  // namespace kelvo_agent_core::protocol

template <>
struct kelvo_support::json::Form<kelvo_agent_core::protocol::ProviderUsageReport> {
  static void write(Writer& w, const kelvo_agent_core::protocol::ProviderUsageReport& in);
};

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderServerToolUses);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CodeHostRepositoryView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderWindowView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionsResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionRegisterReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionRevokeReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderWindowReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderUsageVerdict);
