#include "agent/journal/work_journal.hpp"

#include <cstddef>
#include <tuple>
#include <utility>

namespace kelvo_agent::journal {
namespace {

namespace json = kelvo_support::json;

std::string expected_tags() {
  std::string text;
  for (std::string_view tag : kPhaseTags) {
    if (!text.empty()) text += ", ";
    text += "\"" + std::string(tag) + "\"";
  }
  return text;
}

template <std::size_t I = 0>
json::ReadStatus read_phase_as(std::size_t index, json::Value value, WorkJournalPhase& out) {
  if constexpr (I < std::variant_size_v<WorkJournalPhase>) {
    if (index != I) return read_phase_as<I + 1>(index, value, out);
    std::variant_alternative_t<I, WorkJournalPhase> phase;
    auto status = json::Form<decltype(phase)>::read(value, phase);
    if (status) out = std::move(phase);
    return status;
  } else {
    return {};
  }
}

}  // namespace

std::string_view phase_tag(const WorkJournalPhase& phase) { return kPhaseTags[phase.index()]; }

json::ReadStatus PhaseForm::read(json::Value value, WorkJournalPhase& out) {
  if (value.kind() != json::Kind::Object) {
    return std::unexpected(
        json::type_error(value, "a phase object tagged by \"state\" (WorkJournalPhase)"));
  }
  std::optional<json::Value> state;
  for (json::Member member : value.members()) {
    if (member.key != "state") continue;
    if (state) {
      return std::unexpected(json::make_error(json::ErrorKind::DuplicateKey, member.value(),
                                              "duplicate field `state`"));
    }
    state = member.value();
  }
  if (!state) {
    return std::unexpected(
        json::make_error(json::ErrorKind::MissingKey, value, "missing field `state`"));
  }
  if (state->kind() != json::Kind::String) {
    auto error = json::type_error(*state, "a phase tag string");
    error.prepend_key("state");
    return std::unexpected(std::move(error));
  }
  std::size_t index = 0;
  while (index < kPhaseTags.size() && kPhaseTags[index] != state->string()) ++index;
  if (index == kPhaseTags.size()) {
    auto error = json::make_error(json::ErrorKind::UnknownWord, *state,
                                  "unknown phase \"" + std::string(state->string()) +
                                      "\", expected one of " + expected_tags());
    error.prepend_key("state");
    return std::unexpected(std::move(error));
  }
  return read_phase_as(index, value, out);
}

void PhaseForm::write(json::Writer& writer, const WorkJournalPhase& phase) {
  writer.begin_object();
  writer.key("state");
  writer.string(phase_tag(phase));
  std::visit([&writer](const auto& alternative) { json::write_members(writer, alternative); },
             phase);
  writer.end_object();
}

WorkJournal WorkJournal::offered(const kelvo_support::Uuid& node_id,
                                 protocol::AssignmentGrant grant) {
  return WorkJournal{std::string(kWorkJournalSchemaVersion), node_id,
                     OfferedPhase{std::move(grant)}};
}

const protocol::AssignmentGrant& WorkJournal::grant() const {
  return std::visit(
      [](const auto& alternative) -> const protocol::AssignmentGrant& { return alternative.grant; },
      phase);
}

}  // namespace kelvo_agent::journal
