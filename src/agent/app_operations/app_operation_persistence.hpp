#pragma once

// The durable store the journal loads, creates and rewrites its bytes through, and the retirement
// entry point of local decommission.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app_operations/app_operation_custody.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_operation_persistence {

namespace fs = std::filesystem;

enum class PersistenceOutcome : std::uint8_t { Rejected, TooLarge, Unavailable, Uncertain, Written };

// What the journal writes through. Every call blocks on file work and lock waits.
class OperationPersistence {
 public:
  virtual ~OperationPersistence() = default;
  // The stored bytes, none when no journal exists, or a refusal (never `Written`).
  virtual std::expected<std::optional<std::string>, PersistenceOutcome> load_existing() = 0;
  virtual PersistenceOutcome initialize(std::string_view bytes) = 0;
  virtual PersistenceOutcome write(std::string_view bytes) = 0;
  // Why the last `load_existing` refused, naming the file it could not take; empty when it did
  // not refuse.
  virtual std::string load_refusal() const { return {}; }
  // The stored journal's file, which refusals of its content name.
  virtual std::string journal_location() const { return "the app-operation journal"; }
  // Why the last `initialize` or `write` that answered `Rejected` or `Uncertain` did, naming the
  // file at fault; empty when none did or the store cannot tell.
  virtual std::string write_refusal() const { return {}; }
  // Whether the last `write` answered `Unavailable` because its caller's commit deadline passed
  // before the journal's file was replaced: nothing changed, and the caller was busy too long.
  virtual bool write_ran_out() const { return false; }
};

class CustodyPersistence final : public OperationPersistence {
 public:
  explicit CustodyPersistence(fs::path directory) : directory_(std::move(directory)) {}

  std::expected<std::optional<std::string>, PersistenceOutcome> load_existing() override;
  PersistenceOutcome initialize(std::string_view bytes) override;
  PersistenceOutcome write(std::string_view bytes) override;
  std::string load_refusal() const override;
  std::string journal_location() const override;
  std::string write_refusal() const override;
  bool write_ran_out() const override;

 private:
  std::unexpected<PersistenceOutcome> refuse_load(PersistenceOutcome outcome, std::string why);

  enum class State : std::uint8_t { Unloaded, Absent, Failed, Open };
  fs::path directory_;
  mutable std::mutex mutex_;
  State state_ = State::Unloaded;
  std::optional<app_operation_custody::OperationCustody> open_;
  bool failed_ = false;
  std::string load_refusal_;
  std::string write_refusal_;
  bool write_ran_out_ = false;
};

// Retires the journal in `state_directory`; a failure is one of three fixed sentences.
std::expected<void, std::string_view> forget(const fs::path& state_directory,
                                             const kelvo_support::Uuid& node_id);

}  // namespace kelvo_agent::app_operation_persistence
