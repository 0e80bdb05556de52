#include "agent/base/drain_cause.hpp"

namespace kelvo_agent {

std::string_view drain_cause_text(DrainCause cause) {
  switch (cause) {
    case DrainCause::Stopping:
      return "stopping";
    case DrainCause::Restarting:
      return "restarting";
  }
  return "stopping";
}

void DrainCauseWatch::send(std::optional<DrainCause> cause) {
  {
    std::lock_guard lock(mutex_);
    cause_ = cause;
  }
  changed_.notify_all();
}

std::optional<DrainCause> DrainCauseWatch::current() const {
  std::lock_guard lock(mutex_);
  return cause_;
}

std::string unresumable_drain_message(std::string_view cause_word) {
  return "the daemon is " + std::string(cause_word) +
         "; this door cannot resume the run \u2014 ask again once the daemon is back";
}

}  // namespace kelvo_agent
