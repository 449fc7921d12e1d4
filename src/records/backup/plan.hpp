#pragma once
// A backup plan's specification. It is read as `JobSpecWire` (the nine keys of the current form
// plus nine of the older single-target form) and converted at once by `plan_from_wire`; only
// the `PlanSpec` lives on, and it is written under the nine current keys. Reading therefore
// yields a `PlanSpec` or fails: a refused conversion is the reader's error for that value.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/backup/places.hpp"
#include "records/backup/sources.hpp"
#include "records/record.hpp"

namespace quelt::records {

/// Older form only: which way its one copy went.
enum class Direction : std::uint8_t { ToQuelt, FromQuelt };
constexpr auto enum_names(std::type_identity<Direction>) {
  return std::to_array<std::string_view>({"to_quelt", "from_quelt"});
}

/// `copy` never deletes at the destination; `mirror` carries deletions over.
enum class Mode : std::uint8_t { Copy, Mirror };
constexpr auto enum_names(std::type_identity<Mode>) { return std::to_array<std::string_view>({"copy", "mirror"}); }

/// `files` copies files as they are; `encrypted` stores encrypted snapshots.
enum class Engine : std::uint8_t { Files, Encrypted };
constexpr auto enum_names(std::type_identity<Engine>) {
  return std::to_array<std::string_view>({"files", "encrypted"});
}

enum class DataKind : std::uint8_t { BusinessData, Database, SystemConfig, ServerImage };
constexpr auto enum_names(std::type_identity<DataKind>) {
  return std::to_array<std::string_view>({"business_data", "database", "system_config", "server_image"});
}

/// Snapshot counts an encrypted destination keeps; a count absent from a given object is 0.
struct Retention {
  std::uint32_t last = 0;
  std::uint32_t daily = 0;
  std::uint32_t weekly = 0;
  std::uint32_t monthly = 0;
  std::uint32_t yearly = 0;
  friend bool operator==(const Retention&, const Retention&) = default;
};
constexpr auto record_layout(std::type_identity<Retention>) {
  using R = Retention;
  return record<R>("Retention", field<&R::last>("last").defaulted(), field<&R::daily>("daily").defaulted(),
                   field<&R::weekly>("weekly").defaulted(), field<&R::monthly>("monthly").defaulted(),
                   field<&R::yearly>("yearly").defaulted());
}
/// What a destination (or the older form) keeps when it names no retention at all.
inline constexpr Retention kDefaultRetention{0, 7, 4, 12, 5};

/// Limits of the change guard; both required on read.
struct GuardSettings {
  std::uint8_t max_changed_percent = 20;
  std::uint32_t max_changed_files = 500;
  friend bool operator==(const GuardSettings&, const GuardSettings&) = default;
};
constexpr auto record_layout(std::type_identity<GuardSettings>) {
  using G = GuardSettings;
  return record<G>("GuardSettings", field<&G::max_changed_percent>("max_changed_percent"),
                   field<&G::max_changed_files>("max_changed_files"));
}

/// Dump files or images a `files` destination keeps per database or machine, when not given.
inline constexpr std::uint32_t kDefaultKeep = 14;
/// The id of the one destination of a plan converted from the older form.
inline constexpr std::string_view kOlderFormTargetId = "main";

/// One destination of a plan, with its own schedule and settings.
struct Target {
  /// "" for a new destination until `assign_missing_target_ids`.
  std::string id;
  Place destination;
  Schedule schedule;
  Engine engine = Engine::Files;
  Mode mode = Mode::Copy;
  bool skip_existing = false;
  Retention retention = kDefaultRetention;
  std::uint32_t keep = kDefaultKeep;
  /// KiB per second; 0 is unlimited.
  std::uint32_t bandwidth_kib = 0;
  friend bool operator==(const Target&, const Target&) = default;
};
constexpr auto record_layout(std::type_identity<Target>) {
  using T = Target;
  return record<T>("Target", field<&T::id>("id").defaulted(), field<&T::destination>("destination"),
                   field<&T::schedule>("schedule"), field<&T::engine>("engine").defaulted(),
                   field<&T::mode>("mode").defaulted(), field<&T::skip_existing>("skip_existing").defaulted(),
                   field<&T::retention>("retention").defaulted(), field<&T::keep>("keep").defaulted(),
                   field<&T::bandwidth_kib>("bandwidth_kib").defaulted());
}

/// A plan's settings as they are read: all eighteen keys, before conversion.
struct JobSpecWire {
  std::string name;
  std::optional<Source> source;
  std::optional<std::vector<Target>> targets;
  std::optional<Direction> direction;
  std::optional<QueltPlace> quelt;
  std::optional<Place> other;
  std::optional<Mode> mode;
  bool skip_existing = false;
  std::optional<Schedule> schedule;
  std::uint32_t bandwidth_kib = 0;
  Engine engine = Engine::Files;
  Retention retention = kDefaultRetention;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  GuardSettings guard;
  DataKind data_kind = DataKind::BusinessData;
  std::string before_command;
  bool use_vss = false;
  friend bool operator==(const JobSpecWire&, const JobSpecWire&) = default;
};
constexpr auto record_layout(std::type_identity<JobSpecWire>) {
  using J = JobSpecWire;
  return record<J>("JobSpecWire", field<&J::name>("name"), field<&J::source>("source").defaulted(),
                   field<&J::targets>("targets").defaulted(), field<&J::direction>("direction").defaulted(),
                   field<&J::quelt>("quelt").defaulted(), field<&J::other>("other").defaulted(),
                   field<&J::mode>("mode").defaulted(), field<&J::skip_existing>("skip_existing").defaulted(),
                   field<&J::schedule>("schedule").defaulted(), field<&J::bandwidth_kib>("bandwidth_kib").defaulted(),
                   field<&J::engine>("engine").defaulted(), field<&J::retention>("retention").defaulted(),
                   field<&J::include>("include").defaulted(), field<&J::exclude>("exclude").defaulted(),
                   field<&J::guard>("guard").defaulted(), field<&J::data_kind>("data_kind").defaulted(),
                   field<&J::before_command>("before_command").defaulted(), field<&J::use_vss>("use_vss").defaulted());
}

/// A plan's settings as the program keeps them; written as the nine current keys.
struct PlanSpec {
  std::string name;
  Source source;
  std::vector<Target> targets;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  GuardSettings guard;
  DataKind data_kind = DataKind::BusinessData;
  /// "" for none.
  std::string before_command;
  bool use_vss = false;
  friend bool operator==(const PlanSpec&, const PlanSpec&) = default;
};
// The write table; reading goes through `JobSpecWire` (the Codec below), so the name is the one
// the reader's texts use.
constexpr auto record_layout(std::type_identity<PlanSpec>) {
  using P = PlanSpec;
  return record<P>("JobSpecWire", field<&P::name>("name"), field<&P::source>("source"),
                   field<&P::targets>("targets"), field<&P::include>("include"), field<&P::exclude>("exclude"),
                   field<&P::guard>("guard"), field<&P::data_kind>("data_kind"),
                   field<&P::before_command>("before_command"), field<&P::use_vss>("use_vss"));
}

inline constexpr std::string_view kPlanNeedsTargets = "a plan needs a source and its destinations";
inline constexpr std::string_view kPlanNeedsDestination = "a plan needs a source and a destination";

/// Turns a read specification into a `PlanSpec`: the current form as it is; one of "source"
/// and "targets" alone is refused (`kPlanNeedsTargets`); neither is the older form, which needs
/// "direction", "quelt" and "other" (else `kPlanNeedsDestination`) and becomes one target
/// "main". Checks nothing else; no input or output.
std::expected<PlanSpec, std::string> plan_from_wire(JobSpecWire wire);

/// Gives every target whose id is "" twelve random lower-case hexadecimal digits (the start of a
/// random version-4 UUID without hyphens). For plans the user saves, never for stored ones.
void assign_missing_target_ids(PlanSpec& spec);

/// Reads a `JobSpecWire` and converts it; a refusal fails the read with its text (after the
/// value, with the position, when reading text).
template <>
struct Codec<PlanSpec> {
  static void read(TextReader& in, PlanSpec& out);
  static void read(const Json& in, PlanSpec& out);
  static void write(JsonWriter& w, const PlanSpec& value) {
    detail::write_record(w, layout_v<PlanSpec>.view(), &value);
  }
};

}  // namespace quelt::records
