#pragma once
// A loopback S3 stand-in whose answers the test writes, recording every request it gets; for
// what the real gateway will not do on demand. A test's client manager should have a transport
// of its own, declared after the service, so its kept-alive connections end before the service
// stops.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "records/profile.hpp"
#include "support/fault_server.hpp"
#include "support/profiles.hpp"

namespace quelt::testing {

class RecordingService {
 public:
  using Answer = std::function<void(FaultServer::Connection&, const FaultServer::Request&)>;

  explicit RecordingService(Answer answer)
      : answer_(std::move(answer)), server_([this](FaultServer::Connection& c) {
          while (auto r = c.read_request()) {
            {
              std::lock_guard lock(mutex_);
              requests_.push_back(*r);
            }
            answer_(c, *r);
          }
        }) {}

  /// A `CustomEndpoint` profile "p1" for this service.
  records::Profile profile() const { return custom_profile(server_.endpoint(), "p1"); }
  std::vector<FaultServer::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<FaultServer::Request> requests_;
  FaultServer server_;
};

}  // namespace quelt::testing
