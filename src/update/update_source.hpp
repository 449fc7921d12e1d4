#pragma once
// Where the program's self-update looks: the updater section of the embedded configuration,
// the package kind the build was made for, and the certificates it trusts. Defined outside
// quelt_core: the shipped program's (src/program_update_source.cpp) takes the embedded section
// as it is, the package kind of the build setting QUELT_PACKAGE_KIND and the system's trust
// store; the test build of the program links its own in its place.

#include <filesystem>
#include <optional>

#include "update/target.hpp"
#include "update/updater.hpp"

namespace quelt::update {

struct UpdateSource {
  UpdaterConfig config;
  /// None for a build that no installer produced.
  std::optional<PackageKind> package_kind;
  /// Extra trusted certificates; none trusts the system's store only.
  std::optional<std::filesystem::path> ca_file;
};

/// The program's update source, given the embedded updater section.
UpdateSource program_update_source(const UpdaterConfig& embedded);

}  // namespace quelt::update
