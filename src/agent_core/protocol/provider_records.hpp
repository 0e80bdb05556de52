#pragma once

// Provider connections, their spending windows and the usage reports of paid provider calls:
// the hub's answers with their checks, and the bodies the node sends. Every key is typed; keys
// the hub adds beyond them are skipped.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"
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

// A balance the owner read in the provider's console.
struct ProviderWindowAnchor {
  std::uint64_t balance_micros = 0;
  std::string observed_at;  // as the hub wrote it; not parsed

  friend bool operator==(const ProviderWindowAnchor&, const ProviderWindowAnchor&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderWindowAnchor;
    return record<R>("ProviderWindowAnchor", UnknownKeys::Ignore,
                     required("balanceMicros", &R::balance_micros),
                     required("observedAt", &R::observed_at));
  }
};

// A spending window; its figures stay as the hub sent them. Written with all eleven keys, an
// absent anchor or credit stop as null.
struct ProviderWindowView {
  kelvo_support::Uuid window_id;
  std::string label;
  std::uint64_t grant_micros = 0;
  std::uint8_t cycle_anchor_day = 0;  // read in full width; the checks want 1 to 31
  std::uint64_t used_micros = 0;
  std::uint64_t held_micros = 0;
  std::uint64_t left_micros = 0;
  bool reconciled = false;
  std::optional<ProviderWindowAnchor> anchor;
  std::string resets_on;
  std::optional<std::string> out_of_credit_until;

  friend bool operator==(const ProviderWindowView&, const ProviderWindowView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderWindowView;
    return record<R>("ProviderWindowView", UnknownKeys::Ignore,
                     required("windowId", &R::window_id), required("label", &R::label),
                     required("grantMicros", &R::grant_micros),
                     required("cycleAnchorDay", &R::cycle_anchor_day),
                     required("usedMicros", &R::used_micros),
                     required("heldMicros", &R::held_micros),
                     required("leftMicros", &R::left_micros),
                     required("reconciled", &R::reconciled),
                     optional("anchor", &R::anchor, WhenNone::Null),
                     required("resetsOn", &R::resets_on),
                     optional("outOfCreditUntil", &R::out_of_credit_until, WhenNone::Null));
  }
};

// Which credential store keeps a connection's keys.
enum class ProviderStoreKind { MacosKeychain, WindowsCredentialManager };

constexpr auto json_words(ProviderStoreKind) {
  using W = kelvo_support::json::Word<ProviderStoreKind>;
  return std::array{W{"macos-keychain", ProviderStoreKind::MacosKeychain},
                    W{"windows-credential-manager", ProviderStoreKind::WindowsCredentialManager}};
}

struct ProviderConnectionView {
  kelvo_support::Uuid connection_id;
  ProviderConnectionKind kind = ProviderConnectionKind::ProviderPlatformApi;
  ProviderName provider = ProviderName::Anthropic;
  std::string label;
  std::optional<std::string> workspace_label;
  ProviderConnectionStatus status = ProviderConnectionStatus::NotConnected;
  // The node that holds the connection's key in its store.
  kelvo_support::Uuid host_node_id;
  ProviderStoreKind store_kind = ProviderStoreKind::MacosKeychain;
  kelvo_support::Uuid store_ref;
  std::optional<kelvo_support::Uuid> admin_store_ref;
  std::optional<ProviderWindowView> window;
  std::vector<CodeHostRepositoryView> repositories;
  std::string created_at;
  std::optional<std::string> revoked_at;

  // The kind's rules, revocation with its time, distinct sound repositories, the window's day.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const ProviderConnectionView&, const ProviderConnectionView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderConnectionView;
    return record<R>("ProviderConnectionView", UnknownKeys::Ignore,
                     required("connectionId", &R::connection_id), required("kind", &R::kind),
                     required("provider", &R::provider), required("label", &R::label),
                     optional("workspaceLabel", &R::workspace_label, WhenNone::Omit),
                     required("status", &R::status), required("hostNodeId", &R::host_node_id),
                     required("storeKind", &R::store_kind), required("storeRef", &R::store_ref),
                     optional("adminStoreRef", &R::admin_store_ref, WhenNone::Omit),
                     optional("window", &R::window, WhenNone::Omit),
                     required("repositories", &R::repositories),
                     required("createdAt", &R::created_at),
                     optional("revokedAt", &R::revoked_at, WhenNone::Omit));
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
  // The tag, then: a stop names its reason and carries no bounds; a continue is recorded, names
  // no reason and carries both bounds above zero.
  std::expected<void, ProtocolError> validate() const;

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

// A window that the hub already keeps, attached by its id.
struct ProviderWindowExisting {
  kelvo_support::Uuid window_id;

  friend bool operator==(const ProviderWindowExisting&, const ProviderWindowExisting&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderWindowExisting;
    return record<R>("ProviderWindowExisting", UnknownKeys::Refuse,
                     required("windowId", &R::window_id));
  }
};

// A window made with the registration.
struct ProviderWindowNew {
  std::string label;
  std::uint64_t grant_micros = 0;
  std::uint8_t cycle_anchor_day = 0;

  friend bool operator==(const ProviderWindowNew&, const ProviderWindowNew&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderWindowNew;
    return record<R>("ProviderWindowNew", UnknownKeys::Refuse, required("label", &R::label),
                     required("grantMicros", &R::grant_micros),
                     required("cycleAnchorDay", &R::cycle_anchor_day));
  }
};

// Written with no tag of its own: the keys tell the two shapes apart.
using ProviderWindowInput = std::variant<ProviderWindowExisting, ProviderWindowNew>;

struct ProviderWindowInputForm {
  static kelvo_support::json::ReadStatus read(kelvo_support::json::Value v,
                                              ProviderWindowInput& out);
  static void write(kelvo_support::json::Writer& w, const ProviderWindowInput& in);
};

// One repository of a registration; the hub sets its mode.
struct CodeHostRepository {
  std::string full_name;
  std::uint64_t repository_id = 0;

  friend bool operator==(const CodeHostRepository&, const CodeHostRepository&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CodeHostRepository;
    return record<R>("CodeHostRepository", UnknownKeys::Ignore,
                     required("fullName", &R::full_name),
                     required("repositoryId", &R::repository_id));
  }
};

// Every key is written; an absent option is null.
struct ProviderConnectionRegisterRequest {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid connection_id;
  ProviderConnectionKind kind = ProviderConnectionKind::ProviderPlatformApi;
  ProviderName provider = ProviderName::Anthropic;
  std::string label;
  ProviderStoreKind store_kind = ProviderStoreKind::MacosKeychain;
  kelvo_support::Uuid store_ref;
  std::optional<kelvo_support::Uuid> admin_store_ref;
  std::optional<std::string> workspace_label;
  std::optional<ProviderWindowInput> window;
  std::vector<CodeHostRepository> repositories;

  friend bool operator==(const ProviderConnectionRegisterRequest&,
                         const ProviderConnectionRegisterRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderConnectionRegisterRequest;
    return record<R>("ProviderConnectionRegisterRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("connectionId", &R::connection_id), required("kind", &R::kind),
                     required("provider", &R::provider), required("label", &R::label),
                     required("storeKind", &R::store_kind), required("storeRef", &R::store_ref),
                     optional("adminStoreRef", &R::admin_store_ref, WhenNone::Null),
                     optional("workspaceLabel", &R::workspace_label, WhenNone::Null),
                     optional<ProviderWindowInputForm>("window", &R::window, WhenNone::Null),
                     required("repositories", &R::repositories));
  }
};

struct ProviderAnchorRequest {
  std::string schema_version{kContractTag};
  std::uint64_t balance_micros = 0;
  std::string observed_at;

  friend bool operator==(const ProviderAnchorRequest&, const ProviderAnchorRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ProviderAnchorRequest;
    return record<R>("ProviderAnchorRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("balanceMicros", &R::balance_micros),
                     required("observedAt", &R::observed_at));
  }
};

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
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderWindowAnchor);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderWindowView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderWindowExisting);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderWindowNew);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CodeHostRepository);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionRegisterRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderAnchorRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionsResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionRegisterReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderConnectionRevokeReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderWindowReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ProviderUsageVerdict);
