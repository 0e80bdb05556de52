#include "agent/control/verb_table.hpp"

#include <stdexcept>

#include "agent/control/control_answers.hpp"

namespace kelvo_agent::control {

void VerbTable::add(std::vector<VerbRow> rows) {
  for (auto& row : rows) {
    const std::string verb(row.verb);
    if (verb.empty() || !row.handler) {
      throw std::logic_error("control verb row without a verb or a handler");
    }
    if (row.match == VerbMatch::Exact) {
      if (exact_.contains(verb)) throw std::logic_error("control verb registered twice: " + verb);
      exact_.emplace(verb, std::move(row));
      continue;
    }
    for (const auto& other : prefixes_) {
      if (other.verb.starts_with(row.verb) || row.verb.starts_with(other.verb)) {
        throw std::logic_error("control verb prefixes overlap: " + verb + " and " +
                               std::string(other.verb));
      }
    }
    prefixes_.push_back(std::move(row));
  }
}

const VerbRow* VerbTable::find(std::string_view verb) const {
  if (const auto found = exact_.find(verb); found != exact_.end()) return &found->second;
  for (const auto& row : prefixes_) {
    if (verb.starts_with(row.verb)) return &row;
  }
  return nullptr;
}

std::vector<const VerbRow*> VerbTable::rows() const {
  std::vector<const VerbRow*> all;
  all.reserve(exact_.size() + prefixes_.size());
  for (const auto& [verb, row] : exact_) all.push_back(&row);
  for (const auto& row : prefixes_) all.push_back(&row);
  return all;
}

BlockingAnswer pooled_work(std::function<boost::json::object()> work) {
  return BlockingAnswer{.work = std::move(work),
                        .finish =
                            [](std::expected<boost::json::object, std::string> answered) {
                              return answered ? std::move(*answered)
                                              : error_response_with_cause(
                                                    "control_verb_unavailable", answered.error());
                            },
                        .family = VerbFamily::Files,
                        .busy = {},
                        .deadline = {}};
}

}  // namespace kelvo_agent::control
