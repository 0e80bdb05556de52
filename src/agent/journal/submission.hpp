#pragma once

// Journaled submission: one exchange with the hub for a ready journal, and the journal removed
// only once the hub has settled the result, by accepting it or by refusing it with status 409
// and one of the kind's clearing codes. Every other answer keeps the journal, so a later attempt
// sends the same body under the same completion key.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "agent/journal/journal_file.hpp"
#include "agent/journal/work_journal.hpp"
#include "agent_core/client/client.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::journal {

namespace client = kelvo_agent_core::client;

// What a submission borrows from its caller for the length of one call.
struct Submission {
  const client::AgentClient& hub;
  const protocol::DeviceCredential& credential;
  const std::filesystem::path& journal_path;
  // Only for the outcome record; the body carries the grant's node id.
  const kelvo_support::Uuid& node_id;
  // Where the outcome line goes: standard output in the agent.
  std::ostream& out;
  // Where the journal is removed once the hub settled the result: file work, kept off the io
  // threads. Empty: in place, for a caller whose thread may block.
  boost::asio::any_io_executor files;
};

// The client's error unchanged, or the failure to remove the journal after the hub settled it.
struct SubmissionError {
  std::variant<client::ClientError, JournalFailure> cause;

  std::string message() const;
  const client::ClientError* client_error() const {
    return std::get_if<client::ClientError>(&cause);
  }
};

// true: accepted; false: refused with a clearing code. Either way the journal is gone and the
// outcome line has been written.
using SubmissionResult = boost::asio::awaitable<std::expected<bool, SubmissionError>>;

SubmissionResult submit_journaled_result(const Submission& submission,
                                         const ManifestReadyPhase& phase);
SubmissionResult submit_journaled_wasm_result(const Submission& submission,
                                              const WasmReadyPhase& phase);
SubmissionResult submit_journaled_native_result(const Submission& submission,
                                                const NativeReadyPhase& phase);
SubmissionResult submit_journaled_llm_result(const Submission& submission,
                                             const LlmReadyPhase& phase);
SubmissionResult submit_journaled_engine_result(const Submission& submission,
                                                const EngineReadyPhase& phase);
SubmissionResult submit_journaled_llm_sealed_result(const Submission& submission,
                                                    const LlmSealedReadyPhase& phase);
SubmissionResult submit_journaled_embed_result(const Submission& submission,
                                               const EmbedReadyPhase& phase);
SubmissionResult submit_journaled_embed_sealed_result(const Submission& submission,
                                                      const EmbedSealedReadyPhase& phase);
SubmissionResult submit_journaled_collection_result(const Submission& submission,
                                                    const CollectionReadyPhase& phase);

}  // namespace kelvo_agent::journal
