/*
 * One stop source, built on first use, backs both functions, so every token handed out sees the
 * same request.
 */
#include "base/shutdown.hpp"

namespace quelt {
namespace {

std::stop_source& shutdown_source() noexcept {
  static std::stop_source source;
  return source;
}

}  // namespace

std::stop_token shutdown_token() noexcept { return shutdown_source().get_token(); }

void request_shutdown() noexcept { shutdown_source().request_stop(); }

}  // namespace quelt
