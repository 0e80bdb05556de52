#pragma once

// Ask-time retrieval: the passages of the owner's knowledge collections closest to a question,
// found in the shard files this machine holds, with the question embedded on the pool.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_retrieval_helpers.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::consume {

inline constexpr std::size_t kMaxAskCollections = 4;

// Who asks: the owner on the control socket, an app through its token, or the engine door.
struct RetrievalCaller {
  enum class Kind { Owner, App, EngineDoor };
  Kind kind = Kind::Owner;
  kelvo_support::Uuid app_token;  // an app's only

  std::string_view word() const;
};

// The app operation that asks, re-checked at every stage so a cancel or a revoked grant stops
// the retrieval at its next step.
class AskingSession {
 public:
  virtual ~AskingSession() = default;
  // An "llm-run" operation bound to `token` whose authority belongs to node `node`.
  virtual bool binds(const kelvo_support::Uuid& token, const kelvo_support::Uuid& node) const = 0;
  virtual const kelvo_support::Uuid& operation_id() const = 0;
  virtual std::expected<void, CoreRefusal> check() const = 0;
  // The owner may still receive the operation's output.
  virtual std::expected<void, CoreRefusal> check_output() const = 0;
  // The question embedded as an app operation under `idempotency_key`.
  virtual boost::asio::awaitable<std::expected<ServedEmbedding, EmbedRefusal>> embed(
      ConsumeContext context, std::string idempotency_key, std::string model, std::string question,
      PromptCustodyChoice custody) = 0;
};

struct RetrievalAsk {
  std::vector<std::string> collections;  // ids or names, as asked
  std::string question;
  RetrievalCaller caller;
  std::shared_ptr<AskingSession> session;  // an app caller's
  PromptCustodyChoice custody = PromptCustodyChoice::Sealed;
};

Core<Retrieval> retrieve_inner(ConsumeContext context, RetrievalAsk ask);

// As `retrieve_inner`; every refusal is first reported as "retrieval-refused".
Core<Retrieval> retrieve_with_app_operation(ConsumeContext context, RetrievalAsk ask);

}  // namespace kelvo_agent::consume
