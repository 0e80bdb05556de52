#pragma once

// What the Telegram bridge needs to talk about Telegram without keeping its identifiers or
// secrets in the clear, and a small Bot API client. The system carries no Bot API origin: the
// client's caller gives it one.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/secret.hpp"

namespace kelvo_agent_core::telegram {

inline constexpr std::size_t kMaxAnswerBytes = 1048576;
inline constexpr std::size_t kMaxDescriptionChars = 200;

enum class TelegramErrorKind : std::uint8_t {
  TokenInvalid,
  Conflict,
  RateLimited,
  Forbidden,
  ChatNotFound,
  ApiError,
  Unreachable,
  AnswerMalformed,
  RandomnessUnavailable,
};

struct TelegramError {
  TelegramErrorKind kind = TelegramErrorKind::AnswerMalformed;
  std::uint64_t retry_after_seconds = 0;  // RateLimited
  std::uint32_t code = 0;                 // ApiError
  std::string detail;                     // ApiError's description, Unreachable's detail

  // Begins with the variant's snake_case code.
  std::string message() const;
  friend bool operator==(const TelegramError&, const TelegramError&) = default;
};

std::string digest_prefix(std::string_view text);
std::string chat_digest(std::int64_t chat_id);
std::string pairing_hash(std::string_view text);

std::expected<std::string, TelegramError> mint_pairing_code();
// The code of one 32-bit draw, or none when the draw must be made again.
std::optional<std::string> pairing_code_of(std::uint32_t drawn);
std::expected<std::string, TelegramError> mint_pairing_secret();

// The bot's token; never printed.
class BotToken {
 public:
  explicit BotToken(std::string_view token);

  std::string digest() const;
  // The empty text when the token is not UTF-8.
  std::string reveal_for_storage() const;

 private:
  kelvo_support::SecretBytes bytes_;
};

// "bot<redacted>" in place of every "bot<digits>:<20 or more base64url characters>".
std::string scrub_token_mentions(std::string_view text);
// Scrubbed, then cut to its first 200 characters.
std::string bounded_description(std::string_view text);

enum class ChatType : std::uint8_t { Private, Group, Supergroup, Channel, Other };
enum class MediaKind : std::uint8_t {
  None,
  Photo,
  Document,
  Voice,
  Audio,
  Video,
  VideoNote,
  Animation,
  Sticker,
  OtherMedia,
};

struct UpdateMessage {
  std::int64_t chat_id = 0;
  ChatType chat_type = ChatType::Other;
  std::int64_t message_id = 0;
  std::optional<std::string> text;
  bool from_bot = false;
  MediaKind media = MediaKind::None;
};

struct Update {
  std::int64_t update_id = 0;
  std::optional<UpdateMessage> message;
};

std::vector<Update> parse_updates(const boost::json::value& result);
MediaKind media_of(const boost::json::object& message);

struct TelegramClientOptions {
  std::string origin;
  // Trusted roots in PEM for a substitute service; none means the system's roots.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds exchange_limit{30'000};
};

class TelegramClient {
 public:
  TelegramClient(TelegramClientOptions options, BotToken token);

  // The origin with its path replaced by /bot<token>/<method>; AnswerMalformed for a token that
  // would change the URL beyond its path.
  static std::expected<std::string, TelegramError> method_url(std::string_view origin,
                                                              const BotToken& token,
                                                              std::string_view method);

  // One POST of a JSON body; the answer's "result", or the mapped error. Blocks the caller.
  std::expected<boost::json::value, TelegramError> call(std::string_view method,
                                                        const boost::json::value& body) const;

 private:
  TelegramClientOptions options_;
  BotToken token_;
};

}  // namespace kelvo_agent_core::telegram
