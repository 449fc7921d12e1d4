/*
 * Builds the error texts for failed exchanges with a collector. Call failures are worded by status
 * code and connection failures by address and reason, both ending in `make_sync_error`;
 * `innermost_error_text` instead digs the text out of a chain of nested exceptions.
 */
#include "collector/errors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::collector {

AppError collector_status_error(std::string_view what, const Status& status) {
  // A view into `status.message`, so it holds only as long as the status does.
  const std::string_view message = trim_unicode_whitespace(status.message);
  switch (status.code) {
    case StatusCode::InvalidArgument:
    case StatusCode::NotFound:
    case StatusCode::PermissionDenied:
    case StatusCode::ResourceExhausted:
    case StatusCode::FailedPrecondition:
    case StatusCode::Unauthenticated:
      // The collector words its refusals for the user.
      if (!message.empty()) return make_sync_error(message);
      return make_sync_error(fmt::format("{} was refused.", what));
    // The collector's message and `what` are both left out here.
    case StatusCode::Cancelled:
      return make_sync_error("Cancelled.");
    case StatusCode::Unavailable:
      return make_sync_error(fmt::format("{}: the collector stopped answering ({}).", what, message));
    default:
      return make_sync_error(fmt::format("{} failed: {}", what, message));
  }
}

AppError collector_unreachable_error(std::string_view host, std::uint16_t port, std::string_view reason) {
  return make_sync_error(fmt::format(
      "Quelt Secure Data cannot reach the collector at {} ({}). Check that it runs on the server "
      "(quelt-data-collector status) and that TCP port {} is open to this computer in the server's firewall or "
      "the cloud security group.",
      collector_address(host, port), reason, port));
}

// Brackets are stripped before the colon test, so a host given with them does not get a second
// pair: " [::1] " with port 443 gives "[::1]:443".
std::string collector_address(std::string_view host, std::uint16_t port) {
  std::string_view bare = trim_unicode_whitespace(host);
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (bare.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", bare, port);
  return fmt::format("{}:{}", bare, port);
}

std::string innermost_error_text(const std::exception& error) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  // A nested_exception made while no exception was being handled holds a null pointer, and
  // rethrow_nested would then end the program.
  if (!nested || !nested->nested_ptr()) return error.what();
  try {
    // Rethrowing is the way to reach the source as a typed object; the handler then recurses one
    // level down until an error has no source.
    nested->rethrow_nested();
  } catch (const std::exception& source) {
    // The source lives only inside this handler, so its own sources are looked at from here.
    return innermost_error_text(source);
  } catch (...) {
    // A source that is no exception has no text; the last one that had one stands.
  }
  return error.what();
}

}  // namespace quelt::collector
