#include "agent/doors/drain_signals.hpp"

#include <utility>

namespace kelvo_agent::daemon {

DrainSignals DrainSignals::with_client(std::shared_ptr<const ClientPresence> presence) const {
  DrainSignals signals = *this;
  signals.client = std::move(presence);
  return signals;
}

DrainSignals DrainSignals::from(std::shared_ptr<const DrainCauseWatch> watch) {
  return DrainSignals{std::move(watch), std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<std::atomic<std::uint64_t>>(0)};
}

DrainSignals DrainSignals::never() { return from(std::make_shared<const DrainCauseWatch>()); }

std::optional<DrainCause> DrainSignals::cause() const {
  return watch ? watch->current() : std::nullopt;
}

}  // namespace kelvo_agent::daemon
