/*
 * Gives each RPC its method name, the gRPC request path built from that name, and its streaming
 * kind, for code that holds the `Rpc` only as a run-time value.
 */
#include "collector/messages.hpp"

#include <fmt/format.h>

namespace quelt::collector {

std::string_view rpc_method_name(Rpc rpc) noexcept {
  switch (rpc) {
    case Rpc::Pair:
      return "Pair";
    case Rpc::Info:
      return "Info";
    case Rpc::SetConfig:
      return "SetConfig";
    case Rpc::Check:
      return "Check";
    case Rpc::StartImage:
      return "StartImage";
    case Rpc::ReadDisk:
      return "ReadDisk";
    case Rpc::Watch:
      return "Watch";
    case Rpc::Finish:
      return "Finish";
    case Rpc::Cancel:
      return "Cancel";
    case Rpc::RemoveClient:
      return "RemoveClient";
  }
  // Reached only by a value that is no enumerator.
  return "";
}

std::string rpc_path(Rpc rpc) { return fmt::format("/{}/{}", kServiceName, rpc_method_name(rpc)); }

// Must agree with `server_streaming` in `RpcTraits`, which states the same fact at compile time.
bool rpc_is_server_streaming(Rpc rpc) noexcept { return rpc == Rpc::ReadDisk || rpc == Rpc::Watch; }

}  // namespace quelt::collector
