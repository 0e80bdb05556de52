#pragma once

// The daemon's side of the work path: the services the work path calls back, and its view of
// the runtime. Private to the daemon's sources.

#include "agent/work/work.hpp"

namespace kelvo_agent::daemon {

struct DaemonRuntime;

class RuntimeWorkServices final : public work::DaemonServices {
 public:
  explicit RuntimeWorkServices(DaemonRuntime& runtime);

  void event(std::string_view name, const boost::json::object& fields) override;
  void outcome_lines(std::string_view text) override;
  work::Task<bool> heartbeat_during_execution(const kelvo_support::Timestamp& now) override;
  void note_drain(bool restarting) override;
  work::Task<bool> drain_bounded(std::string_view step_name, work::Task<void> step) override;
  work::Task<bool> until_stopped(work::Task<void> step) override;

 private:
  DaemonRuntime& runtime_;
};

// The work path's view of the runtime, made at its first use and kept for the run: the execution
// record it holds is what the heartbeat's offer subtracts while an assignment runs.
work::WorkContext& work_context(DaemonRuntime& runtime);

}  // namespace kelvo_agent::daemon
