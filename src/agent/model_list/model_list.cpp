#include "agent/model_list/model_list.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::model_list {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_support::os_error_text;

constexpr std::string_view kListFile = "lane-models.json";
// 2^53 - 1: the largest whole number a double still tells apart from its neighbours.
constexpr double kLargestWholeDouble = 9007199254740991.0;

std::string fault(const fs::path& path, std::string_view what) {
  return path.string() + ": " + std::string(what);
}

// A whole number of at least 1 as an integer lexeme, or as a number lexeme whose value is whole
// and within what a double holds exactly.
std::optional<std::uint64_t> positive_integer(std::string_view lexeme) {
  const bool integer = lexeme.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    if (error != std::errc{} || end != lexeme.data() + lexeme.size() || value < 1) {
      return std::nullopt;
    }
    return value;
  }
  double number = 0;
  const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), number);
  if (error != std::errc{} || end != lexeme.data() + lexeme.size()) return std::nullopt;
  if (number < 1 || number > kLargestWholeDouble || std::trunc(number) != number) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

// The last member of that name, as a repeated key reads.
std::optional<kelvo_support::json::Value> member(kelvo_support::json::Value object,
                                                 std::string_view key) {
  std::optional<kelvo_support::json::Value> found;
  for (const auto& item : object.members()) {
    if (item.key == key) found = item.value();
  }
  return found;
}

}  // namespace

std::string model_list_target(const kelvo_support::environment::EnvLookup& env) {
  return membership::lane_target(membership::update_ring(env), "models.json");
}

std::expected<std::optional<fs::path>, std::string> hub_lane_list_path(const fs::path& state_dir) {
  // "a/state/" names the directory "a/state".
  const fs::path directory = state_dir.has_filename() ? state_dir : state_dir.parent_path();
  if (!directory.has_relative_path()) return std::nullopt;
  const fs::path pool = directory.parent_path() / "hub" / "pool.json";

  // A link is not followed and counts as no file of the hub's; nothing is read beyond the bound.
  const auto text = kelvo_support::file_access::read_file(pool, {.max_bytes = kPoolFileMaxBytes});
  if (!text) {
    if (text.error().kind == kelvo_support::file_access::FileError::NotFound) return std::nullopt;
    if (kelvo_support::file_access::refused(text.error())) {
      return std::unexpected(
          fault(pool, "not a file of at most " + std::to_string(kPoolFileMaxBytes) + " bytes"));
    }
    return std::unexpected(fault(pool, os_error_text(text.error().sys_errno)));
  }
  boost::system::error_code parse_error;
  const bj::value record = bj::parse(*text, parse_error);
  if (parse_error) return std::unexpected(fault(pool, parse_error.message()));

  const auto* object = record.if_object();
  const auto* schema = object ? object->if_contains("schemaVersion") : nullptr;
  if (schema == nullptr || !schema->is_string() || schema->get_string() != kPoolSchema) {
    return std::nullopt;
  }
  const auto* home = object->if_contains("hubHome");
  if (home == nullptr || !home->is_string() ||
      !fs::path(std::string(home->get_string())).is_absolute()) {
    return std::unexpected(fault(pool, "names no absolute hubHome"));
  }
  return fs::path(std::string(home->get_string())) / "catalog" / kListFile;
}

std::expected<ListFacts, std::string> list_facts(std::string_view bytes) {
  namespace json = kelvo_support::json;
  auto document = json::Document::parse(bytes);
  if (!document) {
    return std::unexpected("the lane's list is not JSON: " + document.error().to_string());
  }
  const json::Value list = document->root();
  const auto schema =
      list.kind() == json::Kind::Object ? member(list, "schemaVersion") : std::nullopt;
  if (!schema || schema->kind() != json::Kind::String || schema->string() != kListSchema) {
    return std::unexpected("the lane's list is not an " + std::string(kListSchema) + " list");
  }
  const auto sequence_value = member(list, "listSequence");
  const auto sequence = sequence_value && sequence_value->kind() == json::Kind::Number
                            ? positive_integer(sequence_value->number_lexeme())
                            : std::nullopt;
  if (!sequence) return std::unexpected(std::string("the lane's list names no listSequence"));
  const auto curated = member(list, "curatedOn");
  return ListFacts{.curated_on = curated && curated->kind() == json::Kind::String
                                     ? std::string(curated->string())
                                     : std::string(),
                   .list_sequence = *sequence};
}

std::expected<bool, std::string> hand_over(const fs::path& destination, std::string_view bytes) {
  const fs::path catalog = destination.parent_path();
  if (catalog.empty()) return std::unexpected(destination.string() + " names no directory");
  const fs::path home = catalog.parent_path();
  if (home.empty()) return std::unexpected(catalog.string() + " names no hub home");

  namespace file_access = kelvo_support::file_access;
  using file_access::FileError;
  using file_access::Kind;
  const auto home_status = file_access::status(home, file_access::Links::Follow);
  if (!home_status || home_status->kind != Kind::Directory) {
    return std::unexpected("the hub's home " + home.string() + " is not a directory");
  }
  // The catalog is the hub account's, which may swap a link in at any moment: it is opened once,
  // without following a link, and everything after happens beside that descriptor.
  auto directory = file_access::open_directory(catalog);
  if (!directory && directory.error().kind == FileError::NotFound) {
    auto made =
        file_access::make_directory(catalog, {.mode = 0700, .parents = false, .set_mode = false});
    if (!made && made.error().kind != FileError::DirectoryNotReal) {
      return std::unexpected(fault(catalog, os_error_text(made.error().sys_errno)));
    }
    directory = file_access::open_directory(catalog);
  }
  if (!directory) {
    if (directory.error().kind == FileError::DirectoryNotReal) {
      return std::unexpected(catalog.string() + " is not a directory");
    }
    return std::unexpected(fault(catalog, os_error_text(directory.error().sys_errno)));
  }

  const std::string name(kListFile);
  if (const auto found = file_access::status_at(directory->get(), name); !found) {
    if (found.error().kind != FileError::NotFound) {
      return std::unexpected(fault(destination, os_error_text(found.error().sys_errno)));
    }
  } else if (found->kind != Kind::Regular) {
    return std::unexpected(destination.string() + " is not a regular file");
  } else if (found->size == bytes.size()) {
    const auto held =
        file_access::read_file_at(directory->get(), name, {.max_bytes = bytes.size()});
    if (held && *held == bytes) return false;
  }

  auto written = kelvo_support::private_file::write_durable(directory->get(), name, bytes);
  if (!written) {
    return std::unexpected(fault(destination, os_error_text(written.error().sys_errno)));
  }
  return true;
}

HandOverOutcome hand_over_from_lane(const fs::path& state_dir, const fs::path& lane_dir,
                                    const kelvo_agent::LaneReader& read_lane,
                                    const std::string& target) {
  const auto failed = [](std::string text) {
    return std::unexpected(HandOverError{HandOverErrorKind::Failed, std::move(text)});
  };
  auto destination = hub_lane_list_path(state_dir);
  if (!destination) return failed(std::move(destination.error()));
  if (!*destination) return std::unexpected(HandOverError{HandOverErrorKind::NoHub, {}});

  const kelvo_agent::LaneOutcome fetched =
      membership::fetch_lane_target(read_lane, lane_dir, target);
  if (!fetched) {
    switch (fetched.error().kind) {
      case kelvo_agent::LaneFailureKind::Unconfigured:
        return std::unexpected(
            HandOverError{HandOverErrorKind::Unconfigured, fetched.error().message});
      case kelvo_agent::LaneFailureKind::Absent:
        return std::unexpected(HandOverError{HandOverErrorKind::Absent, fetched.error().message});
      case kelvo_agent::LaneFailureKind::Failed:
        break;
    }
    return failed(fetched.error().message);
  }
  auto facts = list_facts(*fetched);
  if (!facts) return failed(std::move(facts.error()));
  const auto written = hand_over(**destination, *fetched);
  if (!written) return failed(written.error());
  const auto digest = kelvo_support::crypto::sha256(kelvo_support::crypto::bytes_of(*fetched));
  return HandedOver{.target = target,
                    .path = **destination,
                    .sha256 = kelvo_support::hex::encode(digest),
                    .list_sequence = facts->list_sequence,
                    .curated_on = std::move(facts->curated_on),
                    .handed_over = *written};
}

bj::object outcome_facts(const HandOverOutcome& outcome) {
  if (outcome) {
    return bj::object{{"curatedOn", outcome->curated_on},
                      {"listSequence", outcome->list_sequence},
                      {"path", outcome->path.string()},
                      {"sha256", outcome->sha256},
                      {"state", outcome->handed_over ? "handed-over" : "unchanged"},
                      {"target", outcome->target}};
  }
  const auto& error = outcome.error();
  switch (error.kind) {
    case HandOverErrorKind::NoHub:
      return bj::object{{"state", "no-hub"}};
    case HandOverErrorKind::Unconfigured:
      return bj::object{{"error", error.text}, {"state", "unconfigured"}};
    case HandOverErrorKind::Absent:
      return bj::object{{"error", error.text}, {"state", "absent"}};
    case HandOverErrorKind::Failed:
      break;
  }
  return bj::object{{"error", error.text}, {"state", "failed"}};
}

std::expected<fs::path, std::string> scratch_directory() {
  auto made = lane_documents::make_scratch_directory("lumaveste-model-list-");
  if (!made) return std::unexpected(os_error_text(made.error().value()));
  return std::move(*made);
}

}  // namespace kelvo_agent::model_list
