/*
 * Turns the wire form of a plan, current or older, into the one form the program keeps, and fills
 * in ids for new destinations. Both readers fill a local wire record, convert it and assign the
 * result only when conversion succeeds; they differ in how a refusal is raised.
 */
#include "records/backup/plan.hpp"

#include <utility>

#include "base/uuid.hpp"

namespace quelt::records {
namespace {

constexpr std::size_t kTargetIdLength = 12;

PlanSpec plan_keys(JobSpecWire& wire) {
  PlanSpec spec;
  spec.name = std::move(wire.name);
  spec.include = std::move(wire.include);
  spec.exclude = std::move(wire.exclude);
  spec.guard = wire.guard;
  spec.data_kind = wire.data_kind;
  spec.before_command = std::move(wire.before_command);
  spec.use_vss = wire.use_vss;
  return spec;
}

}  // namespace

std::expected<PlanSpec, std::string> plan_from_wire(JobSpecWire wire) {
  if (wire.source && wire.targets) {
    // Older-form keys present beside both current ones are dropped here. Presence alone counts, so
    // an empty list of targets passes.
    PlanSpec spec = plan_keys(wire);
    spec.source = std::move(*wire.source);
    spec.targets = std::move(*wire.targets);
    return spec;
  }
  if (wire.source || wire.targets) return std::unexpected(std::string(kPlanNeedsTargets));
  if (!wire.direction || !wire.quelt || !wire.other) return std::unexpected(std::string(kPlanNeedsDestination));

  PlanSpec spec = plan_keys(wire);
  Target target;
  target.id = std::string(kOlderFormTargetId);
  // `quelt` is the destination in this direction and the source in the other; `other` takes the
  // opposite part.
  if (*wire.direction == Direction::ToQuelt) {
    spec.source = source_of_place(*wire.other);
    target.destination = std::move(*wire.quelt);
  } else {
    spec.source = std::move(*wire.quelt);
    target.destination = std::move(*wire.other);
  }
  target.schedule = wire.schedule ? std::move(*wire.schedule) : Schedule{ManualSchedule{}};
  target.engine = wire.engine;
  target.mode = wire.mode.value_or(Mode::Copy);
  target.skip_existing = wire.skip_existing;
  target.retention = wire.retention;
  target.keep = kDefaultKeep;
  target.bandwidth_kib = wire.bandwidth_kib;
  spec.targets.push_back(std::move(target));
  return spec;
}

void assign_missing_target_ids(PlanSpec& spec) {
  for (auto& target : spec.targets) {
    if (!target.id.empty()) continue;
    std::string hex;
    // The first two UUID groups, 8 and 4 digits, make up the twelve; stopping there leaves out the
    // fixed version digit that opens the third group.
    for (const char c : random_uuid_v4()) {
      if (c != '-') hex += c;
      if (hex.size() == kTargetIdLength) break;
    }
    target.id = std::move(hex);
  }
}

void Codec<PlanSpec>::read(TextReader& in, PlanSpec& out) {
  JobSpecWire wire;
  Codec<JobSpecWire>::read(in, wire);
  auto spec = plan_from_wire(std::move(wire));
  // `fail` must not return, since `spec` holds no value to move from after a refusal.
  if (!spec) in.fail(spec.error());
  out = std::move(*spec);
}

void Codec<PlanSpec>::read(const Json& in, PlanSpec& out) {
  JobSpecWire wire;
  Codec<JobSpecWire>::read(in, wire);
  auto spec = plan_from_wire(std::move(wire));
  if (!spec) throw_read_error(std::move(spec.error()));
  out = std::move(*spec);
}

}  // namespace quelt::records
