#pragma once
// Where the backup side reads and writes (`QueltPlace`, `Place`) and when a destination runs
// (`Schedule`). Readers accept any values of the right types; the ranges and path rules are the
// plan check's, made when a plan is saved. `SavedPlace` reads a place stored either tagged or, as
// older plan stores hold it, as a bare `QueltPlace`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/app_error.hpp"
#include "records/record.hpp"

namespace quelt::records {

/// A folder of a bucket reached through one storage profile; "prefix" is "" (the top level) or ends
/// with "/".
struct QueltPlace {
  std::string profile_id;
  std::string bucket;
  std::string prefix;
  friend bool operator==(const QueltPlace&, const QueltPlace&) = default;
};
constexpr auto record_layout(std::type_identity<QueltPlace>) {
  using Q = QueltPlace;
  return record<Q>("QueltPlace", field<&Q::profile_id>("profile_id"), field<&Q::bucket>("bucket"),
                   field<&Q::prefix>("prefix").defaulted());
}

/// A folder on this computer (an absolute path).
struct LocalPlace {
  std::string path;
  friend bool operator==(const LocalPlace&, const LocalPlace&) = default;
};
constexpr auto record_layout(std::type_identity<LocalPlace>) {
  return variant_record<LocalPlace>("Place::Local", field<&LocalPlace::path>("path"));
}

/// A folder on the server or cloud drive of a saved connection; "" is its top folder.
struct ConnectionPlace {
  std::string connection_id;
  std::string path;
  friend bool operator==(const ConnectionPlace&, const ConnectionPlace&) = default;
};
constexpr auto record_layout(std::type_identity<ConnectionPlace>) {
  using C = ConnectionPlace;
  return variant_record<C>("Place::Connection", field<&C::connection_id>("connection_id"),
                           field<&C::path>("path").defaulted());
}

/// Tagged by "kind": "local", "connection", "storage" (the storage keys are a `QueltPlace`).
using Place = std::variant<LocalPlace, ConnectionPlace, QueltPlace>;
constexpr auto tagged_layout(std::type_identity<Place>) {
  return tagged<Place>("Place", "kind", {"local", "connection", "storage"});
}

/// A place read through the untagged fallback: a tagged `Place` first, else a bare `QueltPlace`
/// (its storage place), else "data did not match any variant of untagged enum Saved". Always
/// written as the tagged place.
struct SavedPlace {
  Place place;
  friend bool operator==(const SavedPlace&, const SavedPlace&) = default;
};

inline constexpr std::string_view kSavedMismatch = "data did not match any variant of untagged enum Saved";

template <>
struct Codec<SavedPlace> {
  static void read(TextReader& in, SavedPlace& out);
  static void read(const Json& in, SavedPlace& out);
  static void write(JsonWriter& w, const SavedPlace& value) { Codec<Place>::write(w, value.place); }
};

// ---- comparing and checking places
// -------------------------------------------------------

/// Whether `inner` is `outer` or lies inside it: trailing "/" and "\" are ignored on both; an empty
/// `outer` contains everything; otherwise `inner` continues `outer` after a "/" or "\". Byte for
/// byte, so folder paths on this computer compare case-sensitively, as this platform's file systems
/// do. The texts are compared as given: `place_contains` normalises the paths of places first.
bool is_same_or_inside(std::string_view outer, std::string_view inner);

/// `path` with "//", "." and ".." worked out by the text alone (a ".." above the root stays at the
/// root; links are not followed) and without a trailing "/" (the root stays "/"); "" and "." give "".
std::string normal_path(std::string_view path);

/// Whether place `inner` is `outer` or lies inside it: the same kind; local paths after
/// `normal_path`; connections with the same id, paths without their leading "/" after
/// `normal_path`; storage places with the same profile and bucket, then their prefixes (object
/// keys, compared as they are: `check_place` refuses prefixes with "." or ".." segments). This is
/// the one comparison of places of the backup side: the plan check, the restore check and the
/// machine report's second-copy rule all come here. Pure: the file system is not looked at.
bool place_contains(const Place& outer, const Place& inner);
/// Whether either place contains the other.
bool places_overlap(const Place& a, const Place& b);

/// Whether two folders of this computer are one or lie one inside the other as the file system
/// has them: by `normal_path`, by their resolved paths (links followed wherever the path exists),
/// and by identity (device and inode) of one with the other or with any existing folder around it,
/// which also sees a folder reached through a bind mount. Looks at the file system; a path that
/// cannot be looked at is compared by its text only.
bool local_folders_overlap(std::string_view a, std::string_view b);
/// `places_overlap`, and for two local places `local_folders_overlap`.
bool places_overlap_resolved(const Place& a, const Place& b);

/// A name an existing bucket can have on every S3 service: 3 to 255 bytes of ASCII letters,
/// digits, ".", "-" and "_", beginning and ending with a letter or digit. (New buckets get the
/// stricter rule of the bucket commands; older buckets may carry upper case and "_".)
bool is_usable_bucket_name(std::string_view name);
/// "The bucket {label} has a name that S3 does not allow: use 3 to 255 letters, digits, dots,
/// hyphens or underscores, beginning and ending with a letter or digit."
std::string unusable_bucket_name_text(std::string_view label);

/// The completeness check of a source or destination place, with the caller's `label` ("to back
/// up", "for destination {n}"): a local place needs an absolute path of at most 4,096 bytes
/// ("Choose a folder on this computer {label}."); a connection place a connection id and a path of
/// at most 4,096 bytes without control characters ("Choose a connection and a folder on it
/// {label}."); a storage place a profile id, a bucket of 1 to 255 bytes and a prefix of at most
/// 1,024 bytes that is empty or ends with "/", does not begin with "/" and has no empty, "." or
/// ".." segment ("Choose a storage profile, bucket and folder {label}."), then a bucket that
/// `is_usable_bucket_name` ("The bucket {label} has a name that S3 does not allow: ..."). The
/// failure is the `Sync` error.
std::expected<void, AppError> check_place(const Place& place, std::string_view label);

// ---- schedules
// ----------------------------------------------------------------------------

/// Runs only when the user starts it.
struct ManualSchedule {
  friend bool operator==(const ManualSchedule&, const ManualSchedule&) = default;
};
/// Every `minutes` minutes (15 to 10,080 when saved).
struct IntervalSchedule {
  std::uint32_t minutes = 0;
  friend bool operator==(const IntervalSchedule&, const IntervalSchedule&) = default;
};
/// Every day at hour:minute, local time.
struct DailySchedule {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const DailySchedule&, const DailySchedule&) = default;
};
/// Once a week; `weekday` 0 is Monday, 6 Sunday.
struct WeeklySchedule {
  std::uint8_t weekday = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const WeeklySchedule&, const WeeklySchedule&) = default;
};
/// Once a month on `day` (1 to 28).
struct MonthlySchedule {
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const MonthlySchedule&, const MonthlySchedule&) = default;
};
/// Once a year on `day` of `month` (1 to 12).
struct YearlySchedule {
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const YearlySchedule&, const YearlySchedule&) = default;
};
constexpr auto record_layout(std::type_identity<IntervalSchedule>) {
  return variant_record<IntervalSchedule>("Schedule::Interval", field<&IntervalSchedule::minutes>("minutes"));
}
constexpr auto record_layout(std::type_identity<DailySchedule>) {
  using S = DailySchedule;
  return variant_record<S>("Schedule::Daily", field<&S::hour>("hour"), field<&S::minute>("minute"));
}
constexpr auto record_layout(std::type_identity<WeeklySchedule>) {
  using S = WeeklySchedule;
  return variant_record<S>("Schedule::Weekly", field<&S::weekday>("weekday"), field<&S::hour>("hour"),
                           field<&S::minute>("minute"));
}
constexpr auto record_layout(std::type_identity<MonthlySchedule>) {
  using S = MonthlySchedule;
  return variant_record<S>("Schedule::Monthly", field<&S::day>("day"), field<&S::hour>("hour"),
                           field<&S::minute>("minute"));
}
constexpr auto record_layout(std::type_identity<YearlySchedule>) {
  using S = YearlySchedule;
  return variant_record<S>("Schedule::Yearly", field<&S::month>("month"), field<&S::day>("day"),
                           field<&S::hour>("hour"), field<&S::minute>("minute"));
}

/// Tagged by "kind": "manual", "interval", "daily", "weekly", "monthly", "yearly".
using Schedule =
    std::variant<ManualSchedule, IntervalSchedule, DailySchedule, WeeklySchedule, MonthlySchedule, YearlySchedule>;
constexpr auto tagged_layout(std::type_identity<Schedule>) {
  return tagged<Schedule>("Schedule", "kind", {"manual", "interval", "daily", "weekly", "monthly", "yearly"});
}

}  // namespace quelt::records
