// The program's way to the web: the system resolver, public addresses only, the system's trust
// store. Linked into every executable but the test build of the program, which links its own.
#include "transfer/web_source.hpp"

namespace quelt::transfer {

const WebAccess& program_web_access() {
  static const WebAccess access = shipped_web_access();
  return access;
}

}  // namespace quelt::transfer
