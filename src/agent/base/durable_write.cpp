#include "agent/base/durable_write.hpp"

#include <boost/json/object.hpp>

#include "support/os_error.hpp"

namespace kelvo_agent {

void report_durability(const Emit& emit, const std::filesystem::path& path,
                       const kelvo_support::private_file::Written& written) {
  if (!emit || !written.durability_in_doubt()) return;
  emit(kDurabilityInDoubtEvent,
       boost::json::object{{"path", path.string()},
                           {"error", kelvo_support::os_error_text(written.directory_sync_errno)}});
}

}  // namespace kelvo_agent
