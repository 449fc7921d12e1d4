#pragma once
// A stop source that follows other stop tokens: requested as soon as any of them is, or by its
// owner. Work that must end on a wider stop but also on one of its own (a job's requests, a
// helper run that its step abandons) holds one and hands out its token.
//
// Threads: the followed tokens may be requested on any thread; the destructor waits for a
// request under way on another thread.

#include <stop_token>

namespace quelt {

/// A stop source requested as soon as any of the tokens it follows is.
class LinkedStop {
 public:
  LinkedStop(const std::stop_token& a, const std::stop_token& b)
      : first_(a, Request{&source_}), second_(b, Request{&source_}) {}
  explicit LinkedStop(const std::stop_token& a) : LinkedStop(a, std::stop_token{}) {}
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  [[nodiscard]] std::stop_token token() const noexcept { return source_.get_token(); }
  void request_stop() noexcept { source_.request_stop(); }

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Request> first_;
  std::stop_callback<Request> second_;
};

}  // namespace quelt
