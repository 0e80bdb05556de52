// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_retrieval.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "agent/apps/apps.hpp"
#include "agent/base/background.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/collection_reader.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/storage_budget/storage_budget.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace reader = collection_reader;
using kelvo_agent_core::protocol::CollectionView;
using Clock = std::chrono::steady_clock;
using ShardRead = std::expected<reader::Shard, reader::ShardReadError>;

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A shard file may be 64 MiB: it is read on a thread of its own, never on an io thread, and
// never on a pool whose short file work it would hold up. So many at once, and so many waiting,
// bound both the threads and the memory that reads in flight take.
kelvo_support::blocking_pool::OwnThreads& shard_readers() {
  static kelvo_support::blocking_pool::OwnThreads readers("collection shard reads", 4, 60);
  return readers;
}

// The shard, or why it was not read: a read that throws (memory short for the shard, no reader
// free) fails the retrieval with its text.
boost::asio::awaitable<std::expected<ShardRead, std::string>> read_shard_off_thread(
    std::filesystem::path path) {
  std::optional<ShardRead> shard;
  std::exception_ptr failed;
  try {
    auto reading = kelvo_support::blocking_pool::run_on_own_thread(
        shard_readers(), [&shard, &path] { shard.emplace(reader::Shard::read(path)); });
    co_await std::move(reading);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return std::unexpected(kelvo_agent::failure_text(failed));
  co_return std::move(*shard);
}

EmbedRefusal no_embedder() {
  return EmbedRefusal::upstream(409, "embedding_unavailable", "this door cannot embed a question");
}

CoreRefusal not_visible(const CollectionView& collection) {
  return CoreRefusal::with_cause("collection_not_visible_to_app",
                                 "this app may not answer with " + collection.name +
                                     "; the owner sets what each app sees under App connections");
}

// What one retrieval re-checks between its stages.
struct Checks {
  const RetrievalAsk& ask;
  control::ControlState& state;

  std::expected<void, CoreRefusal> session() const {
    if (!ask.session) return {};
    return ask.session->check();
  }

  std::expected<void, CoreRefusal> knowledge(
      const std::vector<const CollectionView*>& selected) const {
    if (ask.caller.kind != RetrievalCaller::Kind::App) return {};
    for (const CollectionView* collection : selected) {
      if (!state.apps().knowledge_allows(ask.caller.app_token, collection->collection_id)) {
        return std::unexpected(not_visible(*collection));
      }
    }
    return {};
  }
};

std::expected<void, CoreRefusal> admit(const ConsumeContext& context, const RetrievalAsk& ask) {
  if (ask.collections.empty()) {
    return std::unexpected(CoreRefusal::with_cause(
        "collections_empty", "name at least one collection, or leave the field out"));
  }
  if (ask.collections.size() > kMaxAskCollections) {
    return std::unexpected(CoreRefusal::with_cause(
        "collections_too_many",
        "at most " + std::to_string(kMaxAskCollections) + " collections on one ask"));
  }
  if (!context.state) {
    return std::unexpected(CoreRefusal::with_cause(
        "collections_unavailable_on_this_door",
        "this door carries no machine identity; ask from the socket, the app gateway or the app"));
  }
  if (context.state->membership() == kelvo_agent::Citizenship::Guest) {
    return std::unexpected(CoreRefusal::with_cause(
        "collections_not_on_a_guest_ask",
        "a guest's question never carries an owner's passages; ask from a home machine"));
  }
  switch (ask.caller.kind) {
    case RetrievalCaller::Kind::App:
      if (!ask.session || !ask.session->binds(ask.caller.app_token, context.state->node_id())) {
        return std::unexpected(CoreRefusal::named("app_operation_unknown"));
      }
      return ask.session->check();
    case RetrievalCaller::Kind::EngineDoor:
      return std::unexpected(CoreRefusal::with_cause(
          "collections_not_on_the_engine_door",
          "the engine door has no caller identity, so the owner's per-app consent cannot be "
          "honoured there; connect through App connections to answer with knowledge"));
    case RetrievalCaller::Kind::Owner:
      break;
  }
  return {};
}

// The named collections, each once, in the order first named.
std::expected<std::vector<const CollectionView*>, CoreRefusal> select(
    const std::vector<CollectionView>& listed, const RetrievalAsk& ask,
    control::ControlState& state) {
  std::vector<const CollectionView*> selected;
  for (const std::string& asked : ask.collections) {
    const CollectionView* found = nullptr;
    for (const auto& collection : listed) {
      if (collection.collection_id.to_string() == asked || collection.name == asked) {
        found = &collection;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(CoreRefusal::with_cause("collection_not_found",
                                                     "this pool has no collection named " + asked));
    }
    if (std::ranges::find(selected, found) != selected.end()) continue;
    if (found->state != "ready") {
      return std::unexpected(CoreRefusal::with_cause(
          "collection_not_ready", found->name + " is " + found->state + ", not ready"));
    }
    if (ask.caller.kind == RetrievalCaller::Kind::App &&
        !state.apps().knowledge_allows(ask.caller.app_token, found->collection_id)) {
      return std::unexpected(not_visible(*found));
    }
    selected.push_back(found);
  }
  for (const CollectionView* collection : selected) {
    if (collection->embedder_digest != selected.front()->embedder_digest) {
      return std::unexpected(CoreRefusal::with_cause(
          "collections_embedders_differ",
          "the named collections were built with different embedders; ask one embedder's "
          "collections at a time"));
    }
  }
  return selected;
}

}  // namespace

std::string_view RetrievalCaller::word() const {
  switch (kind) {
    case Kind::App:
      return "app";
    case Kind::EngineDoor:
      return "engine-door";
    case Kind::Owner:
      break;
  }
  return "owner";
}

Core<Retrieval> retrieve_inner(ConsumeContext context, RetrievalAsk ask) {
  if (auto admitted = admit(context, ask); !admitted) {
    co_return std::unexpected(std::move(admitted.error()));
  }
  control::ControlState& state = *context.state;
  const Checks checks{ask, state};
  const bj::string_view caller(ask.caller.word().data(), ask.caller.word().size());

  const control::HubAccess hub = context.hub->current();
  std::optional<std::expected<kelvo_agent_core::protocol::ConsumeCollectionsResponse,
                              kelvo_agent_core::client::ClientError>>
      listed;
  // At a door the drain ends the listing where it waits: nothing is started yet.
  auto reading = read_unless_drained(
      context, kelvo_agent::keep_result(hub.client().list_collections(hub.credential()), listed));
  if (auto drained = co_await std::move(reading)) co_return std::unexpected(std::move(*drained));
  auto& listing = *listed;
  if (!listing) co_return std::unexpected(CoreRefusal::from(std::move(listing.error())));
  if (auto checked = checks.session(); !checked) co_return std::unexpected(checked.error());
  auto selected = select(listing->collections, ask, state);
  if (!selected) co_return std::unexpected(std::move(selected.error()));

  const auto store =
      kelvo_agent_core::storage_budget::PoolStores::beside(state.state_dir()).collection_shards;
  if (auto checked = checks.session(); !checked) co_return std::unexpected(checked.error());
  const auto held = reader::held_shards(*listing, state.node_id(), store);
  std::vector<std::pair<reader::HeldShard, const CollectionView*>> to_read;
  for (const CollectionView* collection : *selected) {
    const std::size_t before = to_read.size();
    for (const auto& shard : held) {
      if (shard.collection_id == collection->collection_id) to_read.emplace_back(shard, collection);
    }
    if (to_read.size() == before) {
      co_return std::unexpected(CoreRefusal::with_cause(
          "collection_not_held_here", "this machine holds no shard of " + collection->name +
                                          "; ask from a machine that built it"));
    }
  }
  consume_event(
      context, "retrieval-started",
      bj::object{
          {"caller", caller}, {"collections", selected->size()}, {"shards", to_read.size()}});

  Retrieval retrieval;
  for (const CollectionView* collection : *selected)
    retrieval.collections.push_back(collection->name);
  const auto read_start = Clock::now();
  std::vector<KeptShard> kept;
  kept.reserve(to_read.size());
  for (auto& pair : to_read) {
    reader::HeldShard& held_shard = pair.first;
    const CollectionView* collection = pair.second;
    if (auto checked = checks.session(); !checked) co_return std::unexpected(checked.error());
    auto read = co_await read_shard_off_thread(held_shard.path);
    const std::string path = held_shard.path.string();
    if (!read) {
      co_return std::unexpected(
          CoreRefusal::with_cause("retrieval_shard_unreadable", path + ": " + read.error()));
    }
    auto& shard = *read;
    if (!shard) {
      co_return std::unexpected(CoreRefusal::with_cause(
          "retrieval_shard_unreadable",
          path + " (" + std::string(shard.error().kind()) + "): " + shard.error().message()));
    }
    if (shard->header.dimensions != collection->dimensions) {
      co_return std::unexpected(CoreRefusal::with_cause(
          "retrieval_shard_unreadable",
          path + ": the shard is " + std::to_string(shard->header.dimensions) +
              " wide, the collection " + std::to_string(collection->dimensions)));
    }
    kept.push_back(KeptShard{std::move(held_shard), std::move(*shard)});
  }
  retrieval.shards_read = kept.size();
  retrieval.read_millis = millis_since(read_start);

  const CollectionView& first = *selected->front();
  const auto embed_start = Clock::now();
  std::expected<ServedEmbedding, EmbedRefusal> embedded = std::unexpected(no_embedder());
  if (ask.session) {
    if (auto checked = checks.session(); !checked) co_return std::unexpected(checked.error());
    embedded =
        co_await ask.session->embed(context, "retrieval." + ask.session->operation_id().to_string(),
                                    first.embedder_digest, ask.question, ask.custody);
    if (embedded) {
      if (auto checked = checks.session(); !checked) co_return std::unexpected(checked.error());
      if (auto output = ask.session->check_output(); !output) {
        co_return std::unexpected(output.error());
      }
    }
  } else if (context.embed) {
    std::vector<std::string> inputs(1, ask.question);
    embedded =
        co_await context.embed(context, first.embedder_digest, std::move(inputs), ask.custody);
  }
  if (!embedded) {
    co_return std::unexpected(CoreRefusal::with_cause(
        "retrieval_embed_refused", embedded.error().code + ": " + embedded.error().message));
  }
  if (auto checked = checks.session(); !checked) co_return std::unexpected(checked.error());
  if (auto allowed = checks.knowledge(*selected); !allowed)
    co_return std::unexpected(allowed.error());
  retrieval.embed_millis = millis_since(embed_start);
  if (embedded->vectors.empty()) {
    co_return std::unexpected(CoreRefusal::with_cause("retrieval_embed_refused",
                                                      "the served embedding answered no vector"));
  }
  if (embedded->dimensions != first.dimensions) {
    co_return std::unexpected(CoreRefusal::with_cause(
        "retrieval_embed_refused", "the served vector is " + std::to_string(embedded->dimensions) +
                                       " wide, the collection " +
                                       std::to_string(first.dimensions)));
  }

  const auto search_start = Clock::now();
  auto search = search_kept_shards(embedded->vectors.front(), kept);
  retrieval.search_millis = millis_since(search_start);
  if (!search) co_return std::unexpected(std::move(search.error()));
  if (auto allowed = checks.knowledge(*selected); !allowed)
    co_return std::unexpected(allowed.error());
  retrieval.passages = std::move(search->passages);
  retrieval.citations = std::move(search->citations);
  retrieval.vectors_compared = search->compared;

  consume_event(
      context, "retrieval-done",
      bj::object{{"caller", caller},
                 {"collections", selected->size()},
                 {"shards", retrieval.shards_read},
                 {"chunks", retrieval.vectors_compared},
                 {"passages", retrieval.passages.size()},
                 {"topScoreMilli", retrieval.citations.empty()
                                       ? bj::value()
                                       : bj::value(retrieval.citations.front().score_milli)},
                 {"readMilliseconds", retrieval.read_millis},
                 {"embedMilliseconds", retrieval.embed_millis},
                 {"searchMilliseconds", retrieval.search_millis},
                 {"embedJobId", embedded->job_id.to_string()},
                 {"vectorsInReceipt", false}});
  if (auto allowed = checks.knowledge(*selected); !allowed)
    co_return std::unexpected(allowed.error());
  if (auto checked = checks.session(); !checked) co_return std::unexpected(checked.error());
  co_return retrieval;
}

Core<Retrieval> retrieve_with_app_operation(ConsumeContext context, RetrievalAsk ask) {
  const std::size_t requested = ask.collections.size();
  const std::string caller(ask.caller.word());
  auto retrieval = co_await retrieve_inner(context, std::move(ask));
  if (!retrieval) {
    consume_event(
        context, "retrieval-refused",
        bj::object{
            {"code", retrieval.error().code()}, {"caller", caller}, {"collections", requested}});
  }
  co_return retrieval;
}

}  // namespace kelvo_agent::consume
