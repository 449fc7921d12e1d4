/*
 * Maps a place to a source, kind by kind.
 */
#include "records/backup/sources.hpp"

namespace quelt::records {

Source source_of_place(const Place& place) {
  if (const auto* local = std::get_if<LocalPlace>(&place)) return LocalSource{local->path};
  if (const auto* remote = std::get_if<ConnectionPlace>(&place)) {
    return ConnectionSource{remote->connection_id, remote->path};
  }
  // Throws for any other kind of place, so a new one needs a branch above.
  return std::get<QueltPlace>(place);
}

}  // namespace quelt::records
