#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <iostream>

#include "agent/base/daemon_receipt.hpp"
#include "agent/membership/legal.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::legal {
namespace {

const std::string kVersion(kDocumentsVersion);

bool usable(const ReadResult& record) { return record && *record; }

boost::json::object details(const LegalAcceptance& record) {
  boost::json::object accepted;
  accepted["eula"] = record.accepted.eula;
  accepted["terms"] = record.accepted.terms;
  accepted["privacy"] = record.accepted.privacy;
  if (record.accepted.credits) accepted["credits"] = *record.accepted.credits;
  boost::json::object fields;
  fields["recordSchemaVersion"] = record.schema_version;
  fields["accepted"] = std::move(accepted);
  fields["acceptedAt"] = record.accepted_at;
  fields["agentVersion"] = record.agent_version;
  fields["surface"] = surface_word(record.surface);
  if (record.credits_accepted_at) fields["creditsAcceptedAt"] = *record.credits_accepted_at;
  return fields;
}

boost::json::array keys_of(const std::vector<Document>& documents) {
  boost::json::array keys;
  for (const Document document : documents) keys.emplace_back(info(document).key);
  return keys;
}

std::string show_text(const Context& context) {
  const ReadResult record = read_record(context.record_path);
  const LegalAcceptance* current = usable(record) ? &**record : nullptr;
  const Standing now = standing(current);

  std::string out = first_run_notice() + "\n\nDocuments:\n";
  for (const DocumentInfo& document : kDocuments) {
    std::string title(document.title);
    title.resize(std::max<std::size_t>(title.size(), 28), ' ');
    out += "  " + title + " " + kVersion + "  " + std::string(document.link) + "\n";
  }
  out += "\nOn this machine:\n";
  if (!record) {
    out += "  Accepted: the record cannot be read (" + record.error().display() + ")\n";
  } else if (current == nullptr) {
    out += "  Accepted: nothing on record\n";
  } else {
    std::string versions = "eula " + current->accepted.eula + ", terms " + current->accepted.terms +
                           ", privacy " + current->accepted.privacy;
    if (current->accepted.credits) versions += ", credits " + *current->accepted.credits;
    out += "  Accepted: " + versions + " at " + current->accepted_at + " (" +
           std::string(surface_word(current->surface)) + ", " + current->agent_version + ")\n";
  }
  if (now.pending.empty()) {
    out += "  Pending: nothing to accept\n";
  } else {
    std::string items;
    for (const Document document : now.pending) {
      if (!items.empty()) items += "; ";
      items += std::string(info(document).title) + " " + kVersion;
      if (current != nullptr) {
        const std::string& held =
            document == Document::Eula ? current->accepted.eula : current->accepted.terms;
        items += ", " + held + " on record";
      }
    }
    out += "  Pending: " + items + " — run `" + context.program + " legal accept --confirm " +
           kVersion + "`\n";
  }
  for (const Document document : now.notices) {
    out += "  To read: " + std::string(info(document).title) + " " + kVersion + " (" +
           std::string(info(document).link) + ")\n";
  }
  if (!context.gating.active()) {
    out +=
        "  Creating and joining a pool: not held by these terms in this build (it carries no "
        "legal bundle)\n";
  } else {
    const std::string status = (now.pending.empty() && current != nullptr)
                                   ? "allowed"
                                   : "refused until the pending documents are accepted";
    const std::string reason = context.gating.kind == Gating::Kind::Environment
                                   ? "KELVO_LEGAL_GATING=1"
                                   : "legal bundle at " + context.gating.bundle.string();
    out += "  Creating and joining a pool: " + status + " (" + reason + ")\n";
  }
  return out;
}

std::expected<LegalAcceptance, std::string> full_acceptance(
    const Context& context, Surface surface, const std::optional<std::string>& credits,
    const std::string& time_text, std::ostream& err) {
  ReadResult record = read_record(context.record_path);
  if (!record) {
    err << "replacing a record that could not be read: " << record.error().display() << "\n";
    err.flush();
  }
  const LegalAcceptance* old = usable(record) ? &**record : nullptr;
  LegalAcceptance fresh;
  fresh.schema_version = std::string(kRecordSchema);
  fresh.accepted = {kVersion, kVersion, kVersion,
                    credits ? credits : (old != nullptr ? old->accepted.credits : std::nullopt)};
  fresh.accepted_at = time_text;
  fresh.agent_version = context.agent_version;
  fresh.surface = surface;
  fresh.credits_accepted_at = credits ? std::optional<std::string>(time_text)
                                      : (old != nullptr ? old->credits_accepted_at : std::nullopt);
  if (old != nullptr) fresh.notices_seen = old->notices_seen;
  return fresh;
}

struct AcceptOptions {
  Surface surface = Surface::AgentCli;
  std::optional<std::string> credits;
};

std::optional<Surface> surface_from(std::string_view word) {
  for (const auto& entry : json_words(Surface{})) {
    if (entry.text == word) return entry.value;
  }
  return std::nullopt;
}

std::ostream& stream_or(std::ostream* chosen, std::ostream& fallback) {
  return chosen != nullptr ? *chosen : fallback;
}

}  // namespace

std::string usage(std::string_view program) {
  std::string notices;
  for (const std::string_view name : kNoticeNames) {
    if (!notices.empty()) notices += "|";
    notices += name;
  }
  return "usage: " + std::string(program) +
         " legal show [--json] | legal accept --confirm <eula-version> [--surface "
         "first-run|re-ask|agent-cli|public-pool-join] [--credits <credits-version>] | legal "
         "notice-seen <" +
         notices + "> --confirm <version>";
}

std::string receipt_details(const LegalAcceptance& record) {
  return kelvo_support::json::write_sorted(details(record));
}

std::string show_json(const Context& context) {
  const ReadResult record = read_record(context.record_path);
  const LegalAcceptance* current = usable(record) ? &**record : nullptr;
  const Standing now = standing(current);

  boost::json::array documents;
  for (const DocumentInfo& document : kDocuments) {
    boost::json::object entry;
    entry["key"] = document.key;
    entry["title"] = document.title;
    entry["version"] = kDocumentsVersion;
    entry["link"] = document.link;
    documents.emplace_back(std::move(entry));
  }
  boost::json::object gating;
  gating["active"] = context.gating.active();
  if (context.gating.kind == Gating::Kind::Environment) gating["reason"] = "environment";
  if (context.gating.kind == Gating::Kind::Bundle) {
    gating["reason"] = "bundle";
    gating["bundle"] = context.gating.bundle.string();
  }
  const bool create_refused =
      context.gating.active() && (!now.pending.empty() || current == nullptr);
  const bool credits_current = current != nullptr && current->accepted.credits == kVersion;
  const bool public_refused = context.gating.active() && (create_refused || !credits_current);
  std::optional<std::string> summary;
  if (context.gating.kind == Gating::Kind::Bundle) summary = bundle_summary(context.gating.bundle);

  boost::json::object status;
  status["schemaVersion"] = "kelvo.legal-status/1";
  status["documentsVersion"] = kDocumentsVersion;
  status["documents"] = std::move(documents);
  status["gating"] = std::move(gating);
  status["record"] = current != nullptr ? kelvo_support::json::to_value(*current) : nullptr;
  status["recordError"] =
      record ? boost::json::value(nullptr) : boost::json::value(record.error().display());
  status["pending"] = keys_of(now.pending);
  status["notices"] = keys_of(now.notices);
  status["createAndJoin"] = create_refused ? "refused" : "allowed";
  status["publicPoolJoin"] = public_refused ? "refused" : "allowed";
  status["summary"] = summary ? boost::json::value(*summary) : boost::json::value(nullptr);
  return kelvo_support::json::write_sorted(status);
}

std::expected<LegalAcceptance, std::string> credits_only(const Context& context,
                                                         std::string_view credits_version,
                                                         std::string_view time_text) {
  const ReadResult record = read_record(context.record_path);
  std::optional<std::string> reason;
  if (!record) {
    reason = "the record could not be read (" + record.error().display() + ")";
  } else if (!*record) {
    reason = "nothing is on record";
  } else if ((*record)->accepted.eula != kVersion || (*record)->accepted.terms != kVersion) {
    reason = "the record holds the End User Licence Agreement " + (*record)->accepted.eula +
             " and the Terms of Service " + (*record)->accepted.terms;
  }
  if (reason) {
    return std::unexpected(
        "legal_acceptance_required: the Credits Terms are recorded only after the End User "
        "Licence Agreement and the Terms of Service at " +
        kVersion + " — " + *reason +
        "; nothing was recorded. Accept them first in Before you start or with `" +
        context.program + " legal accept --confirm " + kVersion + "`");
  }
  LegalAcceptance updated = **record;
  updated.accepted.credits = std::string(credits_version);
  updated.credits_accepted_at = std::string(time_text);
  return updated;
}

std::expected<void, std::string> command(const std::vector<std::string>& arguments,
                                         std::string_view agent_version, const Host& host) {
  std::ostream& out = stream_or(host.out, std::cout);
  std::ostream& err = stream_or(host.err, std::cerr);
  auto path = record_path_from_environment(host.env);
  if (!path) return std::unexpected(std::move(path.error().message));
  const Context context{*path, gating_from_environment(host.env, host.executable),
                        program_name(host.first_argument), std::string(agent_version),
                        host.clock().to_utc()};
  const auto usage_error = [&] { return std::unexpected(usage(context.program)); };
  const std::size_t n = arguments.size();
  if (n == 0) return usage_error();
  const std::string& verb = arguments[0];

  if (verb == "show") {
    if (n == 1) {
      out << show_text(context);
    } else if (n == 2 && arguments[1] == "--json") {
      out << show_json(context) << '\n';
    } else {
      return usage_error();
    }
    out.flush();
    return {};
  }

  if (verb == "accept") {
    if (n < 3 || arguments[1] != "--confirm") return usage_error();
    const std::string& confirmed = arguments[2];
    AcceptOptions options;
    std::size_t i = 3;
    for (; i + 1 < n; i += 2) {
      const std::string& name = arguments[i];
      const std::string& value = arguments[i + 1];
      if (name == "--surface") {
        const auto surface = surface_from(value);
        if (!surface) return std::unexpected("unsupported legal surface: " + value);
        options.surface = *surface;
      } else if (name == "--credits") {
        options.credits = value;
      } else {
        return usage_error();
      }
    }
    if (i < n) return usage_error();
    if (confirmed != kVersion) {
      return std::unexpected("legal_confirmation_mismatch: --confirm names " +
                             kelvo_support::text::debug_quoted(confirmed) +
                             ", but this build's End User Licence Agreement is " + kVersion +
                             "; read it with `" + context.program +
                             " legal show`, then confirm with that version");
    }
    if (options.credits && *options.credits != kVersion) {
      return std::unexpected("legal_confirmation_mismatch: --credits names " +
                             kelvo_support::text::debug_quoted(*options.credits) +
                             ", but this build's Credits Terms are " + kVersion);
    }
    if (!options.credits && options.surface == Surface::PublicPoolJoin) {
      return std::unexpected(std::string(
          "the public-pool-join surface records the Credits Terms: name them with --credits"));
    }
    const std::string time_text = context.now.to_rfc3339();
    const bool credits_alone = options.credits && options.surface == Surface::PublicPoolJoin;
    auto updated = credits_alone
                       ? credits_only(context, *options.credits, time_text)
                       : full_acceptance(context, options.surface, options.credits, time_text, err);
    if (!updated) return std::unexpected(updated.error());
    if (auto written = write_record(context.record_path, *updated); !written) return written;
    kelvo_agent::daemon_receipt("legal-accepted", details(*updated), out);
    if (credits_alone) {
      err << "Recorded on this machine at " << *updated->credits_accepted_at
          << ": the Credits Terms, version " << *updated->accepted.credits
          << ". Nothing else changed, and nothing was sent.\n";
    } else {
      err << "Recorded on this machine at " << updated->accepted_at
          << ": the End User Licence Agreement, the Terms of Service and the Privacy Notice, "
             "version "
          << updated->accepted.eula << ". Nothing was sent.\n";
    }
    err.flush();
    return {};
  }

  if (verb == "notice-seen") {
    if (n != 4 || arguments[2] != "--confirm") return usage_error();
    const std::string& notice = arguments[1];
    const std::string& confirmed = arguments[3];
    if (std::find(kNoticeNames.begin(), kNoticeNames.end(), notice) == kNoticeNames.end()) {
      return std::unexpected(
          "legal_notice_unknown: " + kelvo_support::text::debug_quoted(notice) +
          " is not one of the notices this build records (contribute, sealed-storage, "
          "public-pool, pool-mesh, connected-apps); nothing was recorded");
    }
    if (confirmed != kVersion) {
      return std::unexpected("legal_confirmation_mismatch: --confirm names " +
                             kelvo_support::text::debug_quoted(confirmed) +
                             ", but this build's documents are " + kVersion +
                             "; nothing was recorded");
    }
    const ReadResult record = read_record(context.record_path);
    const std::string prefix =
        "legal_acceptance_required: a notice is recorded beside an acceptance — ";
    if (!record) {
      return std::unexpected(prefix + "the record could not be read (" + record.error().display() +
                             "); nothing was recorded");
    }
    if (!*record) return std::unexpected(prefix + "nothing is on record; nothing was recorded");
    LegalAcceptance updated = **record;
    auto& seen = updated.notices_seen;
    const auto at =
        std::lower_bound(seen.begin(), seen.end(), notice,
                         [](const NoticeSeen& s, const std::string& k) { return s.name < k; });
    if (at != seen.end() && at->name == notice) {
      at->version = kVersion;
    } else {
      seen.insert(at, NoticeSeen{notice, kVersion});
    }
    if (auto written = write_record(context.record_path, updated); !written) return written;
    boost::json::object receipt;
    receipt["notice"] = notice;
    receipt["schemaVersion"] = "kelvo.legal-notice-seen/1";
    receipt["version"] = kDocumentsVersion;
    out << kelvo_support::json::write_sorted(receipt) << '\n';
    out.flush();
    err << "Recorded on this machine: the " << notice << " notice was shown at version " << kVersion
        << ". Nothing was sent.\n";
    err.flush();
    return {};
  }
  return usage_error();
}

}  // namespace kelvo_agent::legal
