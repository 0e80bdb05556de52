#pragma once

// Per-user legal acceptance: the record, the installed document bundle, the gate before
// commands and the `legal` command.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/environment.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"

namespace kelvo_agent::legal {

namespace json = kelvo_support::json;
using kelvo_support::environment::EnvLookup;

// ---- documents and bundle ------------------------------------------------------------------

// One word for all four documents of this build; an acceptance is current when it names it.
inline constexpr std::string_view kDocumentsVersion = "beta-1";

// Published copies of the documents. Kept together so a new address is a one-line change.
inline constexpr std::string_view kEulaLink = "https://lumaveste.org/legal/eula/beta-1";
inline constexpr std::string_view kTermsLink = "https://lumaveste.org/legal/terms/beta-1";
inline constexpr std::string_view kPrivacyLink = "https://lumaveste.org/legal/privacy/beta-1";
inline constexpr std::string_view kCreditsLink = "https://lumaveste.org/legal/credits/beta-1";

enum class Document : std::uint8_t { Eula, Terms, Privacy, Credits };

struct DocumentInfo {
  Document document;
  std::string_view key;
  std::string_view title;
  std::string_view file;
  std::string_view link;
};

inline constexpr std::array<DocumentInfo, 4> kDocuments{{
    {Document::Eula, "eula", "End User Licence Agreement", "EULA.md", kEulaLink},
    {Document::Terms, "terms", "Terms of Service", "TERMS.md", kTermsLink},
    {Document::Privacy, "privacy", "Privacy Notice", "PRIVACY.md", kPrivacyLink},
    {Document::Credits, "credits", "Credits Terms", "CREDITS-TERMS.md", kCreditsLink},
}};

const DocumentInfo& info(Document document);

// The first-run notice, one paragraph without a final line feed.
std::string first_run_notice();

// The bundle directory next to the executable, or nothing.
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable);
// The trimmed one-line summary of the bundle's VERSIONS.json, or nothing.
std::optional<std::string> bundle_summary(const std::filesystem::path& bundle);
// "kelvo-agent" when the first process argument's stem says so, else "lumaveste-agent".
std::string program_name(std::string_view first_argument);

// ---- the record ----------------------------------------------------------------------------

inline constexpr std::string_view kRecordSchema = "kelvo.legal-acceptance/1";
inline constexpr std::size_t kRecordBound = 4096;

enum class Surface : std::uint8_t { FirstRun, ReAsk, AgentCli, PublicPoolJoin };

constexpr auto json_words(Surface) {
  return std::array{json::Word<Surface>{"first-run", Surface::FirstRun},
                    json::Word<Surface>{"re-ask", Surface::ReAsk},
                    json::Word<Surface>{"agent-cli", Surface::AgentCli},
                    json::Word<Surface>{"public-pool-join", Surface::PublicPoolJoin}};
}
std::string_view surface_word(Surface surface);

inline constexpr std::array<std::string_view, 5> kNoticeNames{
    "contribute", "sealed-storage", "public-pool", "pool-mesh", "connected-apps"};

struct AcceptedVersions {
  std::string eula;
  std::string terms;
  std::string privacy;
  std::optional<std::string> credits;

  friend bool operator==(const AcceptedVersions&, const AcceptedVersions&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AcceptedVersions;
    return record<R>("AcceptedVersions", UnknownKeys::Refuse, required("eula", &R::eula),
                     required("terms", &R::terms), required("privacy", &R::privacy),
                     optional("credits", &R::credits, WhenNone::Omit));
  }
};

struct NoticeSeen {
  std::string name;
  std::string version;
  friend bool operator==(const NoticeSeen&, const NoticeSeen&) = default;
};

// An object of notice name to version word, kept ordered by name.
struct NoticesSeenForm {
  static json::ReadStatus read(json::Value value, std::vector<NoticeSeen>& out);
  static void write(json::Writer& writer, const std::vector<NoticeSeen>& notices);
};

struct LegalAcceptance {
  std::string schema_version;
  AcceptedVersions accepted;
  std::string accepted_at;
  std::string agent_version;
  Surface surface = Surface::AgentCli;
  std::optional<std::string> credits_accepted_at;
  std::vector<NoticeSeen> notices_seen;

  friend bool operator==(const LegalAcceptance&, const LegalAcceptance&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LegalAcceptance;
    return record<R>(
        "LegalAcceptance", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("accepted", &R::accepted), required("acceptedAt", &R::accepted_at),
        required("agentVersion", &R::agent_version), required("surface", &R::surface),
        optional("creditsAcceptedAt", &R::credits_accepted_at, WhenNone::Omit),
        defaulted<NoticesSeenForm>("noticesSeen", &R::notices_seen, WhenDefault::OmitEmpty));
  }
};

struct RecordError {
  enum class Kind : std::uint8_t { Malformed, Unreadable };
  Kind kind;
  std::string message;

  std::string_view code() const;
  std::string display() const;  // code, ": ", message
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// Why there is no record path: no place for it, or a variable it reads that is not an
// absolute, canonical path (`refused_variable`, with the check's sentence).
struct RecordPathError {
  std::string message;
  bool refused_variable = false;
};

// Where this user's record lives.
std::expected<std::filesystem::path, RecordPathError> record_path_from_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());

using ReadResult = std::expected<std::optional<LegalAcceptance>, RecordError>;
ReadResult read_record(const std::filesystem::path& path);

struct CappedReadFailure {
  bool not_regular = false;  // a link, directory, device or FIFO; otherwise a system failure
  std::string message;
  bool missing = false;  // a system failure for want of anything at the path
};
// At most kRecordBound + 1 bytes of a regular file opened without following a final link and
// checked on its descriptor.
std::expected<std::string, CappedReadFailure> read_capped_regular_file(
    const std::filesystem::path& path);

std::optional<std::string> validate(const LegalAcceptance& record);
bool valid_version_word(std::string_view word);
std::optional<std::string> utc_time(std::string_view member, std::string_view text);

// The file form: two-space indented JSON in declared order, with a final line feed.
std::string serialize(const LegalAcceptance& record);
std::expected<void, std::string> write_record(const std::filesystem::path& path,
                                              const LegalAcceptance& record);
std::expected<void, std::string> ensure_record_directory(const std::filesystem::path& directory);

// ---- the gate ------------------------------------------------------------------------------

struct Gating {
  enum class Kind : std::uint8_t { Off, Environment, Bundle };
  Kind kind = Kind::Off;
  std::filesystem::path bundle;  // for Bundle
  bool active() const { return kind != Kind::Off; }
};

// The canonical path of the running executable, or nothing.
std::optional<std::filesystem::path> running_executable();

using ExecutableLocator = std::function<std::optional<std::filesystem::path>()>;

Gating gating_from_environment(const EnvLookup& env, const ExecutableLocator& executable);

struct Standing {
  std::vector<Document> pending;  // gate pool creation and joining
  std::vector<Document> notices;  // to read; never gate
};
Standing standing(const LegalAcceptance* record);

// What the gate and the command read from the process: environment, executable, the first
// process argument, clock and the two output streams.
struct Host {
  EnvLookup env = kelvo_support::environment::process_environment();
  ExecutableLocator executable = running_executable;
  std::string first_argument;
  std::function<kelvo_support::Timestamp()> clock = kelvo_support::Timestamp::now;
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
};

// Nothing when the command may run, else the refusal text. May write the first-run notice.
std::optional<std::string> before_command(std::string_view command, const Host& host);

// ---- the command ---------------------------------------------------------------------------

std::string usage(std::string_view program);

struct Context {
  std::filesystem::path record_path;
  Gating gating;
  std::string program;
  std::string agent_version;
  kelvo_support::Timestamp now;
};

// The status record "kelvo.legal-status/1", compact with sorted keys.
std::string show_json(const Context& context);

// The members of the "legal-accepted" event, as compact JSON with sorted keys.
std::string receipt_details(const LegalAcceptance& record);

std::expected<LegalAcceptance, std::string> credits_only(const Context& context,
                                                         std::string_view credits_version,
                                                         std::string_view time_text);

// The `legal` command with the arguments after "legal".
std::expected<void, std::string> command(const std::vector<std::string>& arguments,
                                         std::string_view agent_version, const Host& host);

}  // namespace kelvo_agent::legal
