#pragma once

// The job states a pool run reports, and what each means to whoever waits on the run. One table
// answers every door wait and lookup and the app-operation reconciler alike, so that a state the
// reconciler settles an operation on never leaves a door answering "still going".

#include <optional>
#include <string_view>

namespace kelvo_agent::consume {

// Where a run stands: going on, or over with this end.
enum class RunEnd { Going, Accepted, Cancelled, Failed };

// Who waits on the run: an app operation's run, or a direct run no operation holds (the engine
// door's), which waits on to its deadline past a timed-out or quarantined attempt, since the pool
// may still place it again.
enum class RunWaiter { App, Direct };
enum class RunWork { Chat, Embedding };

// The end a state word names; none for a word the table does not know, which counts as going.
std::optional<RunEnd> run_end(std::string_view job_state);

// Whether a run in this state is over without any output to wait for, for this waiter.
bool ended_without_output(std::string_view job_state, RunWaiter waiter, RunWork work);

}  // namespace kelvo_agent::consume
