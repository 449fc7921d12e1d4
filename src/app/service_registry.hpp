#pragma once
// The shared services, registered once by their type before the event loop starts and found by
// type when a command names them.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace quelt::app {

class ServiceRegistry {
 public:
  /// Registers the one instance of `T`; a second registration of the same type is ignored and
  /// answers false.
  template <class T>
  bool manage(std::shared_ptr<T> service) {
    std::scoped_lock lock(mutex_);
    return services_.try_emplace(std::type_index(typeid(T)), std::move(service)).second;
  }

  /// The registered `T`, or null when none is registered.
  template <class T>
  std::shared_ptr<T> find() const {
    std::scoped_lock lock(mutex_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> services_;
};

}  // namespace quelt::app
