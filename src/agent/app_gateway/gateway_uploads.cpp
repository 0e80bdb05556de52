// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_uploads.hpp"

#include <span>

#include "agent/app_gateway/gateway_auth.hpp"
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
  if (kind == Upload::Module) {
    auto digest = co_await consume::upload_module_text(*access, std::move(text),
                                                       consume::kGatewayModuleConflicts);
    if (!digest) co_return answer_of(refusal_http(digest.error()));
    co_return JsonAnswer{200, bj::value(ok_body(bj::object{{"digest", std::move(*digest)}}))};
  }
  auto uploaded = co_await consume::upload_artifact_text(*access, std::move(text));
  if (!uploaded) co_return answer_of(refusal_http(uploaded.error()));
  co_return JsonAnswer{200, bj::value(ok_body(bj::object{{"digest", std::move(uploaded->digest)},
                                                         {"sizeBytes", uploaded->size_bytes}}))};
}

}  // namespace kelvo_agent::app_gateway
