#pragma once

// "consume-results": a job group's verified outputs, one file per shard, in a directory that
// only the user may write.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "agent/control/consume_body.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::control {
class HubAccess;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {

// The directory and its files are made on `blocking` (on the calling thread when it is empty).
boost::asio::awaitable<boost::json::object> results(const control::HubAccess& hub,
                                                    const std::optional<ConsumeBody>& body,
                                                    boost::asio::any_io_executor blocking);

// The output directory, opened: a missing one (and its missing parents) is made with 0700; an
// existing one must be a real directory of this user that neither group nor others may write,
// and keeps its mode. Refuses with "consume_results_out_dir_unwritable" saying why.
std::expected<kelvo_support::UniqueFd, boost::json::object> open_out_dir(
    const std::filesystem::path& dir);

// "shard-" and the index with at least four digits, then ".out".
std::string shard_file_name(std::uint32_t shard_index);

// Creates or truncates the file beneath `dir` with mode 0600, never through a link.
std::expected<void, boost::json::object> write_shard(int dir, const std::string& name,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace kelvo_agent::consume
