#include "records/backup/places.hpp"

namespace quelt::records {

void Codec<SavedPlace>::read(TextReader& in, SavedPlace& out) {
  const auto start = in.mark();
  // A failed attempt may leave the reader pinned to its own place; each attempt starts clean.
  const auto pinned = in.pin_errors_at(std::nullopt);
  in.pin_errors_at(pinned);
  try {
    Codec<Place>::read(in, out.place);
    return;
  } catch (const ReadError&) {
    in.rewind(start);
    in.pin_errors_at(pinned);
  }
  try {
    QueltPlace bare;
    Codec<QueltPlace>::read(in, bare);
    out.place = std::move(bare);
    return;
  } catch (const ReadError&) {
    in.rewind(start);
    in.pin_errors_at(pinned);
  }
  // A value that is not even JSON reports its syntax error; a readable one the fallback's text,
  // placed after the value as the attempts saw it whole.
  in.skip_value();
  in.fail(kSavedMismatch);
}

void Codec<SavedPlace>::read(const Json& in, SavedPlace& out) {
  if (auto place = read_value<Place>(in)) {
    out.place = std::move(*place);
    return;
  }
  if (auto bare = read_value<QueltPlace>(in)) {
    out.place = std::move(*bare);
    return;
  }
  throw_read_error(std::string(kSavedMismatch));
}

}  // namespace quelt::records
