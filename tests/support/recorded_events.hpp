#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/channel_client.hpp"
#include "support/program.hpp"

namespace quelt::testing {

/// The event WebSocket of a running program, every message it sent kept in order, so a test can
/// wait for an event that may already have arrived.
class RecordedEvents {
 public:
  explicit RecordedEvents(const TestProgram& program)
      : client_(program.port(), {{"Authorization", "Bearer " + program.token()}}) {}

  /// The first event (seen before or arriving within `limit`) that satisfies `match`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (const auto& e : seen_) {
      if (match(e)) return e;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = client_.receive(std::chrono::milliseconds(500));
      if (!text) continue;
      seen_.push_back(nlohmann::json::parse(*text, nullptr, false));
      if (match(seen_.back())) return seen_.back();
    }
    return std::nullopt;
  }
  /// The first event named `name`.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for([&](const nlohmann::json& e) { return e.value("event", "") == name; }, limit);
  }
  /// How many events named `name` have been seen so far.
  std::size_t count(const std::string& name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(seen_, [&](const nlohmann::json& e) { return e.value("event", "") == name; }));
  }
  const std::vector<nlohmann::json>& seen() const { return seen_; }

 private:
  EventClient client_;
  std::vector<nlohmann::json> seen_;
};

}  // namespace quelt::testing
