/*
 * Keeps listeners in a map under growing ids and calls them from a list copied under the lock. One
 * mutex guards both the map and the id counter, so adding, removing and collecting targets never
 * overlap.
 */
#include "shell/event_listeners.hpp"

#include <vector>

#include "base/log.hpp"

namespace quelt::shell {

EventListeners::ListenerId EventListeners::listen(std::string event, Listener listener) {
  std::scoped_lock lock(mutex_);
  const ListenerId id = next_id_++;
  entries_.emplace(id, Entry{std::move(event), std::move(listener)});
  return id;
}

void EventListeners::unlisten(ListenerId id) {
  std::scoped_lock lock(mutex_);
  entries_.erase(id);
}

void EventListeners::deliver(std::string_view event, const nlohmann::json& payload) const {
  // Copies, so that listeners run without the lock and may change the registry.
  std::vector<Listener> targets;
  {
    std::scoped_lock lock(mutex_);
    // Ids only grow, so walking the map by key yields the order of adding.
    for (const auto& [id, entry] : entries_) {
      if (entry.event == event) targets.push_back(entry.listener);
    }
  }
  for (const auto& listener : targets) {
    try {
      listener(payload);
    } catch (const std::exception& e) {
      log::get("quelt_data_lib::shell")->error("A listener of the event {} failed: {}", event, e.what());
    }
  }
}

}  // namespace quelt::shell
