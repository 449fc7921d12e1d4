/*
 * Sends HTTP requests with libcurl and lets the caller read each response as a blocking stream.
 * send takes a Slot from the Pool, and CurlResponse sets it up in start and waits there for the
 * response head; read then hands out the body. No background thread drives the transfer: it moves
 * while start or read is running, and the callbacks fill headers_ and received_ and note progress
 * for the time limits. When the reader lags, on_write pauses the transfer and read resumes it.
 * Destroying the response ends the transfer and gives the slot back to the pool.
 */
#include "net/curl_transport.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quelt::net {
namespace {

using Clock = std::chrono::steady_clock;

/// Received bytes held for the reader before the transfer is paused.
constexpr std::size_t kMaxBufferedBody = 1 << 20;
/// Longest single wait for socket activity; stop requests also wake the wait at once.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kUploadBufferBytes = 512 * 1024;

// call_once makes transports created at the same moment wait until the one initialisation is done;
// no handle may be created before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure the old list stays owned and unchanged. On success libcurl returns the head, which
// for a list that had entries is the same pointer, so the old owner must let go first or reset
// would free the list just extended.
bool append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

/// Name lookups and TLS sessions shared by every handle of one transport. Connections are not
/// shared this way (libcurl does not support that across threads); each slot keeps its own.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // libcurl passes this address back to the lock functions, so a Share must stay where it was
    // built; its mutexes already make it immovable.
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  [[nodiscard]] CURLSH* get() const noexcept { return share_.get(); }

 private:
  // Shared and exclusive access both take the plain mutex. There is one per kind of data, so name
  // lookups and TLS sessions do not block each other.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST - 1);
  }

  // Declared before share_ so the mutexes outlive it: cleaning up the share still calls the lock
  // functions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
};

/// One easy handle driven by its own multi handle, so that the multi's connection cache keeps
/// the connection alive between requests. Declared multi first: the easy handle goes first.
struct Slot {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

class Pool {
 public:
  explicit Pool(CurlTransportOptions options) : options_(std::move(options)) {}

  // Takes the slot released last, whose connection is the likeliest to be still open. Returns null
  // when libcurl cannot create a handle. Creation happens outside the lock so that other requests
  // need not wait for it.
  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  // The reset drops the callbacks and pointers set for the last request, which lead into a
  // response about to be destroyed. The multi handle and its open connections stay. A slot over
  // max_idle_slots is not kept and closes with its connections.
  void release(std::unique_ptr<Slot> slot) {
    curl_easy_reset(slot->easy.get());
    std::lock_guard lock(mutex_);
    if (idle_.size() < options_.max_idle_slots) idle_.push_back(std::move(slot));
  }

  [[nodiscard]] CURLSH* share() const noexcept { return share_.get(); }
  [[nodiscard]] const CurlTransportOptions& options() const noexcept { return options_; }

 private:
  CurlTransportOptions options_;
  // Declared before idle_ so that the idle handles go first: curl_easy_reset leaves them attached
  // to the share, and libcurl refuses to clean up a share still in use.
  Share share_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A fingerprint as 64 lowercase hex digits; empty when it is not one.
std::string normalized_fingerprint(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Colons are skipped wherever they stand, so "AB:CD:..." and "abcd..." give the same text; the
    // 32 bytes of a SHA-256 make the 64 digits required below.
    if (c == ':') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return {};
    out += ascii_lower_char(c);
  }
  return out.size() == 64 ? out : std::string();
}

std::string lowered_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string out(host);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

// The host of an absolute URL, lowered, brackets of an IPv6 literal removed; empty when the URL
// does not parse.
std::string url_host(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return {};
  std::string host;
  char* part = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = lowered_host(part);
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return host;
}

// The whole check of a pinned server's certificate: its fingerprint must be one of the host's.
int verify_pinned_certificate(X509_STORE_CTX* store, void* data) {
  const auto& fingerprints = *static_cast<const std::vector<std::string>*>(data);
  // The server's own certificate, not one of its issuers. With this callback set OpenSSL does no
  // chain check of its own, so a self-signed certificate is accepted when its SHA-256 matches.
  X509* certificate = X509_STORE_CTX_get0_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate != nullptr && X509_digest(certificate, EVP_sha256(), digest, &length) == 1) {
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    if (std::ranges::find(fingerprints, hex) != fingerprints.end()) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

CURLcode pin_certificate(CURL*, void* ssl_context, void* data) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_context), &verify_pinned_certificate, data);
  return CURLE_OK;
}

std::string format_ms(std::chrono::milliseconds ms) { return fmt::format("{} ms", ms.count()); }

// Runs on the thread that requests the stop. libcurl allows curl_multi_wakeup from another thread,
// and it ends a curl_multi_poll in progress.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, HttpRequest request)
      : pool_(std::move(pool)), slot_(std::move(slot)), request_(std::move(request)) {}

  // libcurl holds pointers to this object and its members from configure on, so it must keep its
  // address.
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // The order matters. Destroying a stop callback waits for one running on another thread, so no
  // wakeup can reach the multi handle after the slot goes back. The easy handle leaves the multi
  // before release resets it.
  ~CurlResponse() override {
    stop_callback_.reset();
    transport_stop_callback_.reset();
    if (in_multi_) curl_multi_remove_handle(slot_->multi.get(), slot_->easy.get());
    pool_->release(std::move(slot_));
  }

  [[nodiscard]] int status() const override { return status_; }
  [[nodiscard]] const Headers& headers() const override { return headers_; }

  /// Configures the handle and waits for the response head.
  std::optional<HttpError> start() {
    if (auto error = configure()) return error;
    if (curl_multi_add_handle(slot_->multi.get(), slot_->easy.get()) != CURLM_OK) {
      return HttpError{HttpErrorKind::InvalidRequest, "the request could not be queued"};
    }
    in_multi_ = true;
    started_ = Clock::now();
    last_activity_ = started_;
    // A request without a body keeps this value, so its response limit runs from here and includes
    // connecting. With a body, body_sent moves it.
    sent_at_ = started_;
    stop_callback_.emplace(request_.stop, Waker{slot_->multi.get()});
    transport_stop_callback_.emplace(pool_->options().stop, Waker{slot_->multi.get()});
    if (auto error = pump([this] { return head_done_; }, started_)) return error;
    // pump also returns when the transfer ends before a head is complete. A failure after the head
    // is left for read to report.
    if (!head_done_) {
      if (result_ != CURLE_OK) return map_result();
      return HttpError{HttpErrorKind::SendFailed, "the connection closed before a response arrived"};
    }
    return std::nullopt;
  }

  // Blocks until there are bytes to give; for a non-empty buffer, 0 means the end of the body.
  // Buffered bytes are handed out before an error is reported, and a failure repeats on later
  // calls.
  std::expected<std::size_t, HttpError> read(std::span<char> buffer) override {
    for (;;) {
      if (position_ < received_.size()) {
        const std::size_t n = std::min(buffer.size(), received_.size() - position_);
        std::memcpy(buffer.data(), received_.data() + position_, n);
        position_ += n;
        if (position_ == received_.size()) {
          received_.clear();
          position_ = 0;
        }
        // Comes after the copy, since resuming can call on_write at once and change received_.
        resume_if_paused();
        return n;
      }
      // Must come before the test of done_: abort sets done_ without touching result_, and a
      // result_ still at CURLE_OK would read as a normal end.
      if (failure_) return std::unexpected(*failure_);
      if (done_) {
        if (result_ == CURLE_OK) return 0;
        failure_ = map_result();
        return std::unexpected(*failure_);
      }
      resume_if_paused();
      if (auto error = pump([this] { return position_ < received_.size(); }, Clock::now())) {
        return std::unexpected(*error);
      }
    }
  }

 private:
  std::optional<HttpError> configure() {
    CURL* e = slot_->easy.get();
    const auto& options = pool_->options();
    curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_.data());
    if (curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str()) != CURLE_OK) {
      return HttpError{HttpErrorKind::InvalidRequest, "the URL is not usable"};
    }
    // The path goes out exactly as given: S3 signs it, and a key's "." and ".." segments are part
    // of the key, not steps in a folder tree (callers that follow browser rules resolve them first).
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer is returned to the caller as the response.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
    if (!options.pinned.empty()) {
      const std::string host = url_host(request_.url);
      for (const auto& pin : options.pinned) {
        if (lowered_host(pin.host) != host) continue;
        if (auto fingerprint = normalized_fingerprint(pin.sha256); !fingerprint.empty()) {
          pinned_fingerprints_.push_back(std::move(fingerprint));
        }
      }
      // The host counts as pinned even when none of its fingerprints is well formed. The list is
      // then empty and verify_pinned_certificate refuses every certificate, instead of falling
      // back to the ordinary check.
      if (!pinned_fingerprints_.empty() || std::ranges::any_of(options.pinned, [&](const PinnedCertificate& pin) {
            return lowered_host(pin.host) == host;
          })) {
        // The fingerprint names the one certificate; its names and issuer do not matter then.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        // CURLOPT_SSL_VERIFYPEER stays on, so a refusal by the callback ends the handshake.
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &pin_certificate);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &pinned_fingerprints_);
      }
    }
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!options.reuse_connections) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlResponse::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    if (request_.timeouts.connect) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.timeouts.connect->count()));
    }
    if (request_.timeouts.total) {
      // 0 would mean no limit to libcurl, so a total of 0 becomes 1 ms.
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request_.timeouts.total->count())));
    }

    const bool sends_body = request_.method == Method::Put || request_.method == Method::Post;
    // on_read dereferences request_.body, so a missing body becomes an empty one.
    if (sends_body && !request_.body) request_.body = std::make_shared<MemoryBody>(std::string());
    const auto body_size = request_.body ? request_.body->size() : std::optional<std::uint64_t>(0);
    body_size_ = body_size;
    // An unknown size counts as pending too, since none differs from 0. An empty body leaves the
    // response limit running from the start.
    body_pending_ = sends_body && body_size != std::optional<std::uint64_t>(0);
    switch (request_.method) {
      case Method::Get:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Head:
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        break;
      case Method::Put:
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        // -1 tells libcurl that the size is unknown; the body then ends when on_read returns 0.
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, body_size ? static_cast<curl_off_t>(*body_size) : curl_off_t{-1});
        break;
      case Method::Post:
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size ? static_cast<curl_off_t>(*body_size) : curl_off_t{-1});
        break;
      case Method::Delete:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (sends_body) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlResponse::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
    }

    bool has_content_type = false;
    for (const auto& h : request_.headers) {
      // A line break in a value would start another header line, and a colon in a name would move
      // the split between name and value.
      if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
        return HttpError{HttpErrorKind::InvalidRequest, fmt::format("the header {} is malformed", h.name)};
      }
      if (ascii_iequals(h.name, "content-type")) has_content_type = true;
      // libcurl reads "Name:" as an order to leave the header out, so an empty value is written
      // "Name;", which it sends as "Name:".
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      if (!append(header_list_, line)) return HttpError{HttpErrorKind::InvalidRequest, "out of memory"};
    }
    // libcurl would add a form content type to every POST; S3 signs what it receives.
    if (request_.method == Method::Post && !has_content_type) append(header_list_, "Content-Type:");
    append(header_list_, "Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());

    for (const auto& o : request_.connect_to) {
      // Only the place connected to changes: the Host header and the name used in TLS still come
      // from the URL.
      append(connect_list_, fmt::format("{}:{}:{}:{}", o.host, o.port, o.address, o.port));
    }
    if (connect_list_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_list_.get());
    return std::nullopt;
  }

  static bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
             return lower(x) == lower(y);
           });
  }

  /// Drives the transfer until `ready` holds, the transfer ends, or a limit or stop request
  /// ends it. `waiting_since` is when the caller began to wait (for the idle limit).
  template <class Ready>
  std::optional<HttpError> pump(Ready ready, Clock::time_point waiting_since) {
    for (;;) {
      if (ready() || done_) return std::nullopt;
      if (stop_requested()) return abort(HttpErrorKind::Cancelled, "the request was cancelled");
      const auto now = Clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
      // While the request body goes out, only the idle limit watches it (an upload may take
      // hours); the head limit starts once the whole request has been handed over.
      const bool body_moving = head_done_ || body_pending_;
      // With a 30 s response limit, an upload that takes two hours still gets the full 30 s after
      // its end.
      if (!head_done_ && !body_pending_ && request_.timeouts.response) {
        const auto deadline = sent_at_ + *request_.timeouts.response;
        if (now >= deadline) {
          return abort(HttpErrorKind::TimedOut,
                       fmt::format("no response within {}", format_ms(*request_.timeouts.response)));
        }
        // Shortens the wait to end at the deadline. Rounding up matters: 0.4 ms left becomes 1 ms,
        // not a wait of 0.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      if (body_moving && request_.timeouts.idle) {
        // Time the caller spent away does not count. If the last byte came at 0 s and a slow
        // reader returns at 100 s, a 30 s limit ends at 130 s rather than having passed already.
        const auto deadline = std::max(last_activity_, waiting_since) + *request_.timeouts.idle;
        if (now >= deadline) {
          return abort(HttpErrorKind::TimedOut,
                       fmt::format("no data moved for {}", format_ms(*request_.timeouts.idle)));
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      int running = 0;
      const CURLMcode code = curl_multi_perform(slot_->multi.get(), &running);
      if (code != CURLM_OK) {
        return abort(head_done_ ? HttpErrorKind::ReceiveFailed : HttpErrorKind::SendFailed, curl_multi_strerror(code));
      }
      collect_done();
      // Tested again before sleeping, since perform may just have delivered what the caller waits
      // for.
      if (ready() || done_) return std::nullopt;
      curl_multi_poll(slot_->multi.get(), nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait.count())), nullptr);
    }
  }

  // The multi drives a single easy handle, so a finished message is this request's. The result is
  // copied because libcurl owns the message.
  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  // Ends the transfer at once and makes the failure final: read finds failure_ on later calls, and
  // clearing in_multi_ keeps the destructor from removing the handle a second time.
  HttpError abort(HttpErrorKind kind, std::string message) {
    if (in_multi_) {
      curl_multi_remove_handle(slot_->multi.get(), slot_->easy.get());
      in_multi_ = false;
    }
    done_ = true;
    failure_ = HttpError{kind, std::move(message)};
    return *failure_;
  }

  HttpError map_result() const {
    std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : curl_easy_strerror(result_);
    // Comes before the switch because on_read reports a failed body by aborting, which libcurl
    // returns as CURLE_ABORTED_BY_CALLBACK and which would pass for a cancellation.
    if (!body_error_.empty()) return {HttpErrorKind::SendFailed, "the request body could not be read: " + body_error_};
    switch (result_) {
      case CURLE_ABORTED_BY_CALLBACK:
        return {HttpErrorKind::Cancelled, "the request was cancelled"};
      case CURLE_OPERATION_TIMEDOUT:
        return {HttpErrorKind::TimedOut, detail};
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        return {HttpErrorKind::InvalidRequest, detail};
      default:
        return {head_done_ ? HttpErrorKind::ReceiveFailed : HttpErrorKind::SendFailed, detail};
    }
  }

  void resume_if_paused() {
    if (!paused_ || received_.size() - position_ >= kMaxBufferedBody) return;
    // Cleared before the call, because on_write may set it again during it.
    paused_ = false;
    // May deliver the held data through on_write before it returns.
    curl_easy_pause(slot_->easy.get(), CURLPAUSE_CONT);
  }

  void touch() { last_activity_ = Clock::now(); }

  void body_sent() {
    // Only the first call counts; later progress reports would otherwise keep pushing the response
    // limit back.
    if (!body_pending_) return;
    body_pending_ = false;
    sent_at_ = Clock::now();
  }

  /// The request's own stop or the transport's.
  [[nodiscard]] bool stop_requested() const noexcept {
    return request_.stop.stop_requested() || pool_->options().stop.stop_requested();
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    self->touch();
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new head (after "100 Continue", for one).
      self->headers_.clear();
      self->status_ = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int code = 0;
        // "200" builds 2, 20, 200. A character that is no digit makes the code negative for good,
        // and it ends as 0.
        for (char c : line.substr(space + 1, 3)) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
        self->status_ = std::max(code, 0);
      }
      return length;
    }
    if (line.empty()) {
      // The blank line after an interim 1xx head does not count, so pump keeps waiting for the
      // final one.
      if (self->status_ >= 200) self->head_done_ = true;
      return length;
    }
    const auto colon = line.find(':');
    // Ignored lines still return their full length, since any other value would make libcurl fail
    // the transfer.
    if (colon == std::string_view::npos) return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names stay separate entries in order of arrival.
    self->headers_.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return length;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    const std::size_t length = size * count;
    // libcurl keeps a refused piece and delivers it again after the pause. Because the test comes
    // before the append, unread data can exceed 1 MiB by at most one piece.
    if (self->received_.size() - self->position_ >= kMaxBufferedBody) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Compact only once the consumed front outweighs what is left, so each byte moves O(1) times.
    if (self->position_ > 0 && self->position_ >= self->received_.size() - self->position_) {
      // With 600 KB read and 400 KB left, 400 KB move; with 300 KB read and 700 KB left, nothing
      // does.
      self->received_.erase(0, self->position_);
      self->position_ = 0;
    }
    self->received_.append(data, length);
    self->touch();
    return length;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    if (self->stop_requested()) return CURL_READFUNC_ABORT;
    auto n = self->request_.body->read(std::span<char>(buffer, size * count));
    if (!n) {
      // Not left empty, because map_result takes an empty text to mean that the body gave no
      // error.
      self->body_error_ = n.error().empty() ? "read failed" : n.error();
      return CURL_READFUNC_ABORT;
    }
    self->touch();
    // A body of unknown size ends here; one of known size when its last byte has gone out.
    if (*n == 0) self->body_sent();
    return *n;
  }

  // libcurl asks for this when it has to send the body again, for example after a reused
  // connection turned out to be closed. Only a return to the start is supported. The body then
  // counts as pending again, so the response limit waits for the second sending.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<CurlResponse*>(user);
    if (origin == SEEK_SET && offset == 0 && self->request_.body && self->request_.body->rewind()) {
      self->body_pending_ = self->body_size_ != std::optional<std::uint64_t>(0);
      return CURL_SEEKFUNC_OK;
    }
    return CURL_SEEKFUNC_CANTSEEK;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<CurlResponse*>(user);
    // A non-zero result makes libcurl end the transfer as aborted by a callback, which map_result
    // reports as cancelled.
    if (self->stop_requested()) return 1;
    // libcurl calls this even when nothing moves, so only a changed total counts as activity;
    // otherwise the idle limit would not pass.
    if (down + up != self->moved_) {
      self->moved_ = down + up;
      self->touch();
    }
    // Counted when written to the connection, not when read from the body: what libcurl still
    // buffers may take long to leave on a slow link, and the head limit must not count that.
    if (self->body_size_ && up >= 0 && static_cast<std::uint64_t>(up) >= *self->body_size_) self->body_sent();
    return 0;
  }

  // Shared, so a response may outlive the transport that made it.
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  HttpRequest request_;
  // libcurl keeps only the pointer to a list, so both lists must live as long as the transfer.
  SlistPtr header_list_;
  SlistPtr connect_list_;
  /// The fingerprints accepted for this request's host when it is pinned.
  std::vector<std::string> pinned_fingerprints_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::optional<std::stop_callback<Waker>> stop_callback_;
  std::optional<std::stop_callback<Waker>> transport_stop_callback_;
  bool in_multi_ = false;
  /// The request body has not been read to its end yet.
  bool body_pending_ = false;
  std::optional<std::uint64_t> body_size_;
  bool head_done_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<HttpError> failure_;
  std::string body_error_;
  int status_ = 0;
  Headers headers_;
  std::string received_;
  // Start of the unread part of received_; what lies before it has been handed out.
  std::size_t position_ = 0;
  curl_off_t moved_ = 0;
  Clock::time_point started_{};
  Clock::time_point last_activity_{};
  /// When the whole request was handed over; the head limit counts from here.
  Clock::time_point sent_at_{};
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}

  std::expected<std::unique_ptr<HttpResponse>, HttpError> send(HttpRequest request) override {
    if (request.stop.stop_requested() || pool_->options().stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::Cancelled, "the request was cancelled"});
    auto slot = pool_->acquire();
    if (!slot) return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "no HTTP handle could be created"});
    auto response = std::make_unique<CurlResponse>(pool_, std::move(slot), std::move(request));
    // On failure the response is destroyed here, which returns the slot to the pool.
    if (auto error = response->start()) return std::unexpected(std::move(*error));
    return response;
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

// libcurl must be initialised before CurlTransport is built, because its Pool creates a share
// handle at once.
std::shared_ptr<HttpTransport> make_curl_transport(CurlTransportOptions options) {
  global_init();
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace quelt::net
