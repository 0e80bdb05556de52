// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_results.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/hub_access.hpp"
#include "support/blocking_pool.hpp"
#include "support/file_access.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using control::error_response;
using control::error_response_with_cause;

std::unexpected<bj::object> unwritable(std::string cause) {
  return std::unexpected(
      error_response_with_cause("consume_results_out_dir_unwritable", std::move(cause)));
}

std::unexpected<bj::object> unwritable_errno(int error) {
  return unwritable(kelvo_support::os_error_text(error));
}

std::unexpected<bj::object> unwritable(const file_access::FileFailure& failure) {
  return unwritable_errno(failure.sys_errno != 0 ? failure.sys_errno : EIO);
}

}  // namespace

std::expected<kelvo_support::UniqueFd, bj::object> open_out_dir(const fs::path& dir) {
  if (const auto named = file_access::status(dir); !named) {
    if (named.error().kind != file_access::FileError::NotFound) return unwritable(named.error());
    // Each missing directory on the way is made with 0700; existing ones are left as they are.
    const auto made =
        file_access::make_directory(dir, {.mode = 0700, .parent_mode = 0700, .set_mode = false});
    if (!made && made.error().kind != file_access::FileError::DirectoryNotReal) {
      return unwritable(made.error());
    }
  }
  auto fd = file_access::open_directory(dir);
  if (!fd) {
    if (fd.error().sys_errno == ELOOP) return unwritable(dir.string() + " is a symbolic link");
    if (fd.error().sys_errno == ENOTDIR) return unwritable(dir.string() + " is not a directory");
    return unwritable(fd.error());
  }
  // Judged on what was opened, so a swap after the check changes nothing.
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return unwritable_errno(errno);
  if (opened.st_uid != ::geteuid()) {
    return unwritable(dir.string() + " is not owned by this user");
  }
  if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unwritable(dir.string() + " is writable by group or others");
  }
  return std::move(*fd);
}

std::string shard_file_name(std::uint32_t shard_index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04u", shard_index);
  return "shard-" + std::string(digits) + ".out";
}

// Through a temporary name of this request's own and a rename: two requests for one group write
// the same shard at once without either truncating the file under the other.
std::expected<void, bj::object> write_shard(int dir, const std::string& name,
                                            std::span<const std::uint8_t> bytes) {
  // The rename would replace a link planted at the name without following it; it is refused
  // instead, as an open that does not follow links refuses it.
  if (const auto named = file_access::status_at(dir, name);
      named && named->kind == file_access::Kind::SymbolicLink) {
    return unwritable_errno(ELOOP);
  }
  auto written = kelvo_support::private_file::write_atomic_in(dir, name, bytes);
  if (!written) {
    return unwritable_errno(written.error().sys_errno != 0 ? written.error().sys_errno : EIO);
  }
  return {};
}

boost::asio::awaitable<bj::object> results(const control::HubAccess& hub,
                                           const std::optional<ConsumeBody>& body,
                                           boost::asio::any_io_executor blocking) {
  using kelvo_support::blocking_pool::run_or_here;
  if (!body) co_return error_response("consume_requires_a_body");
  if (!body->group_id) co_return error_response("consume_requires_group_id");
  if (!body->out_dir) co_return error_response("consume_results_requires_out_dir");
  auto out_dir = absolute_path(*body->out_dir);
  if (!out_dir) co_return std::move(out_dir.error());
  const kelvo_support::Uuid group_id = *body->group_id;
  auto group = co_await group_status_core(hub, group_id);
  if (!group) co_return std::move(group.error()).into_socket_response();
  auto opening = run_or_here(blocking, [&] { return open_out_dir(*out_dir); });
  auto dir = co_await std::move(opening);
  if (!dir) co_return std::move(dir.error());

  bj::array written;
  bj::array missing;
  for (const auto& shard : group->shards) {
    const kelvo_support::Uuid job_id = shard.job_id;
    std::string label = "shard " + std::to_string(shard.shard_index);
    auto output = co_await fetch_verified_output(hub, std::move(label), job_id);
    if (!output) co_return std::move(output.error()).into_socket_response();
    if (!*output) {
      missing.push_back(bj::object{{"shardIndex", shard.shard_index},
                                   {"jobId", job_id.to_string()},
                                   {"state", shard.state}});
      continue;
    }
    const std::string name = shard_file_name(shard.shard_index);
    auto storing =
        run_or_here(blocking, [&] { return write_shard(dir->get(), name, (*output)->bytes); });
    if (auto stored = co_await std::move(storing); !stored) co_return std::move(stored.error());
    written.push_back(bj::object{{"shardIndex", shard.shard_index},
                                 {"jobId", job_id.to_string()},
                                 {"path", (*out_dir / name).string()},
                                 {"digest", (*output)->digest},
                                 {"sizeBytes", (*output)->size}});
  }
  bj::object fields{{"groupId", group->group_id.to_string()},
                    {"phase", group->phase},
                    {"written", std::move(written)},
                    {"missing", std::move(missing)}};
  co_return control::ok_response(fields);
}

}  // namespace kelvo_agent::consume
