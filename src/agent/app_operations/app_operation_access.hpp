#pragma once

// An app's handle on one of its own operations, for status and output reads. Nothing is cached:
// every check goes back to the journal, so a revocation or a cancel takes effect on the next read.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "agent/app_operations/app_operation_session.hpp"

namespace kelvo_agent::app_operation_access {

using app_operations::OperationKind;
using app_operations::OperationView;
using app_operations::RemoteBinding;
using consume::ConsumeContext;
using consume::CoreRefusal;
using kelvo_support::Uuid;

class AppOperationAccess {
 public:
  // Binds the app to its own operation of `kind` whose hub binding carries `remote_id`; with
  // `expected`, only when that is the (operation id, pool id) found. One pool read, 5 s at most.
  static boost::asio::awaitable<std::expected<AppOperationAccess, CoreRefusal>> bind(
      std::filesystem::path policy_path, ConsumeContext context, Uuid token_id, Uuid remote_id,
      std::optional<std::pair<Uuid, Uuid>> expected, OperationKind kind);
  // The gateway's status and output routes name the operation by its hub id alone.
  static boost::asio::awaitable<std::expected<AppOperationAccess, CoreRefusal>> bind_remote(
      std::filesystem::path policy_path, ConsumeContext context, Uuid token_id, Uuid remote_id,
      OperationKind kind);
  // For a caller that holds the journal's operation.
  static boost::asio::awaitable<std::expected<AppOperationAccess, CoreRefusal>> from_operation(
      std::filesystem::path policy_path, ConsumeContext context, Uuid token_id, Uuid remote_id,
      Uuid operation_id, Uuid pool_id, OperationKind kind);

  std::expected<OperationView, CoreRefusal> check_status() const;
  // Only while "active" without a pending cancel, or "terminal" and completed.
  std::expected<OperationView, CoreRefusal> check_output() const;
  // Makes a sealed answer readable for the owner under the app gate; forgets it on refusal.
  std::expected<OperationView, CoreRefusal> prepare_output() const;
  std::expected<std::string, CoreRefusal> model_digest() const;
  // (dimensions, input count) of an embedding.
  std::expected<std::pair<std::uint32_t, std::uint32_t>, CoreRefusal> embedding_shape() const;
  std::expected<RemoteBinding, CoreRefusal> exact_remote_binding() const;

  const Uuid& operation_id() const { return operation_id_; }
  const Uuid& pool_id() const { return pool_id_; }
  const Uuid& remote_id() const { return remote_id_; }

 private:
  AppOperationAccess(std::filesystem::path policy_path, ConsumeContext context, Uuid token_id,
                     Uuid pool_id, Uuid operation_id, Uuid remote_id, OperationKind kind);

  std::expected<void, CoreRefusal> check_app() const;
  std::expected<OperationView, CoreRefusal> check_output_once() const;

  std::filesystem::path policy_path_;
  ConsumeContext context_;
  Uuid token_id_;
  Uuid pool_id_;
  Uuid operation_id_;
  Uuid remote_id_;
  OperationKind kind_;
};

}  // namespace kelvo_agent::app_operation_access
