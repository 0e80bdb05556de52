#include "agent_core/client/http_exchange.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent_core::client::http {
namespace {

// The worker's longest sleep while transfers run (libcurl shortens it to its own timeouts), and
// while none does: a wake-up ends either at once.
constexpr int kBusyPollMs = 1000;
constexpr int kIdlePollMs = 60000;
// A changed system bundle is read again within the hour.
constexpr long kRootsCacheSeconds = 3600;

// libcurl's global set-up is done once per process, before the first handle.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// libcurl keeps its own copy of each header line; a sensitive one must not outlive the transfer
// in freed memory, so every line is wiped before the list goes.
struct SlistFree {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) OPENSSL_cleanse(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view lowercase_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lowercase_name) return value;
  }
  return std::nullopt;
}

namespace {

struct Transfer {
  std::uint64_t id = 0;
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<curl_slist, SlistFree> header_list;
  Request request;
  Response response;
  std::uint16_t block_status = 0;
  bool headers_complete = false;
  std::optional<Outcome> refused;  // set by a body bound
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::move_only_function<void(Response)> complete;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    for (auto& line : request.sensitive_headers) kelvo_support::wipe_string(line);
  }

  // Runs at the blank line that ends each header block; interim 1xx blocks are skipped.
  bool end_of_block() {
    if (block_status < 200) return true;
    headers_complete = true;
    response.status = block_status;
    if (!request.download || block_status != 200) return true;
    auto declared = response.header("content-length");
    if (!declared) return true;
    auto length = parse_decimal(*declared);
    if (!length) return true;
    if (*length > request.download->max_bytes) {
      refused = Outcome::TooLarge;
    } else if (*length != request.download->expected_bytes) {
      refused = Outcome::SizeMismatch;
    }
    return !refused;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      transfer.response.headers.clear();
      transfer.block_status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        auto code = parse_decimal(line.substr(space + 1, 3));
        if (code && *code < 1000) transfer.block_status = static_cast<std::uint16_t>(*code);
      }
      return bytes;
    }
    if (line.empty()) return transfer.end_of_block() ? bytes : 0;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      transfer.response.headers.emplace_back(
          kelvo_support::text::ascii_lower(line.substr(0, colon)),
          std::string(kelvo_support::text::trim_ows(line.substr(colon + 1))));
    }
    return bytes;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t bytes = size * count;
    if (transfer.request.download && transfer.response.status == 200 &&
        transfer.response.body.size() + bytes > transfer.request.download->max_bytes) {
      transfer.refused = Outcome::TooLarge;
      return 0;
    }
    const bool bounded_download = transfer.request.download && transfer.response.status == 200;
    if (!bounded_download &&
        transfer.response.body.size() + bytes > transfer.request.answer_max_bytes) {
      transfer.refused = Outcome::AnswerTooLarge;
      return 0;
    }
    transfer.response.body.append(data, bytes);
    return bytes;
  }
};

}  // namespace

struct Transport::Worker {
  Settings settings;
  std::vector<X509Ptr> roots;
  CURLM* multi = nullptr;

  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> to_add;
  std::vector<std::uint64_t> to_cancel;
  bool stopping = false;
  std::uint64_t next_id = 1;

  std::map<std::uint64_t, std::unique_ptr<Transfer>> active;  // the worker thread's alone
  std::thread thread;

  ~Worker() {
    if (thread.joinable()) stop();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::uint64_t reserve_id() {
    std::lock_guard lock(mutex);
    return next_id++;
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        to_add.push_back(std::move(transfer));
        transfer.reset();
      }
    }
    // A stopped worker takes nothing more: the call completes at once instead of waiting on a
    // thread that is gone.
    if (transfer) {
      Response response;
      response.outcome = Outcome::Cancelled;
      response.request_sent = false;
      response.error = "the transport has stopped";
      auto complete = std::move(transfer->complete);
      transfer.reset();
      complete(std::move(response));
      return;
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      to_cancel.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  // Joins the thread, unless called on it: the last owner of a client can be released inside a
  // completion, and a thread cannot join itself. The thread keeps its worker alive until it ends.
  // The process's end and a last owner's release can stop one worker at once: only the first
  // takes the thread, so it is never joined twice nor joined while it detaches itself.
  void stop() {
    std::thread owned;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      owned = std::move(thread);
    }
    curl_multi_wakeup(multi);
    if (!owned.joinable()) return;
    if (owned.get_id() == std::this_thread::get_id()) {
      owned.detach();
    } else {
      owned.join();
    }
  }

  void finish_done(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    auto it = active.find(raw->id);
    auto transfer = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    Outcome outcome = Outcome::Complete;
    if (transfer->refused) {
      outcome = *transfer->refused;
    } else if (code != CURLE_OK) {
      outcome = transfer->headers_complete ? Outcome::BodyFailed : Outcome::NoAnswer;
      long sent = 0;
      curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
      transfer->response.request_sent = sent > 0;
      if (transfer->error_buffer[0] == '\0') {
        std::string_view text = curl_easy_strerror(code);
        std::copy_n(text.data(), std::min(text.size(), transfer->error_buffer.size() - 1),
                    transfer->error_buffer.data());
      }
    }
    transfer->response.outcome = outcome;
    if (outcome != Outcome::Complete) transfer->response.error = transfer->error_buffer.data();
    Response response = std::move(transfer->response);
    auto complete = std::move(transfer->complete);
    transfer.reset();
    complete(std::move(response));
  }

  void drop(std::uint64_t id) {
    auto it = active.find(id);
    if (it == active.end()) return;  // already finished: its completion is on its way
    auto transfer = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, transfer->easy.get());
    Response response;
    response.outcome = Outcome::Cancelled;
    response.error = "the call was abandoned";
    auto complete = std::move(transfer->complete);
    transfer.reset();
    complete(std::move(response));
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> adds;
      std::vector<std::uint64_t> cancels;
      bool stop_now = false;
      {
        std::lock_guard lock(mutex);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        stop_now = stopping;
      }
      for (auto& transfer : adds) {
        CURL* easy = transfer->easy.get();
        const auto id = transfer->id;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          Response response;
          response.request_sent = false;
          response.error = "the transfer could not be started";
          auto complete = std::move(transfer->complete);
          transfer.reset();
          complete(std::move(response));
          continue;
        }
        active.emplace(id, std::move(transfer));
      }
      for (auto id : cancels) drop(id);
      if (stop_now) {
        while (!active.empty()) drop(active.begin()->first);
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish_done(message->easy_handle, message->data.result);
      }
      // Every submission, cancel and stop wakes the poll, so an idle worker need not tick.
      curl_multi_poll(multi, nullptr, 0, active.empty() ? kIdlePollMs : kBusyPollMs, nullptr);
    }
  }

  static CURLcode add_roots(CURL*, void* ssl_ctx, void* self) {
    auto& worker = *static_cast<Worker*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& root : worker.roots) X509_STORE_add_cert(store, root.get());
    return CURLE_OK;
  }

  // Builds the easy handle on the caller's thread; nothing else touches it until it is queued.
  bool prepare(Transfer& transfer) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return false;
    transfer.easy.reset(easy);
    const Request& request = transfer.request;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    set(CURLOPT_ERRORBUFFER, transfer.error_buffer.data());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.exchange_limit.count()));
    set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    set(CURLOPT_PROXY, settings.proxy.c_str());
    set(CURLOPT_NOPROXY, settings.no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    // The system bundle parsed once per worker, not once per connection (about a megabyte each):
    // libcurl caches the store on the worker's own multi handle, but only without a CA
    // directory. Every transfer of a worker adds the same roots, so none leak to another's.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, kRootsCacheSeconds);
    if (!roots.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &Worker::add_roots);
      set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    }

    std::vector<std::string> lines = request.headers;
    static constexpr const char* kNoBody = "";
    switch (request.method) {
      case Method::Get:
        set(CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
        set(CURLOPT_POST, 1L);
        break;
      case Method::Patch:
        set(CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
    }
    if (request.method != Method::Get) {
      const char* body = request.body ? request.body->data() : kNoBody;
      auto length = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
      set(CURLOPT_POSTFIELDSIZE_LARGE, length);
      set(CURLOPT_POSTFIELDS, body);
      // A body-less POST must not claim to be a form.
      lines.emplace_back(request.body ? "Content-Type: application/json" : "Content-Type:");
      lines.emplace_back("Expect:");
    }
    curl_slist* list = nullptr;
    const std::vector<std::string>* groups[] = {&lines, &request.sensitive_headers};
    for (const auto* group : groups) {
      for (const auto& line : *group) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
          SlistFree{}(list);
          return false;
        }
        list = grown;
      }
    }
    transfer.header_list.reset(list);
    set(CURLOPT_HTTPHEADER, list);
    return ok;
  }
};

namespace {

// Every worker of the process, so that its end can stop them all; like libcurl's own global
// state, this is process-wide. Never destroyed: a worker may outlive static destruction.
struct WorkerRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Transport::Worker>> workers;
};

WorkerRegistry& registry() {
  static auto* const workers = new WorkerRegistry;
  return *workers;
}

void enlist(const std::shared_ptr<Transport::Worker>& worker) {
  auto& known = registry();
  std::lock_guard lock(known.mutex);
  std::erase_if(known.workers, [](const auto& entry) { return entry.expired(); });
  known.workers.push_back(worker);
}

}  // namespace

Transport::Transport(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

void Transport::stop_all() {
  std::vector<std::shared_ptr<Worker>> live;
  {
    auto& known = registry();
    std::lock_guard lock(known.mutex);
    for (const auto& entry : known.workers) {
      if (auto worker = entry.lock()) live.push_back(std::move(worker));
    }
    known.workers.clear();
  }
  for (const auto& worker : live) worker->stop();
}

Transport::~Transport() {
  if (worker_) worker_->stop();
}

std::expected<std::unique_ptr<Transport>, std::string> Transport::start(Settings settings) {
  if (!curl_ready()) return std::unexpected("libcurl could not be initialised");
  auto worker = std::make_shared<Worker>();
  for (const auto& der : settings.extra_roots) {
    const unsigned char* cursor = der.data();
    X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cert) return std::unexpected("a trusted root could not be decoded");
    worker->roots.push_back(std::move(cert));
  }
  worker->settings = std::move(settings);
  worker->multi = curl_multi_init();
  if (worker->multi == nullptr)
    return std::unexpected("the libcurl multi handle could not be created");
  try {
    worker->thread = std::thread([self = worker] { self->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("the transfer thread could not start: ") + error.what());
  }
  enlist(worker);
  return std::unique_ptr<Transport>(new Transport(std::move(worker)));
}

boost::asio::awaitable<Response> Transport::exchange(Request request) const {
  std::weak_ptr<Worker> weak = worker_;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Response)>(
      [weak](auto handler, Request req) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);

        auto transfer = std::make_unique<Transfer>();
        transfer->request = std::move(req);
        transfer->complete = [handler = std::move(handler),
                              work = std::move(work)](Response response) mutable {
          auto target = work;
          boost::asio::post(target, [handler = std::move(handler), work = std::move(work),
                                     response = std::move(response)]() mutable {
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(response));
          });
        };

        auto worker = weak.lock();
        if (!worker || !worker->prepare(*transfer)) {
          Response response;
          response.request_sent = false;
          response.error = "the transfer could not be prepared";
          auto complete = std::move(transfer->complete);
          transfer.reset();
          complete(std::move(response));
          return;
        }
        // The slot is ready before the transfer can finish: once submitted, the completion
        // may run on another thread at any moment and clear the slot.
        const auto id = worker->reserve_id();
        if (slot.is_connected()) {
          slot.assign([weak, id](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto live = weak.lock()) live->cancel(id);
          });
        }
        transfer->id = id;
        worker->submit(std::move(transfer));
      },
      boost::asio::use_awaitable, std::move(request));
}

}  // namespace kelvo_agent_core::client::http
