#pragma once
// Ownership of GLib and GObject values: smart pointers that drop the reference or free the
// memory, and signal connections that are disconnected when they go out of scope.

#include <memory>
#include <utility>

#include <glib-object.h>

namespace quelt::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

/// One strong reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

/// Takes over a reference the caller already owns (a "transfer full" result). A floating
/// reference is sunk first, so widgets and plain objects are held alike.
template <class T>
GObjectPtr<T> adopt(T* object) {
  if (object && g_object_is_floating(object)) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

/// Adds a reference of our own to an object someone else owns (a "transfer none" result).
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};

/// A string GLib allocated.
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};

/// A GError; pass `out(error)` where an API wants a GError**.
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

/// The GError** of an API call, owned by `error` afterwards.
class ErrorOut {
 public:
  explicit ErrorOut(GErrorPtr& target) : target_(target) {}
  ~ErrorOut() { target_.reset(raw_); }
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  operator GError**() noexcept { return &raw_; }

 private:
  GErrorPtr& target_;
  GError* raw_ = nullptr;
};

inline ErrorOut out(GErrorPtr& error) { return ErrorOut(error); }

/// A signal handler connected to an object, disconnected when this goes away. Holds a reference
/// to the object, so the disconnect is safe even after the widget was destroyed.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data)
      : instance_(retain(G_OBJECT(instance))), id_(g_signal_connect(instance, signal, handler, data)) {}
  ~SignalConnection() { disconnect(); }
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::move(other.instance_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  void disconnect() noexcept {
    if (instance_ && id_ != 0 && g_signal_handler_is_connected(instance_.get(), id_)) {
      g_signal_handler_disconnect(instance_.get(), id_);
    }
    id_ = 0;
    instance_.reset();
  }

 private:
  GObjectPtr<GObject> instance_;
  gulong id_ = 0;
};

}  // namespace quelt::shell::gtk
