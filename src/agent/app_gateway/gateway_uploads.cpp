// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_uploads.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "agent/app_gateway/gateway_auth.hpp"
#include "agent/app_gateway/gateway_files.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/doors/compat_errors.hpp"

namespace kelvo_agent::app_gateway {

namespace bj = boost::json;

Refusal refusal_http(const consume::CoreRefusal& refused) {
  return refusal_http(refusal_view(refused));
}

boost::asio::awaitable<Answer> authed_byte_route(const RequestHead& head, BodySource& body,
                                                 const daemon::AppGatewayContext& context,
                                                 Upload kind) {
  auto checking = authorize(head, context, "jobs");
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
  const auto cap = kind == Upload::Module ? kModuleBodyCap : kArtifactBodyCap;
  if (auto refused = body_refusal(head.content_length, cap)) co_return answer_of(std::move(*refused));
  // The bytes go straight into the hub request's text as they arrive; the body is never held
  // beside it.
  consume::UploadText text(
      kind == Upload::Module ? consume::UploadText::Kind::Module : consume::UploadText::Kind::Artifact,
      *head.content_length);
  const BodySource::Piece append = [&text](std::span<const std::uint8_t> piece) {
    text.append(piece);
  };
  auto reading = body.read_pieces(head.content_length, cap, append);
  auto refused = co_await std::move(reading);
  if (refused) co_return answer_of(std::move(*refused));
  const auto access = control::current_access(context.hub);
  if (!access) co_return answer_of(refusal(503, "consume_unavailable"));
  // An upload starts nothing: a drain ends it where it waits on the hub, and the same bytes are
  // put again once the daemon is back.
  const auto consume_ctx = gateway_consume(context);
  if (kind == Upload::Module) {
    std::optional<std::expected<std::string, consume::CoreRefusal>> digest;
    auto uploading = consume::read_unless_drained(
        consume_ctx,
        kelvo_agent::keep_result(
            consume::upload_module_text(*access, std::move(text), consume::kGatewayModuleConflicts),
            digest));
    if (auto drained = co_await std::move(uploading)) co_return answer_of(refusal_http(*drained));
    if (!*digest) co_return answer_of(refusal_http(digest->error()));
    co_return JsonAnswer{200, bj::value(ok_body(bj::object{{"digest", std::move(**digest)}}))};
  }
  std::optional<std::expected<consume::UploadedInput, consume::CoreRefusal>> uploaded;
  auto uploading = consume::read_unless_drained(
      consume_ctx,
      kelvo_agent::keep_result(consume::upload_artifact_text(*access, std::move(text)), uploaded));
  if (auto drained = co_await std::move(uploading)) co_return answer_of(refusal_http(*drained));
  if (!*uploaded) co_return answer_of(refusal_http(uploaded->error()));
  co_return JsonAnswer{200, bj::value(ok_body(bj::object{{"digest", std::move((*uploaded)->digest)},
                                                         {"sizeBytes", (*uploaded)->size_bytes}}))};
}

}  // namespace kelvo_agent::app_gateway
