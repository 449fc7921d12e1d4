// The shipped program's update source: the embedded updater section, the package kind the
// packaging recorded in the build setting QUELT_PACKAGE_KIND ("deb", "appimage"; empty for a
// build no installer produced) and the system's trust store. Linked into every executable but
// the test build of the program, which links its own.
#include "update/update_source.hpp"

#ifndef QUELT_PACKAGE_KIND
#define QUELT_PACKAGE_KIND ""
#endif

namespace quelt::update {

UpdateSource program_update_source(const UpdaterConfig& embedded) {
  return {embedded, package_kind_from_name(QUELT_PACKAGE_KIND), std::nullopt};
}

}  // namespace quelt::update
