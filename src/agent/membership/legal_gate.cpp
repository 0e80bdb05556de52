#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <iostream>
#include <sstream>

#include "agent/membership/legal.hpp"
#include "support/file_access.hpp"
#include "support/text.hpp"

namespace kelvo_agent::legal {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;

bool followed_is(const fs::path& path, bool want_directory) {
  const auto info = file_access::status(path, file_access::Links::Follow);
  if (!info) return false;
  return info->kind == (want_directory ? file_access::Kind::Directory : file_access::Kind::Regular);
}

bool qualifies(const fs::path& place) {
  if (!followed_is(place, true)) return false;
  if (followed_is(place / "VERSIONS.json", false)) return true;
  for (const DocumentInfo& document : kDocuments) {
    if (!followed_is(place / document.file, false)) return false;
  }
  return true;
}

bool control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string hint(std::string_view program, bool public_pool) {
  std::string text =
      std::string(program) + " legal accept --confirm " + std::string(kDocumentsVersion);
  if (public_pool)
    text += " --surface public-pool-join --credits " + std::string(kDocumentsVersion);
  return text;
}

std::optional<std::string> text_variable(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !kelvo_support::text::valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

const DocumentInfo& info(Document document) {
  return kDocuments[static_cast<std::size_t>(document)];
}

std::string first_run_notice() {
  return "Lumaveste (public beta). This is free, unfinished software: it may have bugs, lose data "
         "or stop working. By running it you agree to the End User Licence Agreement in "
         "`legal/EULA.md` (" +
         std::string(kEulaLink) + "). Use it at your own risk and keep your own backups.";
}

std::optional<fs::path> find_bundle(const fs::path& executable) {
  const fs::path parent = executable.parent_path();
  if (parent.empty()) return std::nullopt;
  for (const std::string_view relative :
       {"legal", "../lib/lumaveste/legal", "../share/lumaveste/legal"}) {
    const fs::path place = parent / relative;
    if (qualifies(place)) return place;
  }
  return std::nullopt;
}

std::optional<std::string> bundle_summary(const fs::path& bundle) {
  // A link or anything but a regular file is refused on the descriptor the reader opens.
  const fs::path file = bundle / "VERSIONS.json";
  const auto bytes = read_capped_regular_file(file);
  if (!bytes || bytes->size() > kRecordBound) return std::nullopt;
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(*bytes, error);
  if (error) return std::nullopt;
  const auto* object = parsed.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* summary = object->if_contains("summary");
  if (summary == nullptr || !summary->is_string()) return std::nullopt;
  const std::string_view trimmed = kelvo_support::text::trim(summary->get_string());
  if (kelvo_support::text::scalar_count(trimmed) > 280) return std::nullopt;
  std::size_t offset = 0;
  while (offset < trimmed.size()) {
    const auto c = kelvo_support::text::decode_next(trimmed, offset);
    if (!c || control_character(*c)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::string program_name(std::string_view first_argument) {
  const std::string stem = fs::path(first_argument).stem().string();
  return stem == "kelvo-agent" ? "kelvo-agent" : "lumaveste-agent";
}

std::optional<fs::path> running_executable() {
  const auto link = file_access::read_link("/proc/self/exe");
  if (!link) return std::nullopt;
  const fs::path path(*link);
  auto canonical = file_access::resolve(path);
  return canonical ? std::move(*canonical) : path;
}

Gating gating_from_environment(const EnvLookup& env, const ExecutableLocator& executable) {
  if (text_variable(env, "KELVO_LEGAL_GATING") == "1") return {Gating::Kind::Environment, {}};
  const std::optional<fs::path> path = executable();
  if (!path) return {};
  if (auto bundle = find_bundle(*path)) return {Gating::Kind::Bundle, std::move(*bundle)};
  return {};
}

Standing standing(const LegalAcceptance* record) {
  Standing result;
  if (record == nullptr) {
    result.pending = {Document::Eula, Document::Terms};
    result.notices = {Document::Privacy};
    return result;
  }
  if (record->accepted.eula != kDocumentsVersion) result.pending.push_back(Document::Eula);
  if (record->accepted.terms != kDocumentsVersion) result.pending.push_back(Document::Terms);
  if (record->accepted.privacy != kDocumentsVersion) result.notices.push_back(Document::Privacy);
  if (record->accepted.credits && *record->accepted.credits != kDocumentsVersion) {
    result.notices.push_back(Document::Credits);
  }
  return result;
}

std::optional<std::string> before_command(std::string_view command, const Host& host) {
  const Gating gating = gating_from_environment(host.env, host.executable);
  if (!gating.active()) return std::nullopt;

  const std::string program = program_name(host.first_argument);
  // A refused path variable that places the record stops only the commands that wait for the
  // record, before any notice; the others go on without a record.
  std::optional<std::string> refused_variable;
  ReadResult record = [&]() -> ReadResult {
    auto path = record_path_from_environment(host.env);
    if (!path) {
      if (path.error().refused_variable) refused_variable = path.error().message;
      return std::unexpected(RecordError{RecordError::Kind::Unreadable, path.error().message});
    }
    return read_record(*path);
  }();
  const bool waits_for_record =
      command == "join" || command == "join-nearby" || command == "enroll";
  if (refused_variable && waits_for_record) return refused_variable;
  const LegalAcceptance* usable = (record && *record) ? &**record : nullptr;

  const bool quiet = command == "mcp" || command == "legal" || command.ends_with("-child");
  if (!quiet && !standing(usable).pending.empty()) {
    std::ostream& err = host.err != nullptr ? *host.err : std::cerr;
    const std::string notice =
        first_run_notice() + "\nRecord your acceptance on this machine with `" +
        hint(program, false) + "` (read the documents with `" + program + " legal show`).\n";
    err.write(notice.data(), static_cast<std::streamsize>(notice.size()));
    err.flush();
  }

  const bool public_pool =
      command == "join" && text_variable(host.env, "KELVO_MEMBERSHIP_CITIZENSHIP") == "worker";
  if (!waits_for_record) return std::nullopt;

  const std::string accept_hint = hint(program, public_pool);
  const std::string after = "run `" + accept_hint + "` (after `" + program + " legal show`)";
  if (!record) {
    return record.error().display() +
           "; this machine does not create or join a pool until its acceptance is recorded "
           "again — " +
           after + ", or answer Before you start in the app";
  }
  const Standing now = standing(usable);
  if (!now.pending.empty()) {
    std::string titles;
    for (const Document document : now.pending) {
      if (!titles.empty()) titles += " and the ";
      titles += info(document).title;
    }
    return "legal_acceptance_required: Lumaveste (public beta) has no acceptance of the " + titles +
           " at version " + std::string(kDocumentsVersion) +
           " on this machine, so it does not create or join a pool; " + after +
           ", or answer Before you start in the app. Work already running on this machine keeps "
           "running.";
  }
  if (public_pool) {
    const auto& credits = usable->accepted.credits;
    std::optional<std::string> state;
    if (!credits) {
      state = "none on record";
    } else if (*credits != kDocumentsVersion) {
      state = *credits + " on record";
    }
    if (state) {
      return "legal_credits_acceptance_required: joining did erazed arer needs the Credits Terms "
             "at version " +
             std::string(kDocumentsVersion) + " on record on this machine (" + *state + "); " +
             after + ", or answer did erazed arer's own box in the app.";
    }
  }
  return std::nullopt;
}

}  // namespace kelvo_agent::legal
