// The one table of a run's job states: what ends an app's wait, a direct wait, and what the
// reconciler settles an operation on.

#include "agent/consume/run_states.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_agent::consume {
namespace {

TEST(RunStates, EachStateEndsTheWaitsItsRowSays) {
  struct Row {
    const char* state;
    std::optional<RunEnd> end;
    bool app;
    bool direct_chat;
    bool direct_embedding;
  };
  const Row rows[] = {
      {"queued", RunEnd::Going, false, false, false},
      {"running", RunEnd::Going, false, false, false},
      {"verifying", RunEnd::Going, false, false, false},
      {"accepted", RunEnd::Accepted, false, false, false},
      {"cancelled", RunEnd::Cancelled, true, true, true},
      {"failed_exhausted", RunEnd::Failed, true, true, true},
      {"timed_out", RunEnd::Failed, true, false, false},
      {"quarantined", RunEnd::Failed, true, false, false},
      {"expired", RunEnd::Failed, true, false, true},
      // A word the table does not know goes on, for every waiter; so does a case variant.
      {"paused", std::nullopt, false, false, false},
      {"Cancelled", std::nullopt, false, false, false},
      {"", std::nullopt, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(run_end(row.state), row.end);
    for (const auto work : {RunWork::Chat, RunWork::Embedding}) {
      EXPECT_EQ(ended_without_output(row.state, RunWaiter::App, work), row.app);
    }
    EXPECT_EQ(ended_without_output(row.state, RunWaiter::Direct, RunWork::Chat), row.direct_chat);
    EXPECT_EQ(ended_without_output(row.state, RunWaiter::Direct, RunWork::Embedding),
              row.direct_embedding);
  }
}

}  // namespace
}  // namespace kelvo_agent::consume
