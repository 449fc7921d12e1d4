/*
 * Answers requests from memory. send() records the request, then moves the oldest queued answer
 * into a response that owns it, so the response stays valid whatever happens to the queue. One
 * mutex guards both lists, and the accessors return copies, so a test can inspect them while other
 * threads send.
 */
#include "support/recording_transport.hpp"

#include <algorithm>
#include <cstring>

namespace quelt::testing {
namespace {

class CannedResponse final : public net::HttpResponse {
 public:
  explicit CannedResponse(CannedAnswer answer) : answer_(std::move(answer)) {}
  [[nodiscard]] int status() const override { return answer_.status; }
  [[nodiscard]] const net::Headers& headers() const override { return answer_.headers; }
  std::expected<std::size_t, net::HttpError> read(std::span<char> buffer) override {
    // Hands out the body in pieces as large as the buffer allows; once all is read, n is 0, which
    // marks the end.
    const std::size_t n = std::min(buffer.size(), answer_.body.size() - position_);
    std::memcpy(buffer.data(), answer_.body.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  CannedAnswer answer_;
  std::size_t position_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<net::HttpResponse>, net::HttpError> RecordingTransport::send(net::HttpRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  CannedAnswer answer;
  if (!answers_.empty()) {
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  return std::make_unique<CannedResponse>(std::move(answer));
}

void RecordingTransport::answer(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<net::HttpRequest> RecordingTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

net::HttpRequest RecordingTransport::last() const {
  std::lock_guard lock(mutex_);
  // At least one request must have been sent, since back() needs a non-empty vector.
  return requests_.back();
}

}  // namespace quelt::testing
