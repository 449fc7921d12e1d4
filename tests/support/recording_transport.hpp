#pragma once
// A transport that keeps every request it is given and answers each from a queue of canned
// answers (200 with an empty body when the queue is empty). Nothing leaves the process.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace quelt::testing {

struct CannedAnswer {
  int status = 200;
  net::Headers headers;
  std::string body;
};

class RecordingTransport final : public net::HttpTransport {
 public:
  std::expected<std::unique_ptr<net::HttpResponse>, net::HttpError> send(net::HttpRequest request) override;

  void answer(CannedAnswer answer);
  [[nodiscard]] std::vector<net::HttpRequest> requests() const;
  [[nodiscard]] net::HttpRequest last() const;

 private:
  mutable std::mutex mutex_;
  std::vector<net::HttpRequest> requests_;
  std::deque<CannedAnswer> answers_;
};

}  // namespace quelt::testing
