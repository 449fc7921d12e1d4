// Next run times in the computer's local time: every schedule kind, in a European and an
// American zone across both clock changes of 2024. The expected instants were computed with
// Python's zoneinfo; each case sets TZ itself.

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "syncjobs/scheduler.hpp"

namespace quelt::syncjobs {
namespace {

using namespace records;

// Sets TZ for one scope and puts the earlier value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer hold the old text once the variable changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps its own zone state; tzset makes it read the new TZ before local times
    // are computed.
    tzset();
  }
  // TZ belongs to the whole process, so leaving it changed would shift local times in tests that
  // run later.
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was unset must be removed again, since an empty TZ does not mean the same
      // as none: without one the system's own zone applies.
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would put the old value back a second time, possibly in the middle of another scope.
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  // Empty when TZ was not set at construction, which the destructor tells apart from a value that
  // was set but blank.
  std::optional<std::string> saved_;
};

// One row of the table: the zone to switch to, the inputs of next_run_time and its expected
// result. Times are Unix seconds, so they mean the same instant in any zone.
struct Case {
  std::string name;
  const char* zone;
  Schedule schedule;
  std::int64_t now;
  // Filled only in interval rows; the calendar schedules here are given no earlier start.
  std::optional<std::int64_t> last_start;
  // No value means the schedule has no next run: manual, an impossible day or time, or no match in
  // the span that is searched.
  std::optional<std::int64_t> expected;
};

TEST(NextRunTime, EverySchedulePerZone) {
  constexpr const char* kUtc = "UTC";
  constexpr const char* kBerlin = "Europe/Berlin";
  constexpr const char* kNewYork = "America/New_York";
  constexpr std::int64_t kNow = 1'717'236'000;  // 2024-06-01 10:00 UTC
  // An interval counts from the last start while that lands after now: started 600 s ago, 3600 -
  // 600 leaves 3000 s. Otherwise, or with no earlier run, it counts from now. Calendar times must
  // also lie strictly after now, so 10:00 asked at 10:00 gives the next day. Weekdays run from 0
  // for Monday to 6 for Sunday, and yearly rows give month, day, hour, minute. For 29 February,
  // asking on 2025-03-01 finds nothing, while asking on 2027-03-01 finds 2028-02-29 08:00.
  const std::vector<Case> cases = {
      {"manual", kUtc, ManualSchedule{}, kNow, std::nullopt, std::nullopt},
      {"interval, started 10 min ago", kUtc, IntervalSchedule{60}, kNow, kNow - 600, kNow + 3000},
      {"interval, started 3 h ago", kUtc, IntervalSchedule{60}, kNow, kNow - 10'800, kNow + 3600},
      {"interval, never run", kUtc, IntervalSchedule{60}, kNow, std::nullopt, kNow + 3600},
      {"interval, started exactly one interval ago", kUtc, IntervalSchedule{60}, kNow, kNow - 3600, kNow + 3600},
      {"daily at now is tomorrow", kUtc, DailySchedule{10, 0}, kNow, std::nullopt, 1'717'322'400},
      {"daily one second later than now is today", kUtc, DailySchedule{10, 0}, kNow - 1, std::nullopt, kNow},
      {"daily in New York", kNewYork, DailySchedule{6, 15}, 1'719'849'600, std::nullopt, 1'719'915'300},
      // Clocks forward: 02:30 does not exist, 03:30 is taken.
      {"Berlin spring forward", kBerlin, DailySchedule{2, 30}, 1'711'839'600, std::nullopt, 1'711'848'600},
      {"New York spring forward", kNewYork, DailySchedule{2, 30}, 1'710'046'800, std::nullopt, 1'710'055'800},
      // Clocks back: the first of the two instants.
      {"Berlin fall back", kBerlin, DailySchedule{2, 30}, 1'729'980'000, std::nullopt, 1'729'989'000},
      {"New York fall back", kNewYork, DailySchedule{1, 30}, 1'730'606'400, std::nullopt, 1'730'611'800},
      // Between the two instants: the first has passed, so the next day.
      {"Berlin after both 02:30", kBerlin, DailySchedule{2, 30}, 1'729'993'500, std::nullopt, 1'730'079'000},
      {"weekly Monday from a Wednesday", kBerlin, WeeklySchedule{0, 9, 0}, 1'715'767'200, std::nullopt, 1'716'188'400},
      {"weekly weekday 9 counts as Sunday", kBerlin, WeeklySchedule{9, 9, 0}, 1'715'767'200, std::nullopt,
       1'716'102'000},
      {"monthly 31st skips April", kUtc, MonthlySchedule{31, 10, 0}, 1'711'929'600, std::nullopt, 1'717'149'600},
      {"monthly day 32 never", kUtc, MonthlySchedule{32, 10, 0}, 1'711'929'600, std::nullopt, std::nullopt},
      {"yearly 29 February not within 3 years", kUtc, YearlySchedule{2, 29, 8, 0}, 1'740'787'200, std::nullopt,
       std::nullopt},
      {"yearly 29 February in a leap year", kUtc, YearlySchedule{2, 29, 8, 0}, 1'803'859'200, std::nullopt,
       1'835'424'000},
      // Weekly, monthly and yearly times on the days the clocks change, in both zones.
      {"weekly Sunday 02:30, Berlin spring forward", kBerlin, WeeklySchedule{6, 2, 30}, 1'711'796'400, std::nullopt,
       1'711'848'600},
      {"weekly Sunday 02:30, Berlin fall back", kBerlin, WeeklySchedule{6, 2, 30}, 1'729'936'800, std::nullopt,
       1'729'989'000},
      {"weekly Sunday 02:30, New York spring forward", kNewYork, WeeklySchedule{6, 2, 30}, 1'710'003'600,
       std::nullopt, 1'710'055'800},
      {"weekly Sunday 01:30, New York fall back", kNewYork, WeeklySchedule{6, 1, 30}, 1'730'563'200, std::nullopt,
       1'730'611'800},
      {"weekly, New York between both 01:30", kNewYork, WeeklySchedule{6, 1, 30}, 1'730'613'600, std::nullopt,
       1'731'220'200},
      {"monthly 31st 02:30, Berlin spring forward", kBerlin, MonthlySchedule{31, 2, 30}, 1'710'500'400, std::nullopt,
       1'711'848'600},
      {"monthly 27th 02:30, Berlin fall back", kBerlin, MonthlySchedule{27, 2, 30}, 1'727'776'800, std::nullopt,
       1'729'989'000},
      {"monthly 10th 02:30, New York spring forward", kNewYork, MonthlySchedule{10, 2, 30}, 1'708'448'400,
       std::nullopt, 1'710'055'800},
      {"monthly 3rd 01:30, New York fall back", kNewYork, MonthlySchedule{3, 1, 30}, 1'729'440'000, std::nullopt,
       1'730'611'800},
      {"yearly 31 March 02:30, Berlin spring forward", kBerlin, YearlySchedule{3, 31, 2, 30}, 1'704'106'800,
       std::nullopt, 1'711'848'600},
      {"yearly 27 October 02:30, Berlin fall back", kBerlin, YearlySchedule{10, 27, 2, 30}, 1'717'236'000,
       std::nullopt, 1'729'989'000},
      {"yearly 10 March 02:30, New York spring forward", kNewYork, YearlySchedule{3, 10, 2, 30}, 1'704'128'400,
       std::nullopt, 1'710'055'800},
      {"yearly 3 November 01:30, New York fall back", kNewYork, YearlySchedule{11, 3, 1, 30}, 1'717'257'600,
       std::nullopt, 1'730'611'800},
      {"hour 24 is no time", kUtc, DailySchedule{24, 0}, kNow, std::nullopt, std::nullopt},
      {"minute 60 is no time", kUtc, WeeklySchedule{1, 1, 60}, kNow, std::nullopt, std::nullopt},
  };
  // Worked row, weekly 01:30 between both instants in New York: now is 06:00 UTC on 3 November,
  // the first 01:30 was at 05:30 UTC, so the result is the following Sunday at 06:30 UTC, 169
  // hours after that first instant because standard time has begun.
  for (const auto& c : cases) {
    // Must be built before next_run_time is called and live until the comparison is done; it ends
    // with the loop body, so one row's zone does not reach the next.
    ZoneScope zone(c.zone);
    EXPECT_EQ(next_run_time(c.schedule, c.now, c.last_start), c.expected) << c.name;
  }
}

// Covers which targets are picked at a given moment and with which trigger. The time is passed in,
// so the limits can be tested to the second without waiting.
TEST(DueTargets, LatenessBlockedAndDisabled) {
  constexpr std::int64_t kNow = 1'000'000;
  SyncData data;
  StoredPlan plan;
  plan.id = "p";
  plan.enabled = true;
  const auto state = [](std::string id, std::optional<std::int64_t> next, bool blocked = false) {
    TargetState s;
    s.target_id = std::move(id);
    s.next_run = next;
    // The blocked target's next run is 5 s in the past, so only the block can keep it out of the
    // result.
    if (blocked) s.blocked = BlockedRun{"r", 1, {}};
    return s;
  };
  // The rows sit on both sides of the limits: a run due exactly now counts and one a second ahead
  // does not; 600 s late is still an ordinary scheduled run, 601 s late is a catch-up.
  plan.targets = {state("now", kNow),
                  state("later", kNow + 1),
                  state("600 late", kNow - 600),
                  state("601 late", kNow - 601),
                  state("blocked", kNow - 5, true),
                  state("none", std::nullopt)};
  data.jobs.push_back(plan);
  // Copied with the same targets, three of which would be due, so their absence from the result
  // comes from the plan being disabled.
  StoredPlan disabled = plan;
  disabled.id = "off";
  disabled.enabled = false;
  data.jobs.push_back(disabled);

  // The comparison is of whole vectors, so the order counts too: targets come out in the order the
  // plan holds them.
  const std::vector<DueTarget> expected = {{"p", "now", RunTrigger::Schedule},
                                           {"p", "600 late", RunTrigger::Schedule},
                                           {"p", "601 late", RunTrigger::CatchUp}};
  EXPECT_EQ(due_targets(data, kNow), expected);
}

// Without a place to publish to, no report is due; once a place is set and nothing has been
// published yet, it is due at once.
TEST(DueTargets, ReportIsDueAfterSixHours) {
  SyncData data;
  EXPECT_FALSE(report_due(data, 100'000));
  data.reporting.place = QueltPlace{"p", "b", ""};
  EXPECT_TRUE(report_due(data, 100'000));
  // Six hours are 21,600 s. Exactly that age is not yet due; one second more is.
  data.reporting.last_published_at = 100'000 - 21'600;
  EXPECT_FALSE(report_due(data, 100'000));
  data.reporting.last_published_at = 100'000 - 21'601;
  EXPECT_TRUE(report_due(data, 100'000));
}

}  // namespace
}  // namespace quelt::syncjobs
