#include "agent_core/update/lane_transport.hpp"

#include <curl/curl.h>

#include <memory>

namespace kelvo_agent_core::update {
namespace {

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct Sink {
  std::string body;
  std::size_t max_bytes = 0;
  bool over = false;
  bool keep = true;
  CURL* easy = nullptr;
  long keep_status = 0;  // 0: keep every status
  const std::atomic<bool>* abandon = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->keep_status != 0) {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != sink->keep_status) return 0;  // dropped unread
  }
  if (n > sink->max_bytes - sink->body.size()) {
    sink->over = true;
    return 0;  // stops the transfer: nothing past the bound is held
  }
  sink->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* sink = static_cast<const Sink*>(user);
  return sink->abandon != nullptr && sink->abandon->load() ? 1 : 0;
}

Easy make_easy(std::string_view url, Sink& sink, bool allow_http) {
  Easy easy(curl_ready() ? curl_easy_init() : nullptr);
  if (!easy) return easy;
  CURL* e = easy.get();
  sink.easy = e;
  const std::string target(url);
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, allow_http ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &sink);
  return easy;
}

std::string failure_text(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

}  // namespace

std::expected<std::string, kelvo_tuf::FetchFailure> LaneFetcher::fetch(std::string_view url,
                                                                       std::size_t max_bytes) {
  using kelvo_tuf::FetchFailure;
  using kelvo_tuf::FetchFailureKind;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.abandon = abandon_;
  Easy easy = make_easy(url, sink, allow_plain_http_);
  if (!easy) {
    return std::unexpected(FetchFailure{FetchFailureKind::Transport, std::string(url),
                                        "the HTTP client could not be made"});
  }
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.whole.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, limits_.stall.count() / 1000)));
  std::string detail(CURL_ERROR_SIZE, '\0');
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
  const CURLcode code = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (sink.over) {
    return std::unexpected(FetchFailure{FetchFailureKind::TooLarge, std::string(url), ""});
  }
  if (code != CURLE_OK) {
    return std::unexpected(FetchFailure{FetchFailureKind::Transport, std::string(url),
                                        failure_text(code, detail.c_str())});
  }
  if (status == 404 || status == 403) {
    return std::unexpected(FetchFailure{FetchFailureKind::NotFound, std::string(url),
                                        "HTTP status " + std::to_string(status)});
  }
  if (status != 200) {
    return std::unexpected(FetchFailure{FetchFailureKind::Transport, std::string(url),
                                        "HTTP status " + std::to_string(status)});
  }
  return std::move(sink.body);
}

std::expected<ProbeAnswer, std::string> probe_get(std::string_view url,
                                                  std::chrono::milliseconds limit,
                                                  long keep_body_status, std::size_t max_body,
                                                  const std::atomic<bool>* abandon) {
  Sink sink;
  sink.max_bytes = max_body;
  sink.keep_status = keep_body_status;
  sink.abandon = abandon;
  Easy easy = make_easy(url, sink, true);
  if (!easy) return std::unexpected(std::string("the HTTP client could not be made"));
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  std::string detail(CURL_ERROR_SIZE, '\0');
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
  const CURLcode code = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Once a status arrived, a body dropped unread or failing midway still leaves the answer.
  if (status == 0) return std::unexpected(failure_text(code, detail.c_str()));
  if (code != CURLE_OK) sink.body.clear();
  return ProbeAnswer{status, std::move(sink.body)};
}

}  // namespace kelvo_agent_core::update
