#pragma once

// A chat or embedding request decoded from the text the journal keeps. The decoded copy holds
// the app's content, so it is wiped when it goes.

#include <expected>
#include <string_view>
#include <utility>

#include "agent/app_operations/app_operations.hpp"
#include "agent/consume/consume_prepared.hpp"

namespace kelvo_agent::app_operations {

void wipe_prepared_content(consume::PreparedChat& chat);
void wipe_prepared_content(consume::PreparedEmbed& embed);

template <class T>
class WipedPrepared {
 public:
  explicit WipedPrepared(T value) : value_(std::move(value)) {}
  WipedPrepared(WipedPrepared&& other) noexcept : value_(std::move(other.value_)) {}
  WipedPrepared(const WipedPrepared&) = delete;
  WipedPrepared& operator=(const WipedPrepared&) = delete;
  WipedPrepared& operator=(WipedPrepared&&) = delete;
  ~WipedPrepared() { wipe_prepared_content(value_); }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
};

// "app_operation_invalid" when the text does not read.
std::expected<WipedPrepared<consume::PreparedChat>, JournalError> read_prepared_chat(
    std::string_view json);
std::expected<WipedPrepared<consume::PreparedEmbed>, JournalError> read_prepared_embed(
    std::string_view json);

}  // namespace kelvo_agent::app_operations
