#pragma once

// The body of a hub request, shared by the call and its transfer.

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelvo_agent_core::client::http {

// A request body that the call and its transfer share instead of copying: an upload's body is
// tens of megabytes.
class RequestBody {
 public:
  // Implicit, so that a call is given its body as the text it sends.
  RequestBody() = default;
  RequestBody(std::nullopt_t) {}
  RequestBody(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  RequestBody(std::optional<std::string> text) {
    if (text) text_ = std::make_shared<const std::string>(std::move(*text));
  }
  explicit RequestBody(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  explicit operator bool() const { return text_ != nullptr; }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace kelvo_agent_core::client::http
