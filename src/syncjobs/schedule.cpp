/*
 * Works out when each backup target is next due, in the computer's local time. For calendar
 * schedules next_run_time goes through the dates from today on, turns each fitting one into an
 * instant with local_run_time and takes the first after now. Wall-clock times are handled as
 * seconds counted as if they were UTC, and the zone's offset is found by asking localtime_r.
 * set_next_runs writes the results into the target states, where due_targets later compares them
 * with the clock.
 */
#include "syncjobs/schedule.hpp"

#include <time.h>

#include <algorithm>
#include <array>

#include "syncjobs/sync_store.hpp"

namespace quelt::syncjobs {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Today, tomorrow and one day more, which leaves room for a date without a usable time.
constexpr int kDailyDaysScanned = 3;
// Fifteen days hold today's weekday three times and each other weekday twice, so a time already
// past today still finds a later date.
constexpr int kWeeklyDaysScanned = 15;
// Enough for day 31, as no two neighbouring months both lack it: after 31 January, February is
// passed over and 31 March is found.
constexpr int kMonthsScanned = 3;
constexpr int kYearsScanned = 3;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the very end. For 1970-01-01 this
  // gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Division rounds toward zero; taking 399 off a negative year makes it round down, which keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February get back the year that days_from_civil takes off.
  return {static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 has no days, so a schedule naming one fails the day check in
  // next_run_time, and the array is not read out of bounds.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// The local wall-clock time of an instant, as seconds counted as if it were UTC.
std::optional<std::int64_t> local_seconds_of(std::int64_t instant) {
  const time_t t = static_cast<time_t>(instant);
  tm local{};
  if (!localtime_r(&t, &local)) return std::nullopt;
  return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday)) *
             kSecondsPerDay +
         local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// The instants whose local time is `wall` (wall-clock seconds as if UTC): none in a gap, two when
// the clock was set back. The offsets in force near it are tried one by one.
std::optional<std::int64_t> earliest_instant_of(std::int64_t wall) {
  std::optional<std::int64_t> best;
  // Probes up to a day on each side reach the offsets before and after a nearby clock change,
  // although wall itself is off from the true instant by the zone's offset.
  for (const std::int64_t probe :
       {wall - kSecondsPerDay, wall - kSecondsPerDay / 2, wall, wall + kSecondsPerDay / 2, wall + kSecondsPerDay}) {
    const auto local = local_seconds_of(probe);
    if (!local) continue;
    const std::int64_t candidate = wall - (*local - probe);
    // Each guess is read back. When 02:00 at UTC+1 jumps to 03:00 at UTC+2, 02:30 gives the
    // guesses 01:30 and 00:30 UTC, which read 03:30 and 01:30, so neither counts. When 03:00 at
    // UTC+2 goes back to 02:00 at UTC+1, 00:30 and 01:30 UTC both read 02:30, and the earlier is
    // kept.
    if (local_seconds_of(candidate) == wall && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

CivilDate local_date_of(std::int64_t now) {
  const auto wall = local_seconds_of(now).value_or(now);
  // Rounds down before 1970 too: wall -1 gives day -1, where plain division would give day 0.
  return civil_from_days(wall >= 0 ? wall / kSecondsPerDay : (wall - kSecondsPerDay + 1) / kSecondsPerDay);
}

// Monday = 0.
unsigned weekday_of(std::int64_t days) { return static_cast<unsigned>(((days % 7) + 7 + 3) % 7); }

// Strictly later, so that a calculation made exactly at a run time gives the following date and
// not the same one again.
std::optional<std::int64_t> first_later(std::optional<std::int64_t> candidate, std::int64_t now) {
  if (candidate && *candidate > now) return candidate;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> local_run_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  if (hour >= 24 || minute >= 60) return std::nullopt;
  const std::int64_t wall = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60;
  if (auto instant = earliest_instant_of(wall)) return instant;
  // Skipped by a clock set forward: the same local time an hour later.
  return earliest_instant_of(wall + 3600);
}

std::optional<std::int64_t> next_run_time(const records::Schedule& schedule, std::int64_t now,
                                          std::optional<std::int64_t> last_run_start) {
  using namespace records;
  if (std::holds_alternative<ManualSchedule>(schedule)) return std::nullopt;
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    const std::int64_t step = static_cast<std::int64_t>(interval->minutes) * 60;
    // With 60 minutes and a last start at 10:00, a call at 10:20 gives 11:00. At 11:30 that time
    // has passed, and the interval counts from now, giving 12:30.
    if (last_run_start && *last_run_start + step > now) return *last_run_start + step;
    return now + step;
  }
  const CivilDate today = local_date_of(now);
  const std::int64_t today_days = days_from_civil(today.year, today.month, today.day);
  if (const auto* daily = std::get_if<DailySchedule>(&schedule)) {
    for (int i = 0; i < kDailyDaysScanned; ++i) {
      const CivilDate date = civil_from_days(today_days + i);
      if (auto at = first_later(local_run_time(date.year, date.month, date.day, daily->hour, daily->minute), now)) {
        return at;
      }
    }
    return std::nullopt;
  }
  if (const auto* weekly = std::get_if<WeeklySchedule>(&schedule)) {
    const unsigned weekday = std::min<unsigned>(weekly->weekday, 6);
    for (int i = 0; i < kWeeklyDaysScanned; ++i) {
      if (weekday_of(today_days + i) != weekday) continue;
      const CivilDate date = civil_from_days(today_days + i);
      if (auto at = first_later(local_run_time(date.year, date.month, date.day, weekly->hour, weekly->minute), now)) {
        return at;
      }
    }
    return std::nullopt;
  }
  if (const auto* monthly = std::get_if<MonthlySchedule>(&schedule)) {
    for (int i = 0; i < kMonthsScanned; ++i) {
      // Counted from zero so that the division carries the year: December gives 11 + 1 = 12, which
      // is month 1 of the next year.
      const int months = static_cast<int>(today.month) - 1 + i;
      const int year = today.year + months / 12;
      const auto month = static_cast<unsigned>(months % 12 + 1);
      // A month without the wanted day is passed over, not given its last day instead.
      if (monthly->day >= 32 || monthly->day == 0 || monthly->day > days_in_month(year, month)) continue;
      if (auto at = first_later(local_run_time(year, month, monthly->day, monthly->hour, monthly->minute), now)) {
        return at;
      }
    }
    return std::nullopt;
  }
  // std::get throws for any other alternative, so a new kind of schedule needs its own branch
  // above.
  const auto& yearly = std::get<YearlySchedule>(schedule);
  for (int i = 0; i < kYearsScanned; ++i) {
    const int year = today.year + i;
    if (yearly.day == 0 || yearly.day > days_in_month(year, yearly.month)) continue;
    if (auto at = first_later(local_run_time(year, yearly.month, yearly.day, yearly.hour, yearly.minute), now)) {
      return at;
    }
  }
  return std::nullopt;
}

void set_next_runs(records::StoredPlan& plan, std::int64_t now) {
  for (auto& state : plan.targets) {
    const auto* target = find_target(plan.spec, state.target_id);
    // A state whose target is no longer in the plan loses its next run as well, so due_targets
    // cannot offer it.
    if (!plan.enabled || !target) {
      state.next_run.reset();
      continue;
    }
    const auto last_start = state.last_run ? std::optional(state.last_run->started_at) : std::nullopt;
    state.next_run = next_run_time(target->schedule, now, last_start);
  }
}

std::vector<DueTarget> due_targets(const records::SyncData& data, std::int64_t now) {
  std::vector<DueTarget> due;
  for (const auto& plan : data.jobs) {
    if (!plan.enabled) continue;
    for (const auto& state : plan.targets) {
      if (state.blocked || !state.next_run || *state.next_run > now) continue;
      // Exactly 600 seconds late is still a scheduled run; 601 makes it a catch-up. Targets
      // already running are not left out here, as scheduler_pass does that.
      const auto trigger =
          now - *state.next_run > kCatchUpAfterSeconds ? records::RunTrigger::CatchUp : records::RunTrigger::Schedule;
      due.push_back({plan.id, state.target_id, trigger});
    }
  }
  return due;
}

bool report_due(const records::SyncData& data, std::int64_t now) {
  const auto& reporting = data.reporting;
  if (!reporting.place) return false;
  return !reporting.last_published_at || now - *reporting.last_published_at > kReportDueAfterSeconds;
}

}  // namespace quelt::syncjobs
