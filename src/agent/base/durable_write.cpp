#include "agent/base/durable_write.hpp"

#include <boost/json/object.hpp>
#include <utility>

#include "support/os_error.hpp"

namespace kelvo_agent {

void report_durability(const Emit& emit, const std::filesystem::path& path,
                       const kelvo_support::private_file::Written& written) {
  if (!emit || !written.durability_in_doubt()) return;
  emit(kDurabilityInDoubtEvent,
       boost::json::object{{"path", path.string()},
                           {"error", kelvo_support::os_error_text(written.directory_sync_errno)}});
}

std::function<void(const std::filesystem::path& path, int sys_errno)> directory_doubt_reporter(
    Emit emit) {
  return [emit = std::move(emit)](const std::filesystem::path& path, int sys_errno) {
    report_durability(emit, path, {.identity = {}, .directory_sync_errno = sys_errno});
  };
}

}  // namespace kelvo_agent
