/*
 * Checks the status report a machine publishes about its backup plans, and the reader that
 * collects such reports. `store` builds one set of plans with the help of `target` and `plan`;
 * `machine_report` turns it into one entry per destination, whose texts, state and second-copy
 * mark are then compared. The display texts and the overlap rules behind those entries have tests
 * of their own. The last test feeds mixed texts to `read_machine_reports`, which keeps the whole
 * ones and drops the rest.
 */
#include "records/backup/machine_report.hpp"

#include <gtest/gtest.h>

namespace quelt::records {
namespace {

// Every target gets the same hourly schedule, since no test here looks at it; tests vary only the
// id, the place and the engine.
Target target(std::string id, Place destination, Engine engine = Engine::Files) {
  Target t;
  t.id = std::move(id);
  t.destination = std::move(destination);
  t.schedule = IntervalSchedule{60};
  t.engine = engine;
  return t;
}

StoredPlan plan(std::string id, std::string name, Source source, std::vector<Target> targets) {
  StoredPlan p;
  p.id = std::move(id);
  p.spec.name = std::move(name);
  p.spec.source = std::move(source);
  p.spec.targets = std::move(targets);
  p.created_at = 1700000000;
  // Gives each destination an empty state with a matching id. The loop reads `p.spec.targets`
  // because the parameter has already been moved from.
  for (const auto& t : p.spec.targets) p.targets.push_back(TargetState{.target_id = t.id});
  return p;
}

// Two plans back up one folder written in two letter cases; one of them keeps an encrypted copy
// whose backup has its key saved; a third dumps databases to a folder nobody else touches.
SyncData store() {
  SyncData data;
  data.jobs.push_back(plan("A", "Docs", LocalSource{"C:/Data/Docs"},
                           {target("t1", QueltPlace{"p", "b", ""}),
                            target("t2", QueltPlace{"p", "vault", "docs/"}, Engine::Encrypted)}));
  // No connection with the id "gone" is stored, so the report has to do without its name.
  data.jobs.push_back(plan("B", "Docs again", LocalSource{"C:/Data/Docs/"},
                           {target("t3", ConnectionPlace{"gone", "//offsite/docs"})}));
  data.jobs.push_back(plan("C", "Databases", DatabaseSource{.engine = DbEngine::Postgres, .host = "db", .port = 5432},
                           {target("t4", LocalPlace{"/srv/dumps"})}));
  // Plan A is switched off, and its first destination alone gets a run, an earlier success and a
  // block. This lets the test see that state is not carried over to the second destination.
  data.jobs[0].enabled = false;
  RunRecord run;
  run.status = RunStatus::Warning;
  run.started_at = 10;
  run.finished_at = 20;
  data.jobs[0].targets[0].last_run = run;
  data.jobs[0].targets[0].last_success_at = 5;
  data.jobs[0].targets[0].blocked = BlockedRun{};
  Repository repo;
  // The same place as destination t2, which is how the saved key is found for that entry.
  repo.place.place = QueltPlace{"p", "vault", "docs/"};
  repo.key_saved_at = 30;
  data.repositories.push_back(repo);
  return data;
}

TEST(MachineReport, OneEntryPerDestinationWithItsTextsStateAndSecondCopy) {
  const SyncData data = store();
  // The given name holds only white space, so the report falls back to the host name.
  const auto report = machine_report(data, {"m-1", "  \t", "host-7", "linux x86_64", "1.2.3"}, 99);
  EXPECT_EQ(report.machine_name, "host-7");
  // Plan A has two destinations, B and C one each, and the entries keep that order. The checks
  // below index by it.
  ASSERT_EQ(report.plans.size(), 4u);

  const auto& files = report.plans[0];
  EXPECT_EQ(files.id, "A");
  EXPECT_EQ(files.target_id, "t1");
  EXPECT_EQ(files.source, "C:/Data/Docs");
  // A bucket, a slash and the prefix, which is empty here.
  EXPECT_EQ(files.destination, "b/");
  EXPECT_EQ(files.destination_kind, "storage");
  EXPECT_EQ(files.last_status, RunStatus::Warning);
  // The time the run finished (20), not the time it started (10).
  EXPECT_EQ(files.last_run_at, 20);
  EXPECT_EQ(files.last_success_at, 5);
  EXPECT_TRUE(files.blocked);
  EXPECT_FALSE(files.enabled);
  // Retention and the saved key say something only about encrypted copies, so a plain file copy
  // leaves both empty.
  EXPECT_EQ(files.retention, std::nullopt);
  EXPECT_EQ(files.key_saved, std::nullopt);

  const auto& encrypted = report.plans[1];
  EXPECT_EQ(encrypted.id, "A");
  EXPECT_EQ(encrypted.retention, kDefaultRetention);
  EXPECT_EQ(encrypted.key_saved, true);
  // The other destination of the same plan has a status, but this one has not run yet.
  EXPECT_EQ(encrypted.last_status, std::nullopt);

  // An unknown connection is shown by a general word instead of its name, and the two leading
  // slashes become one.
  EXPECT_EQ(report.plans[2].destination, "connection: /offsite/docs");
  EXPECT_EQ(report.plans[2].source_kind, "local");
  // An empty list of databases stands for all of them.
  EXPECT_EQ(report.plans[3].source, "PostgreSQL db:5432 (all databases)");
  EXPECT_EQ(report.plans[3].source_kind, "database");

  // A has two destinations; B reads A's folder (with a trailing separator); C is alone.
  EXPECT_TRUE(report.plans[0].second_copy);
  EXPECT_TRUE(report.plans[1].second_copy);
  EXPECT_TRUE(report.plans[2].second_copy);
  EXPECT_FALSE(report.plans[3].second_copy);
  // Paths compare case-sensitively: the same folder in other letters is another folder.
  SyncData other_case = data;
  // Changes only the copy. B then no longer reads the folder of A, and with a single destination
  // of its own it loses the mark.
  std::get<LocalSource>(other_case.jobs[1].spec.source).path = "c:/data/docs/";
  EXPECT_FALSE(machine_report(other_case, {"m-1", "", "h", "linux x86_64", "1"}, 99).plans[2].second_copy);

  // The published text reads back as the same report, and a plan-less store reports [].
  const auto text = write_pretty(report);
  ASSERT_TRUE(text);
  EXPECT_EQ(read_text<MachineReport>(*text), report);
  // White space around a given name is trimmed, so " Front desk " is used and the host name "h" is
  // not.
  const auto empty = machine_report(SyncData{}, {"m-2", " Front desk ", "h", "linux x86_64", "1"}, 1);
  EXPECT_EQ(empty.machine_name, "Front desk");
  EXPECT_EQ(*write_compact(empty),
            R"({"format":"quelt-data-machine-status","version":1,"machine_id":"m-2","machine_name":"Front desk",)"
            R"("os":"linux x86_64","app_version":"1","published_at":1,"plans":[]})");
}

TEST(MachineReport, DisplayTextsOfEachPlaceAndSource) {
  SyncData data;
  Connection c;
  c.id = "c1";
  c.name = "NAS";
  c.kind = SmbConnection{};
  data.connections.push_back(c);
  // A known connection gives its name and kind; the unknown "c2" gives the general word, and its
  // empty path is shown as "/". Databases and machines are joined with a comma and a space.
  const std::vector<std::pair<Source, std::string>> sources = {
      {ConnectionSource{"c1", "/share/x"}, "NAS (SMB): /share/x"},
      {ConnectionSource{"c2", ""}, "connection: /"},
      {QueltPlace{"p", "b", "a/b/"}, "b/a/b/"},
      {DatabaseSource{.engine = DbEngine::Mysql, .host = "h", .port = 3306, .databases = {"x", "y"}},
       "MySQL / MariaDB h:3306 (x, y)"},
      {ImageSource{.platform = ImagePlatform::Lvm, .machines = {"vm1", "vm2"}}, "Lvm vm1, vm2"},
  };
  for (const auto& [source, text] : sources) EXPECT_EQ(source_display_text(source, data.connections), text);
}

TEST(MachineReport, OverlapOfPlaces) {
  // Paths are compared by whole parts: "/data" holds "/data/sub" but not "/database", and a slash
  // at the end makes no difference. On a connection the leading slash does not count either, and
  // an empty path covers the whole connection. Places of different kinds, or with different
  // connection or profile ids, do not overlap even when their paths are equal.
  const std::vector<std::tuple<Place, Place, bool>> cases = {
      {LocalPlace{"/Data"}, LocalPlace{"/Data/sub"}, true},
      // Paths on this computer compare case-sensitively, as its file systems do.
      {LocalPlace{"/Data"}, LocalPlace{"/data/sub"}, false},
      {LocalPlace{"/data"}, LocalPlace{"/database"}, false},
      {LocalPlace{"/Ärger/"}, LocalPlace{"/Ärger"}, true},
      {LocalPlace{"/Ärger/"}, LocalPlace{"/ärger"}, false},
      {ConnectionPlace{"c", "/a"}, ConnectionPlace{"c", "a/b"}, true},
      {ConnectionPlace{"c", "a"}, ConnectionPlace{"d", "a"}, false},
      {ConnectionPlace{"c", ""}, ConnectionPlace{"c", "anything"}, true},
      {QueltPlace{"p", "b", "x/"}, QueltPlace{"p", "b", "x/y/"}, true},
      {QueltPlace{"p", "b", "x/"}, QueltPlace{"q", "b", "x/"}, false},
      {LocalPlace{"/x"}, QueltPlace{"p", "b", "/x"}, false},
  };
  for (const auto& [a, b, overlap] : cases) {
    EXPECT_EQ(places_overlap(a, b), overlap);
    // Overlap must not depend on which place comes first, so each pair is tried both ways.
    EXPECT_EQ(places_overlap(b, a), overlap);
  }
  const Source db = DatabaseSource{.engine = DbEngine::Postgres, .host = "h", .port = 1};
  EXPECT_TRUE(sources_overlap(db, db));
  // Even the root folder does not overlap with a database source, since the kinds differ.
  EXPECT_FALSE(sources_overlap(db, LocalSource{"/"}));
}

TEST(MachineReport, ReaderKeepsOnlyWholeReportsOfTheFormatSortedByName) {
  // Builds a valid report with no plans; each caller changes just the name, the format or the
  // version.
  const auto text = [](std::string name, std::string format = "quelt-data-machine-status", int version = 1) {
    return R"({"format":")" + format + R"(","version":)" + std::to_string(version) + R"(,"machine_id":"id","machine_name":")" +
           name + R"(","os":"linux x86_64","app_version":"1","published_at":5,"plans":[]})";
  };
  // Version 7 is still accepted, while the format must match in letter case. A missing `os`, a
  // character after the report, or one incomplete plan drops the whole report, without disturbing
  // the others.
  const std::vector<std::string> texts = {
      text("beta"),
      text("Alpha", "quelt-data-machine-status", 7),
      text("Gamma", "Quelt-Data-Machine-Status"),
      R"({"format":"quelt-data-machine-status","version":1,"machine_id":"x","machine_name":"NoOs","app_version":"1","published_at":5,"plans":[]})",
      text("Émile"),
      text("delta") + "x",
      R"({"format":"quelt-data-machine-status","version":1,"machine_id":"x","machine_name":"BadPlan","os":"o","app_version":"1","published_at":5,"plans":[{"id":"a"}]})",
  };
  std::vector<std::string> names;
  for (const auto& r : read_machine_reports(texts)) names.push_back(r.machine_name);
  // The order comes from the names, as "beta" was given before "Alpha". "Émile" comes last because
  // its first letter lies outside ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Émile"}));
}

}  // namespace
}  // namespace quelt::records
