#include "agent_core/telegram/telegram.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"

namespace kelvo_agent_core::telegram {
namespace {

namespace bj = boost::json;
namespace crypto = kelvo_support::crypto;

constexpr std::uint32_t kFairDrawBound = 4'294'000'000U;
constexpr std::uint64_t kDefaultRetryAfter = 30;

std::unexpected<TelegramError> fail(TelegramErrorKind kind) {
  return std::unexpected(TelegramError{kind, 0, 0, {}});
}

std::unexpected<TelegramError> unreachable(std::string_view detail) {
  return std::unexpected(
      TelegramError{TelegramErrorKind::Unreachable, 0, 0, bounded_description(detail)});
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits, ":" and base64url: anything else could leave the path it is put into.
bool token_text_safe(std::string_view token) {
  return !token.empty() && std::ranges::all_of(token, [](char c) {
    return c == ':' || kelvo_support::base64::is_url_char(c);
  });
}

std::optional<std::int64_t> integer_of(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

struct Transfer {
  std::string body;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      kelvo_support::text::ascii_lower(line.substr(0, colon)) == "content-length") {
    const auto declared =
        kelvo_support::text::parse_unsigned(kelvo_support::text::trim(line.substr(colon + 1)));
    if (declared && *declared > kMaxAnswerBytes) {
      transfer->too_large = true;
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto bytes = size * count;
  if (transfer->body.size() + bytes > kMaxAnswerBytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::expected<bj::value, TelegramError> read_envelope(std::string_view body, long status) {
  boost::system::error_code error;
  const auto parsed = bj::parse(body, error);
  if (error || !parsed.is_object()) return fail(TelegramErrorKind::AnswerMalformed);
  const auto& envelope = parsed.get_object();
  const auto* ok = envelope.if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return fail(TelegramErrorKind::AnswerMalformed);
  const auto* description = envelope.if_contains("description");
  if (description != nullptr && !description->is_null() && !description->is_string()) {
    return fail(TelegramErrorKind::AnswerMalformed);
  }
  std::optional<std::int64_t> error_code;
  if (const auto* code = envelope.if_contains("error_code"); code != nullptr && !code->is_null()) {
    error_code = integer_of(code);
    if (!error_code || *error_code < 0 || *error_code > 65535) {
      return fail(TelegramErrorKind::AnswerMalformed);
    }
  }
  std::optional<std::int64_t> retry_after;
  if (const auto* parameters = envelope.if_contains("parameters");
      parameters != nullptr && !parameters->is_null()) {
    if (!parameters->is_object()) return fail(TelegramErrorKind::AnswerMalformed);
    if (const auto* retry = parameters->get_object().if_contains("retry_after");
        retry != nullptr && !retry->is_null()) {
      retry_after = integer_of(retry);
      if (!retry_after) return fail(TelegramErrorKind::AnswerMalformed);
    }
  }
  if (ok->get_bool()) {
    const auto* result = envelope.if_contains("result");
    return result != nullptr ? *result : bj::value(nullptr);
  }
  const std::string description_text =
      description != nullptr && description->is_string() ? std::string(description->get_string())
                                                          : std::string();
  const auto code = error_code ? *error_code : static_cast<std::int64_t>(status);
  switch (code) {
    case 401:
      return fail(TelegramErrorKind::TokenInvalid);
    case 403:
      return fail(TelegramErrorKind::Forbidden);
    case 409:
      return fail(TelegramErrorKind::Conflict);
    case 429:
      return std::unexpected(TelegramError{
          TelegramErrorKind::RateLimited,
          retry_after ? static_cast<std::uint64_t>(std::max<std::int64_t>(*retry_after, 0))
                      : kDefaultRetryAfter,
          0,
          {}});
    default:
      break;
  }
  if (code == 400 && kelvo_support::text::ascii_lower(description_text).find("chat not found") !=
                         std::string::npos) {
    return fail(TelegramErrorKind::ChatNotFound);
  }
  return std::unexpected(TelegramError{TelegramErrorKind::ApiError, 0,
                                       static_cast<std::uint32_t>(code),
                                       bounded_description(description_text)});
}

}  // namespace

std::string TelegramError::message() const {
  switch (kind) {
    case TelegramErrorKind::TokenInvalid:
      return "telegram_token_invalid";
    case TelegramErrorKind::Conflict:
      return "telegram_conflict";
    case TelegramErrorKind::RateLimited:
      return "telegram_rate_limited (retry after " + std::to_string(retry_after_seconds) + " s)";
    case TelegramErrorKind::Forbidden:
      return "telegram_forbidden";
    case TelegramErrorKind::ChatNotFound:
      return "telegram_chat_not_found";
    case TelegramErrorKind::ApiError:
      return "telegram_api_error " + std::to_string(code) + ": " + detail;
    case TelegramErrorKind::Unreachable:
      return "telegram_unreachable: " + detail;
    case TelegramErrorKind::AnswerMalformed:
      return "telegram_answer_malformed";
    case TelegramErrorKind::RandomnessUnavailable:
      return "telegram_randomness_unavailable";
  }
  return "telegram_answer_malformed";
}

std::string pairing_hash(std::string_view text) {
  return kelvo_support::hex::encode(crypto::sha256(crypto::bytes_of(text)));
}

std::string digest_prefix(std::string_view text) { return pairing_hash(text).substr(0, 12); }

std::string chat_digest(std::int64_t chat_id) { return digest_prefix(std::to_string(chat_id)); }

std::optional<std::string> pairing_code_of(std::uint32_t drawn) {
  if (drawn >= kFairDrawBound) return std::nullopt;
  auto digits = std::to_string(drawn % 1'000'000U);
  return std::string(6 - digits.size(), '0') + digits;
}

std::expected<std::string, TelegramError> mint_pairing_code() {
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    if (!crypto::fill_random(bytes)) return fail(TelegramErrorKind::RandomnessUnavailable);
    const std::uint32_t drawn = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (auto code = pairing_code_of(drawn)) return std::move(*code);
  }
}

std::expected<std::string, TelegramError> mint_pairing_secret() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::fill_random(bytes)) return fail(TelegramErrorKind::RandomnessUnavailable);
  return kelvo_support::base64::encode_url(bytes);
}

BotToken::BotToken(std::string_view token)
    : bytes_(std::vector<std::uint8_t>(token.begin(), token.end())) {}

std::string BotToken::digest() const {
  return kelvo_support::hex::encode(crypto::sha256(bytes_.span())).substr(0, 12);
}

std::string BotToken::reveal_for_storage() const {
  const auto bytes = bytes_.span();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return kelvo_support::text::valid_utf8(text) ? std::string(text) : std::string();
}

std::string scrub_token_mentions(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.substr(at).starts_with("bot")) {
      std::size_t end = at + 3;
      while (end < text.size() && ascii_digit(text[end])) ++end;
      if (end > at + 3 && end < text.size() && text[end] == ':') {
        std::size_t secret_end = end + 1;
        while (secret_end < text.size() && kelvo_support::base64::is_url_char(text[secret_end])) {
          ++secret_end;
        }
        if (secret_end - end - 1 >= 20) {
          out += "bot<redacted>";
          at = secret_end;
          continue;
        }
      }
    }
    std::size_t next = at;
    if (!kelvo_support::text::decode_next(text, next) || next == at) next = at + 1;
    out.append(text.substr(at, next - at));
    at = next;
  }
  return out;
}

std::string bounded_description(std::string_view text) {
  return kelvo_support::text::first_chars(scrub_token_mentions(text), kMaxDescriptionChars);
}

MediaKind media_of(const bj::object& message) {
  constexpr std::array<std::pair<std::string_view, MediaKind>, 15> kKinds = {{
      {"photo", MediaKind::Photo},
      {"document", MediaKind::Document},
      {"voice", MediaKind::Voice},
      {"audio", MediaKind::Audio},
      {"video", MediaKind::Video},
      {"video_note", MediaKind::VideoNote},
      {"animation", MediaKind::Animation},
      {"sticker", MediaKind::Sticker},
      {"contact", MediaKind::OtherMedia},
      {"location", MediaKind::OtherMedia},
      {"venue", MediaKind::OtherMedia},
      {"poll", MediaKind::OtherMedia},
      {"dice", MediaKind::OtherMedia},
      {"game", MediaKind::OtherMedia},
      {"invoice", MediaKind::OtherMedia},
  }};
  for (const auto& [key, kind] : kKinds) {
    const auto* value = message.if_contains(key);
    if (value != nullptr && !value->is_null()) return kind;
  }
  return MediaKind::None;
}

std::vector<Update> parse_updates(const bj::value& result) {
  std::vector<Update> updates;
  if (!result.is_array()) return updates;
  for (const auto& item : result.get_array()) {
    if (!item.is_object()) continue;
    const auto& object = item.get_object();
    const auto update_id = integer_of(object.if_contains("update_id"));
    if (!update_id) continue;
    Update update{*update_id, std::nullopt};
    const auto* message = object.if_contains("message");
    if (message != nullptr && message->is_object()) {
      const auto& fields = message->get_object();
      const auto* chat = fields.if_contains("chat");
      const auto chat_id =
          chat != nullptr && chat->is_object() ? integer_of(chat->get_object().if_contains("id"))
                                               : std::nullopt;
      const auto message_id = integer_of(fields.if_contains("message_id"));
      if (chat_id && message_id) {
        UpdateMessage read{*chat_id, ChatType::Other, *message_id, std::nullopt, false,
                           media_of(fields)};
        if (const auto* type = chat->get_object().if_contains("type");
            type != nullptr && type->is_string()) {
          const std::string_view word = type->get_string();
          if (word == "private") read.chat_type = ChatType::Private;
          if (word == "group") read.chat_type = ChatType::Group;
          if (word == "supergroup") read.chat_type = ChatType::Supergroup;
          if (word == "channel") read.chat_type = ChatType::Channel;
        }
        for (const auto* key : {"text", "caption"}) {
          const auto* text = fields.if_contains(key);
          if (text != nullptr && text->is_string()) {
            read.text = std::string(text->get_string());
            break;
          }
        }
        if (const auto* from = fields.if_contains("from"); from != nullptr && from->is_object()) {
          const auto* is_bot = from->get_object().if_contains("is_bot");
          read.from_bot = is_bot != nullptr && is_bot->is_bool() && is_bot->get_bool();
        }
        update.message = std::move(read);
      }
    }
    updates.push_back(std::move(update));
  }
  return updates;
}

TelegramClient::TelegramClient(TelegramClientOptions options, BotToken token)
    : options_(std::move(options)), token_(std::move(token)) {}

std::expected<std::string, TelegramError> TelegramClient::method_url(std::string_view origin,
                                                                     const BotToken& token,
                                                                     std::string_view method) {
  const auto token_text = token.reveal_for_storage();
  if (!token_text_safe(token_text)) return fail(TelegramErrorKind::TokenInvalid);
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return fail(TelegramErrorKind::AnswerMalformed);
  boost::urls::url url(*parsed);
  url.set_path("/bot" + token_text + "/" + std::string(method));
  if (url.scheme() != parsed->scheme() || url.host() != parsed->host()) {
    return fail(TelegramErrorKind::AnswerMalformed);
  }
  return std::string(url.buffer());
}

std::expected<bj::value, TelegramError> TelegramClient::call(std::string_view method,
                                                             const bj::value& body) const {
  const auto url = method_url(options_.origin, token_, method);
  if (!url) return std::unexpected(url.error());
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return unreachable("the HTTP client could not be set up");
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  const auto payload = bj::serialize(body);
  Transfer transfer;
  CURL* easy = handle.get();
  curl_easy_setopt(easy, CURLOPT_URL, url->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.exchange_limit.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  std::string ca_file;
  if (options_.ca_file) {
    ca_file = options_.ca_file->string();
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  }
  const auto result = curl_easy_perform(easy);
  if (transfer.too_large) return unreachable("answer too large");
  // libcurl's own sentence, never its error buffer, which may quote the URL and so the token.
  if (result != CURLE_OK) return unreachable(curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return read_envelope(transfer.body, status);
}

}  // namespace kelvo_agent_core::telegram
