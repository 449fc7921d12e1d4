// The test build of the program's update source, linked only into `quelt-data-updatetest`, which
// the update tests start in place of `quelt-data`. It reads the release manifest's address from
// QUELT_TEST_UPDATE_ENDPOINT, the public key from QUELT_TEST_UPDATE_PUBKEY, the package kind
// from QUELT_TEST_PACKAGE_KIND and trusts the test CA in QUELT_TEST_UPDATE_CA_FILE. Unset
// variables keep the embedded values (and no package kind).
#include <cstdlib>

#include "update/update_source.hpp"

namespace quelt::update {

UpdateSource program_update_source(const UpdaterConfig& embedded) {
  UpdateSource source{embedded, std::nullopt, std::nullopt};
  const auto env = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  if (const char* endpoint = env("QUELT_TEST_UPDATE_ENDPOINT")) source.config.endpoints = {endpoint};
  if (const char* pubkey = env("QUELT_TEST_UPDATE_PUBKEY")) source.config.pubkey = pubkey;
  if (const char* kind = env("QUELT_TEST_PACKAGE_KIND")) source.package_kind = package_kind_from_name(kind);
  if (const char* ca = env("QUELT_TEST_UPDATE_CA_FILE")) source.ca_file = ca;
  return source;
}

}  // namespace quelt::update
