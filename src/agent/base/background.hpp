#pragma once

// Tasks that run beside the daemon's loop with nobody waiting for them: the reconciler, the
// refresher, the servers of the doors and each of their connections. Each one has a name, and an
// exception it ends with is told as the event "background-task-failed" ("task", "error") rather
// than lost with it.

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/daemon_emit.hpp"
#include "agent/base/daemon_wait.hpp"

namespace kelvo_agent {

inline constexpr std::string_view kBackgroundTaskFailed = "background-task-failed";

// Runs when the task has ended, with the text of the exception it ended with, if any.
using TaskEnded = std::function<void(const std::optional<std::string>& failure)>;

// Starts `task` on `executor` without waiting for it. A failure is told to the reports of the
// executor's context (`report_background_failures`), or on standard error while it has none;
// `ended` runs after that.
void spawn_background(const boost::asio::any_io_executor& executor, std::string name,
                      Task<void> task, TaskEnded ended = {});

// Where the failures of tasks spawned on `executor`'s context are told from now on; an empty
// `emit` takes that back.
void report_background_failures(const boost::asio::any_io_executor& executor, Emit emit);

// The text of an exception: its message, or a fixed sentence for one that carries none.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace kelvo_agent
