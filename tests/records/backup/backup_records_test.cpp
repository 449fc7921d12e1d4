// Golden tables of the backup records: each input read and written back compact, or the
// reader's exact error text with its position.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "records/backup/connections.hpp"
#include "records/backup/history.hpp"
#include "records/backup/places.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/repositories.hpp"
#include "records/backup/sources.hpp"
#include "records/record.hpp"

namespace quelt::records {
namespace {

// What reading `text` as T gives: the compact text written back, or "error: " and the text.
template <class T>
std::string round_trip(std::string_view text) {
  // The result holds either a value or an error text. For input text that error already ends in
  // its line and column, so the tables compare the position as well as the wording.
  auto value = read_text<T>(text);
  if (!value) return "error: " + value.error();
  auto written = write_compact(*value);
  // This prefix differs from the reader's, so a value that reads well but cannot be written is not
  // mistaken for an expected reading error.
  return written ? *written : "write error: " + written.error();
}

using Reader = std::string (*)(std::string_view);

// One row of a golden table. Every instantiation of `round_trip` has the same signature, so rows
// for different record types can share one vector and one loop.
struct BackupCase {
  // Printed with the input when a row fails; it plays no part in the comparison.
  const char* what;
  Reader read;
  std::string input;
  // Because "" has this meaning, a row cannot demand an empty output.
  std::string expected;  // "" when the input is written back unchanged
};

// The error raised once the whole one-line input was read (records read whole, tagged
// enumerations, conversions).
std::string at_end(std::string_view message, std::string_view input) {
  return "error: " + std::string(message) + " at line 1 column " + std::to_string(input.size());
}
// The error raised right after the first `token` of the input.
std::string after(std::string_view message, std::string_view input, std::string_view token) {
  // Offset plus length gives the 1-based column of the token's last byte. In {"kind":"Image"} the
  // quoted value starts at offset 8 and is 7 bytes long, so the column is 15. The token must occur
  // in the input: otherwise `find` returns npos and the sum wraps round to a small, meaningless
  // column. If the same text also occurs earlier, lengthen the token until its first match is the
  // intended one.
  return "error: " + std::string(message) + " at line 1 column " + std::to_string(input.find(token) + token.size());
}

// Runs the rows in order and does not stop at a mismatch, so one run shows all the rows that
// differ.
void run(const std::vector<BackupCase>& cases) {
  for (const auto& c : cases) {
    // An empty expectation stands for the input itself, which suits rows whose text is already in
    // the writer's compact form and key order.
    const std::string expected = c.expected.empty() ? c.input : c.expected;
    EXPECT_EQ(c.read(c.input), expected) << c.what << ": " << c.input;
  }
}

constexpr Reader kPlace = round_trip<Place>;
// Takes a place in either of two shapes, tagged with "kind" or as bare storage keys, and writes
// both back in the tagged shape.
constexpr Reader kSaved = round_trip<SavedPlace>;
// The bare storage place has no tag of its own, so its output starts at "profile_id".
constexpr Reader kBare = round_trip<QueltPlace>;
constexpr Reader kSchedule = round_trip<Schedule>;

// Covers the two tagged enumerations. A wrong or repeated tag is reported where it stands, while a
// fault in the other keys is reported at the end of the input, because those are converted once
// the whole object has been read. That is why the rows mix `after` and `at_end`.
TEST(BackupRecords, PlacesAndSchedules) {
  // Differs from a valid place only in the capital letter: variant names are matched case by case,
  // and the error lists the accepted spellings.
  const std::string unknown_place = R"({"kind":"Local","path":"x"})";
  const std::string unknown_schedule = R"({"kind":"Daily","hour":2,"minute":0})";
  // The second "hour" is refused even though both values would be valid; neither the first nor the
  // last wins.
  const std::string dup = R"({"kind":"daily","hour":2,"hour":3,"minute":0})";
  // Only the integer's type is checked here: hour 256 does not fit a u8 and fails, while hour 25
  // and weekday 9 fit and are written back unchanged. In the array form the tag comes first and is
  // not counted, so ["local"] has length 0. A saved place whose tagged reading fails is tried as a
  // bare one, so an unknown kind with storage keys still reads. Broken JSON is reported as a
  // syntax error before either shape is considered.
  run({
      {"key order free, extra key skipped", kSchedule, R"({"kind":"daily","minute":30,"note":"x","hour":2})",
       R"({"kind":"daily","hour":2,"minute":30})"},
      {"tag after the keys", kPlace, R"({"path":"x","kind":"local"})", R"({"kind":"local","path":"x"})"},
      {"unknown place kind", kPlace, unknown_place,
       after("unknown variant `Local`, expected one of `local`, `connection`, `storage`", unknown_place, R"("Local")")},
      {"unknown schedule kind", kSchedule, unknown_schedule,
       after("unknown variant `Daily`, expected one of `manual`, `interval`, `daily`, `weekly`, `monthly`, "
              "`yearly`",
              unknown_schedule, R"("Daily")")},
      {"missing minute", kSchedule, R"({"kind":"daily","hour":2})",
       at_end("missing field `minute`", R"({"kind":"daily","hour":2})")},
      {"missing tag", kSchedule, R"({"hour":2,"minute":30})", at_end("missing field `kind`", R"({"hour":2,"minute":30})")},
      {"duplicate key", kSchedule, dup, at_end("duplicate field `hour`", dup)},
      {"second tag", kSchedule, R"({"kind":"manual","kind":"manual"})",
       after("duplicate field `kind`", R"({"kind":"manual","kind":"manual"})", R"("kind":"manual","kind")")},
      {"hour 256", kSchedule, R"({"kind":"daily","hour":256,"minute":0})",
       at_end("invalid value: integer `256`, expected u8", R"({"kind":"daily","hour":256,"minute":0})")},
      {"hour -1", kSchedule, R"({"kind":"daily","hour":-1,"minute":0})",
       at_end("invalid value: integer `-1`, expected u8", R"({"kind":"daily","hour":-1,"minute":0})")},
      {"hour 2.0", kSchedule, R"({"kind":"daily","hour":2.0,"minute":0})",
       at_end("invalid type: floating point `2.0`, expected u8", R"({"kind":"daily","hour":2.0,"minute":0})")},
      {"hour as text", kSchedule, R"({"kind":"daily","hour":"2","minute":0})",
       at_end("invalid type: string \"2\", expected u8", R"({"kind":"daily","hour":"2","minute":0})")},
      {"minutes beyond u32", kSchedule, R"({"kind":"interval","minutes":4294967296})",
       at_end("invalid value: integer `4294967296`, expected u32", R"({"kind":"interval","minutes":4294967296})")},
      {"manual ignores other keys", kSchedule, R"({"kind":"manual","minutes":5})", R"({"kind":"manual"})"},
      {"out-of-range values read", kSchedule, R"({"kind":"weekly","weekday":9,"hour":25,"minute":0})", ""},
      {"yearly", kSchedule, R"({"kind":"yearly","month":1,"day":1,"hour":2,"minute":0})", ""},
      {"array form", kSchedule, R"(["daily",2,30])", R"({"kind":"daily","hour":2,"minute":30})"},
      {"storage without prefix", kPlace, R"({"kind":"storage","profile_id":"p","bucket":"b"})",
       R"({"kind":"storage","profile_id":"p","bucket":"b","prefix":""})"},
      {"null prefix", kPlace, R"({"kind":"storage","profile_id":"p","bucket":"b","prefix":null})",
       at_end("invalid type: null, expected a string", R"({"kind":"storage","profile_id":"p","bucket":"b","prefix":null})")},
      {"connection without path", kPlace, R"({"kind":"connection","connection_id":"c"})",
       R"({"kind":"connection","connection_id":"c","path":""})"},
      {"connection without id", kPlace, R"({"kind":"connection","path":"x"})",
       at_end("missing field `connection_id`", R"({"kind":"connection","path":"x"})")},
      {"local without path", kPlace, R"({"kind":"local"})", at_end("missing field `path`", R"({"kind":"local"})")},
      {"local with null path", kPlace, R"({"kind":"local","path":null})",
       at_end("invalid type: null, expected a string", R"({"kind":"local","path":null})")},
      {"connection array form", kPlace, R"(["connection","c1"])", R"({"kind":"connection","connection_id":"c1","path":""})"},
      {"local array too short", kPlace, R"(["local"])",
       at_end("invalid length 0, expected struct variant Place::Local with 1 element", R"(["local"])")},
      {"storage keys named as the bare place", kPlace, R"(["storage"])",
       at_end("invalid length 0, expected struct QueltPlace with 3 elements", R"(["storage"])")},
      {"not an object", kPlace, R"("local")",
       at_end("invalid type: string \"local\", expected internally tagged enum Place", R"("local")")},
      {"bare place", kBare, R"(["p","b"])", R"({"profile_id":"p","bucket":"b","prefix":""})"},
      {"saved: tagged", kSaved, R"({"kind":"local","path":"/x"})", ""},
      {"saved: bare", kSaved, R"({"profile_id":"p","bucket":"b","prefix":"x/"})",
       R"({"kind":"storage","profile_id":"p","bucket":"b","prefix":"x/"})"},
      {"saved: unknown kind, bare keys", kSaved, R"({"kind":"folder","profile_id":"p","bucket":"b"})",
       R"({"kind":"storage","profile_id":"p","bucket":"b","prefix":""})"},
      {"saved: neither", kSaved, R"({"kind":"local"})", at_end(kSavedMismatch, R"({"kind":"local"})")},
      {"saved: a string", kSaved, R"("p")", at_end(kSavedMismatch, R"("p")")},
      {"saved: syntax error first", kSaved, R"({"kind":)", "error: EOF while parsing a value at line 1 column 8"},
  });
}

// Fixes the indented layout: two spaces, a space after each colon and no newline at the end. The
// tag is written first, and a schedule without keys of its own still carries it.
TEST(BackupRecords, SchedulePrettyForm) {
  const auto text = write_pretty(Schedule{DailySchedule{2, 30}});
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"kind\": \"daily\",\n  \"hour\": 2,\n  \"minute\": 30\n}");
  EXPECT_EQ(write_pretty(Schedule{ManualSchedule{}}).value(), "{\n  \"kind\": \"manual\"\n}");
}

constexpr Reader kSource = round_trip<Source>;
// Reads the contents of a database source without the enclosing enumeration, so "kind" is just an
// extra key to skip and is not written back.
constexpr Reader kDatabase = round_trip<DatabaseSource>;
constexpr Reader kImage = round_trip<ImageSource>;

// Checks which source keys have defaults and which must be given, both through the tagged
// enumeration and for the two larger structures on their own.
TEST(BackupRecords, Sources) {
  // What a database source becomes when only engine, host and port are given: "tls" turns into
  // "prefer", and the rest into empty texts, an empty list or false.
  const std::string db_all =
      R"({"kind":"database","engine":"postgres","host":"db","port":5432,"user":"","tls":"prefer","databases":[],)"
      R"("windows_auth":false,"server_folder":"","local_folder":"","auth_database":""})";
  // The port has no default, not even one that follows from the engine, so leaving it out is an
  // error.
  const std::string no_port = R"({"kind":"database","engine":"postgres","host":"db"})";
  // 70000 is above 65535, the largest u16.
  const std::string big_port = R"({"kind":"database","engine":"postgres","host":"db","port":70000})";
  // An absent "tls" gives the default, but null counts as a given value and is refused. The
  // wording differs from the null errors of text keys because "tls" is an enumeration.
  const std::string null_tls = R"({"kind":"database","engine":"postgres","host":"db","port":1,"tls":null})";
  // The tag is valid here and the engine is not, so the error comes at the end of the input and
  // not at the engine's value.
  const std::string bad_engine = R"({"kind":"database","engine":"Postgres","host":"db","port":1})";
  const std::string bad_platform = R"({"kind":"image","platform":"vmware"})";
  // Only "mysql" and "db" count, since the tag is taken off first, so the port is the missing
  // element. Adding 3306 is enough, because the seven elements after it have defaults.
  const std::string short_array = R"(["database","mysql","db"])";
  // Key order in the input does not matter: the first row gives "kind" last and has it written
  // first. Numbers are not turned into texts, so a "snapshot_size" of 10 fails where "10" would be
  // a string. Port 0 is read, since only the u16 range is checked.
  run({
      {"database defaults", kSource, R"({"engine":"postgres","host":"db","port":5432,"kind":"database"})", db_all},
      {"database without port", kSource, no_port, at_end("missing field `port`", no_port)},
      {"port beyond u16", kSource, big_port, at_end("invalid value: integer `70000`, expected u16", big_port)},
      {"null tls", kSource, null_tls, at_end("expected value", null_tls)},
      {"engine in capitals", kSource, bad_engine,
       at_end("unknown variant `Postgres`, expected one of `postgres`, `mysql`, `sqlserver`, `mongodb`", bad_engine)},
      {"kind in capitals", kSource, R"({"kind":"Image"})",
       after("unknown variant `Image`, expected one of `local`, `connection`, `storage`, `database`, `image`",
             R"({"kind":"Image"})", R"("Image")")},
      {"unknown platform", kSource, bad_platform,
       at_end("unknown variant `vmware`, expected one of `kvm`, `openstack`, `lvm`, `collector`", bad_platform)},
      {"image defaults", kSource, R"({"kind":"image","platform":"kvm"})",
       R"({"kind":"image","platform":"kvm","connection_id":"","machines":[],"temp_dir":"","sudo":false,)"
       R"("snapshot_size":"","auth_url":"","credential_id":"","region":"","tls_insecure":false,"tls_ca_file":"",)"
       R"("tls_fingerprint":"","collector_id":"","exclude":[]})"},
      {"database array form", kSource, R"(["database","mysql","db",3306])",
       R"({"kind":"database","engine":"mysql","host":"db","port":3306,"user":"","tls":"prefer","databases":[],)"
       R"("windows_auth":false,"server_folder":"","local_folder":"","auth_database":""})"},
      {"database array too short", kSource, short_array,
       at_end("invalid length 2, expected struct DatabaseSource with 10 elements", short_array)},
      {"snapshot size as a number", kSource, R"({"kind":"image","platform":"lvm","snapshot_size":10})",
       at_end("invalid type: integer `10`, expected a string", R"({"kind":"image","platform":"lvm","snapshot_size":10})")},
      {"alone, kind skipped", kDatabase, R"({"kind":"database","x":[1],"engine":"mongodb","host":"h","port":0})",
       R"({"engine":"mongodb","host":"h","port":0,"user":"","tls":"prefer","databases":[],"windows_auth":false,)"
       R"("server_folder":"","local_folder":"","auth_database":""})"},
      {"image alone without platform", kImage, R"({"kind":"image"})",
       after("missing field `platform`", R"({"kind":"image"})", "}")},
      {"local source", kSource, R"(["local"])",
       at_end("invalid length 0, expected struct variant Source::Local with 1 element", R"(["local"])")},
  });
}

constexpr Reader kSpec = round_trip<PlanSpec>;
constexpr Reader kTarget = round_trip<Target>;

// What a target with only a destination and a schedule is written as. The retention counts 0, 7,
// 4, 12 and 5 apply when "retention" is absent; an empty retention object gives zeros instead, as
// a later row shows. Changing a default of the target means changing this text.
const std::string kDefaultTarget =
    R"({"id":"","destination":{"kind":"local","path":"/d"},"schedule":{"kind":"manual"},"engine":"files",)"
    R"("mode":"copy","skip_existing":false,"retention":{"last":0,"daily":7,"weekly":4,"monthly":12,"yearly":5},)"
    R"("keep":14,"bandwidth_kib":0})";

// Builds the compact text of a plan named "n" whose remaining keys have their defaults. Both
// arguments are pasted in as raw JSON, so for use as an expected output they must already be in
// the writer's key order and spacing.
std::string plan_text(std::string_view source, std::string_view targets) {
  return R"({"name":"n","source":)" + std::string(source) + R"(,"targets":)" + std::string(targets) +
         R"(,"include":[],"exclude":[],"guard":{"max_changed_percent":20,"max_changed_files":500},)"
         R"("data_kind":"business_data","before_command":"","use_vss":false})";
}

// A plan is read from two forms: the current one with "source" and "targets", and an older one
// with "direction", "quelt" and "other". Both are written back in the current form, so the older
// rows show how the old keys are carried over.
TEST(BackupRecords, PlanSpecification) {
  // The smallest plan the current form accepts: a name, a source and one target with a destination
  // and a schedule.
  const std::string minimal =
      R"({"name":"n","source":{"kind":"local","path":"/s"},"targets":[{"destination":{"kind":"local","path":"/d"},)"
      R"("schedule":{"kind":"manual"}}]})";
  // The closing brace is cut off so that more keys can be appended. "mirror" belongs to the older
  // form, so the target must still come out with the mode "copy".
  const std::string with_older = minimal.substr(0, minimal.size() - 1) + R"(,"direction":"from_quelt","mode":"mirror"})";
  // The older "mode" has no effect beside "source" and "targets", yet it is still parsed, so a bad
  // value fails the whole plan.
  const std::string bad_mode = minimal.substr(0, minimal.size() - 1) + R"(,"mode":"sync"})";
  // With "to_quelt", "other" becomes the source and "quelt" the destination of a single target. No
  // schedule or mode is given, so the target gets "manual" and "copy".
  const std::string older =
      R"({"name":"n","direction":"to_quelt","quelt":{"profile_id":"p","bucket":"b"},)"
      R"("other":{"kind":"local","path":"/s"}})";
  // With "from_quelt" the two places swap roles: storage is the source and the local folder the
  // destination. The schedule and mode move from the plan into its one target.
  const std::string older_back =
      R"({"name":"n","direction":"from_quelt","mode":"mirror","schedule":{"kind":"interval","minutes":60},)"
      R"("quelt":{"profile_id":"p","bucket":"b","prefix":"x/"},"other":{"kind":"local","path":"/d"}})";
  // A target converted from the older form gets the id "main", whereas a target read in the
  // current form without an id keeps an empty one.
  const std::string storage_target =
      R"([{"id":"main","destination":{"kind":"storage","profile_id":"p","bucket":"b","prefix":""},)"
      R"("schedule":{"kind":"manual"},"engine":"files","mode":"copy","skip_existing":false,)"
      R"("retention":{"last":0,"daily":7,"weekly":4,"monthly":12,"yearly":5},"keep":14,"bandwidth_kib":0}])";
  // Without "guard" a plan gets 20 percent and 500 files, but those defaults do not fill a guard
  // that is only half given. The error comes at the guard's own closing brace, hence the token
  // "20}".
  const std::string guard_half = R"({"name":"n","guard":{"max_changed_percent":20}})";
  // A percentage of 300 is refused because it does not fit a u8, which ends at 255. The plan is
  // not a tagged enumeration, so the error stands right after the number.
  const std::string guard_big = R"({"name":"n","guard":{"max_changed_percent":300,"max_changed_files":1}})";
  // The token used below runs from the first value to the second "name", since searching for
  // "name" alone would find the first key.
  const std::string dup_name = R"({"name":"a","name":"b"})";
  // The error stands at the first letter of null, so the token ends in a single "n". A null "tls"
  // gives the same message at the end of the input, because a tagged source is read whole first.
  const std::string null_engine = R"({"destination":{"kind":"local","path":"/d"},"schedule":["manual"],"engine":null})";
  // Holds only the id and the destination. The schedule is third and required; the six elements
  // after it may be left off.
  const std::string short_target = R"(["",{"kind":"local","path":"/d"}])";
  // Errors about the combination of keys come after the whole object is read, hence `at_end`.
  // Giving either "source" or "targets" selects the current form and then requires both, and an
  // empty "targets" list counts as given. With neither, the older form needs both of its places. A
  // retention object that is present gets 0 for each count it leaves out, so {"daily":3} keeps no
  // weekly, monthly or yearly default.
  run({
      {"empty object", kSpec, "{}", at_end("missing field `name`", "{}")},
      {"empty array", kSpec, "[]", at_end("invalid length 0, expected struct JobSpecWire with 18 elements", "[]")},
      {"name only", kSpec, R"({"name":"n"})", at_end(kPlanNeedsDestination, R"({"name":"n"})")},
      {"source without targets", kSpec, R"({"name":"n","source":{"kind":"local","path":"/s"}})",
       at_end(kPlanNeedsTargets, R"({"name":"n","source":{"kind":"local","path":"/s"}})")},
      {"targets without source", kSpec, R"({"name":"n","source":null,"targets":[]})",
       at_end(kPlanNeedsTargets, R"({"name":"n","source":null,"targets":[]})")},
      {"every default written", kSpec, minimal, plan_text(R"({"kind":"local","path":"/s"})", "[" + kDefaultTarget + "]")},
      {"older keys ignored in the current form", kSpec, with_older,
       plan_text(R"({"kind":"local","path":"/s"})", "[" + kDefaultTarget + "]")},
      {"older keys still read", kSpec, bad_mode,
       after("unknown variant `sync`, expected `copy` or `mirror`", bad_mode, R"("sync")")},
      {"older form to storage", kSpec, older, plan_text(R"({"kind":"local","path":"/s"})", storage_target)},
      {"older form from storage", kSpec, older_back,
       plan_text(R"({"kind":"storage","profile_id":"p","bucket":"b","prefix":"x/"})",
                 R"([{"id":"main","destination":{"kind":"local","path":"/d"},)"
                 R"("schedule":{"kind":"interval","minutes":60},"engine":"files","mode":"mirror","skip_existing":false,)"
                 R"("retention":{"last":0,"daily":7,"weekly":4,"monthly":12,"yearly":5},"keep":14,"bandwidth_kib":0}])")},
      {"older form without other", kSpec, R"({"name":"n","direction":"to_quelt","quelt":{"profile_id":"p","bucket":"b"}})",
       at_end(kPlanNeedsDestination, R"({"name":"n","direction":"to_quelt","quelt":{"profile_id":"p","bucket":"b"}})")},
      {"guard half given", kSpec, guard_half, after("missing field `max_changed_files`", guard_half, "20}")},
      {"guard percent beyond u8", kSpec, guard_big, after("invalid value: integer `300`, expected u8", guard_big, "300")},
      {"name twice", kSpec, dup_name, after("duplicate field `name`", dup_name, R"("a","name")")},
      {"bandwidth beyond u32", kSpec, R"({"name":"n","bandwidth_kib":4294967296})",
       after("invalid value: integer `4294967296`, expected u32", R"({"name":"n","bandwidth_kib":4294967296})",
             "4294967296")},
      {"target: empty retention", kTarget, R"({"destination":["local","/d"],"schedule":["manual"],"retention":{}})",
       R"({"id":"","destination":{"kind":"local","path":"/d"},"schedule":{"kind":"manual"},"engine":"files",)"
       R"("mode":"copy","skip_existing":false,"retention":{"last":0,"daily":0,"weekly":0,"monthly":0,"yearly":0},)"
       R"("keep":14,"bandwidth_kib":0})"},
      {"target: daily only", kTarget, R"({"destination":["local","/d"],"schedule":["manual"],"retention":{"daily":3}})",
       R"({"id":"","destination":{"kind":"local","path":"/d"},"schedule":{"kind":"manual"},"engine":"files",)"
       R"("mode":"copy","skip_existing":false,"retention":{"last":0,"daily":3,"weekly":0,"monthly":0,"yearly":0},)"
       R"("keep":14,"bandwidth_kib":0})"},
      {"target: null engine", kTarget, null_engine,
       after("expected value", null_engine, R"("engine":n)")},
      {"target: array of two", kTarget, short_target,
       at_end("invalid length 2, expected struct Target with 9 elements", short_target)},
      {"target: array of three", kTarget, R"(["",{"kind":"local","path":"/d"},["manual"]])", kDefaultTarget},
      {"target: not an object", kTarget, "7", at_end("invalid type: integer `7`, expected struct Target", "7")},
  });
}

// A plan may also arrive as parsed JSON. There is no text to point into then, so the error must be
// the bare message without a line and column.
TEST(BackupRecords, PlanSpecFromCommandArgument) {
  auto spec = read_value<PlanSpec>(Json::parse(R"({"name":"n"})"));
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error(), kPlanNeedsDestination);
}

TEST(BackupRecords, MissingTargetIdsAreMade) {
  // The first target has an empty id and the second, in array form, has its own, so one plan
  // covers both cases. `plan_text` serves as input here and not as an expected output.
  auto spec = read_text<PlanSpec>(plan_text(R"(["local","/s"])", "[" + kDefaultTarget + R"(,["kept",["local","/e"],["manual"]]])"));
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->targets[0].id, "");  // reading makes no ids
  // Filling in ids is a separate step after reading, so reading the same text twice gives equal
  // plans.
  assign_missing_target_ids(*spec);
  const auto& made = spec->targets[0].id;
  // The new id is random or otherwise not fixed by the test, so only its form is checked: twelve
  // lowercase hexadecimal digits.
  ASSERT_EQ(made.size(), 12u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
  // An id that is already set must survive, since only empty ones are replaced.
  EXPECT_EQ(spec->targets[1].id, "kept");
}

constexpr Reader kRun = round_trip<RunRecord>;
constexpr Reader kGuard = round_trip<GuardReport>;
constexpr Reader kBlocked = round_trip<BlockedRun>;

// The written form of a run with only its required keys: absent optional values become null and
// absent counters 0. The start time of -5 shows that times are signed.
const std::string kRunDefaults =
    R"({"id":"r","job_id":null,"target_id":null,"name":"n","trigger":"manual","started_at":-5,"finished_at":null,)"
    R"("status":"running","message":"m","copied_files":0,"copied_bytes":0,"archived_files":0,"deleted_files":0,)"
    R"("errors":0,"verify_mismatches":0,"guard":null,"snapshot_id":null})";

// Checks run records, guard reports and blocked runs. They are not tagged enumerations, so a wrong
// value is reported right where it stands, and a missing key when the object closes.
TEST(BackupRecords, RunHistory) {
  const std::string no_message = R"({"id":"r","name":"n","trigger":"manual","started_at":1,"status":"running"})";
  // The counters are u64, so -1 is refused, while the same sign is accepted in "started_at".
  const std::string negative = R"({"id":"r","name":"n","trigger":"manual","started_at":1,"status":"running","message":"m","copied_bytes":-1})";
  // Stops just before the message, the ninth and last required element. Adding it makes the array
  // complete, since the eight after it have defaults. Optional values in the middle must be given
  // as null to keep their position.
  const std::string eight = R"(["r",null,null,"n","manual",-5,null,"running"])";
  // Unlike many lists in these records, "samples" has no default and must be given even when it is
  // empty.
  const std::string guard_no_samples =
      R"({"blocked":false,"reasons":[],"source_files":1,"source_bytes":2,"destination_files":3,"new_files":4,)"
      R"("updated_files":5,"deleted_files":6})";
  const std::string status_caps = R"({"id":"r","name":"n","trigger":"manual","started_at":1,"status":"Running","message":"m"})";
  const std::string guard_full =
      R"({"blocked":true,"reasons":["a"],"source_files":1,"source_bytes":2,"destination_files":3,"new_files":4,)"
      R"("updated_files":5,"deleted_files":6,"samples":["delete x"]})";
  // Trigger and status may also be given as an object with one key and a null value, and are
  // written back as plain strings.
  run({
      {"every none and counter absent", kRun,
       R"({"id":"r","name":"n","trigger":"manual","started_at":-5,"status":"running","message":"m","extra":1})",
       kRunDefaults},
      {"status as a one-key object", kRun,
       R"({"id":"r","name":"n","trigger":{"manual":null},"started_at":-5,"status":{"running":null},"message":"m"})",
       kRunDefaults},
      {"missing message", kRun, no_message, at_end("missing field `message`", no_message)},
      {"negative counter", kRun, negative, after("invalid value: integer `-1`, expected u64", negative, "-1")},
      {"status in capitals", kRun, status_caps,
       after("unknown variant `Running`, expected one of `running`, `completed`, `warning`, `failed`, `blocked`, "
             "`skipped`, `cancelled`",
             status_caps, R"("Running")")},
      {"array of nine", kRun, R"(["r",null,null,"n","manual",-5,null,"running","m"])", kRunDefaults},
      {"array of eight", kRun, eight, at_end("invalid length 8, expected struct RunRecord with 17 elements", eight)},
      {"guard without samples", kGuard, guard_no_samples, at_end("missing field `samples`", guard_no_samples)},
      {"guard with an extra key", kGuard, guard_full.substr(0, guard_full.size() - 1) + R"(,"extra":1})", guard_full},
      {"blocked run", kBlocked, R"({"run_id":"r","at":9,"report":)" + guard_full + "}", ""},
      {"blocked run as an array", kBlocked, R"(["r",9])",
       at_end("invalid length 2, expected struct BlockedRun with 3 elements", R"(["r",9])")},
  });
}

TEST(BackupRecords, RunRecordPrettyReadsBackEqual) {
  // Neighbouring counters get different numbers, 1 to 6, so two swapped keys would make the
  // records unequal.
  auto record = read_text<RunRecord>(R"(["r","j","t","n","restore",5,6,"completed","done",1,2,3,4,5,6,null,"s"])");
  ASSERT_TRUE(record) << record.error();
  const auto pretty = write_pretty(*record);
  ASSERT_TRUE(pretty);
  // Compares the records and not their texts, so the indentation does not matter, only that no
  // value is lost on the way.
  EXPECT_EQ(read_text<RunRecord>(*pretty).value(), *record);
}

// Sets just the id, by which history entries are matched, and the message, by which a replacement
// can be recognised.
RunRecord run_with(std::string id, std::string message = {}) {
  RunRecord r;
  r.id = std::move(id);
  r.message = std::move(message);
  return r;
}

TEST(BackupRecords, HistoryReplacesInPlaceAndKeepsTheNewest300) {
  std::vector<RunRecord> history;
  // Fills the history exactly to its limit with the ids "0" to "299", so that each id equals its
  // index.
  for (int i = 0; i < 300; ++i) add_history_record(history, run_with(std::to_string(i)));
  // The id "7" is already present, so this entry takes the old one's place. Nothing is appended
  // and nothing is dropped.
  add_history_record(history, run_with("7", "finished"));
  ASSERT_EQ(history.size(), 300u);
  EXPECT_EQ(history[7].message, "finished");
  // A new id would make 301 entries, so the oldest, "0", is removed from the front and "1" becomes
  // the first.
  add_history_record(history, run_with("new"));
  ASSERT_EQ(history.size(), 300u);
  EXPECT_EQ(history.front().id, "1");
  EXPECT_EQ(history.back().id, "new");
}

constexpr Reader kConnection = round_trip<Connection>;
constexpr Reader kKind = round_trip<ConnectionKind>;
constexpr Reader kInput = round_trip<ConnectionInput>;

// Connection kinds are tagged with "type" and not "kind", because "kind" is the key that holds
// them inside a connection.
TEST(BackupRecords, Connections) {
  // An absent domain reads as "", but null does not: the domain is a plain text and not an
  // optional value.
  const std::string smb_null = R"({"type":"smb","host":"h","port":445,"user":"","domain":null})";
  // "read_only" has no default, so a drive cannot be read without stating it.
  const std::string drive_no_ro = R"({"type":"onedrive","account":"a","drive_id":"d","drive_type":"personal","drive_name":"n"})";
  const std::string ftp = R"({"type":"ftp"})";
  // Two elements count after the tag, the host and the port. The user is third and required, while
  // the key file and host keys may be left off.
  const std::string short_sftp = R"(["sftp","192.168.1.10",22])";
  // One more than the largest u16.
  const std::string port_big = R"({"type":"sftp","host":"h","port":65536,"user":"u"})";
  // Extra keys are dropped on the way, so a "password" beside the sftp keys does not reach the
  // output. The connection input starts with an optional id, but in array form null must hold its
  // place or the name would move into it; "secret" and "sign_in_id" stand last and may be left
  // off.
  run({
      {"sftp without key and host keys", kKind, R"({"host":"h","port":22,"user":"u","type":"sftp","password":"x"})",
       R"({"type":"sftp","host":"h","port":22,"user":"u","key_file":null,"host_keys":null})"},
      {"smb without domain", kKind, R"({"type":"smb","host":"h","port":445,"user":""})",
       R"({"type":"smb","host":"h","port":445,"user":"","domain":""})"},
      {"smb with null domain", kKind, smb_null, at_end("invalid type: null, expected a string", smb_null)},
      {"ftps explicit by default", kKind, R"({"type":"ftps","host":"h","port":21,"user":"u"})",
       R"({"type":"ftps","host":"h","port":21,"user":"u","implicit_tls":false})"},
      {"drive without read_only", kKind, drive_no_ro, at_end("missing field `read_only`", drive_no_ro)},
      {"google my drive", kKind, R"({"type":"google_drive","account":"a","shared_drive_id":null,"read_only":true})",
       R"({"type":"google_drive","account":"a","shared_drive_id":null,"shared_drive_name":null,"read_only":true})"},
      {"plain ftp refused", kKind, ftp,
       after("unknown variant `ftp`, expected one of `sftp`, `smb`, `webdav`, `ftps`, `onedrive`, `google_drive`",
             ftp, R"("ftp")")},
      {"port beyond u16", kKind, port_big, at_end("invalid value: integer `65536`, expected u16", port_big)},
      {"port 65535 and 0 read", kKind, R"({"type":"webdav","url":"https://x","vendor":"other","user":""})", ""},
      {"sftp array form", kKind, R"(["sftp","192.168.1.10",22,"backup"])",
       R"({"type":"sftp","host":"192.168.1.10","port":22,"user":"backup","key_file":null,"host_keys":null})"},
      {"sftp array too short", kKind, short_sftp,
       at_end("invalid length 2, expected struct variant ConnectionKind::Sftp with 5 elements", short_sftp)},
      {"connection", kConnection,
       R"({"id":"c","name":"n","kind":{"type":"smb","host":"h","port":1,"user":"","domain":""},"created_at":1,"updated_at":2})",
       ""},
      {"connection without times", kConnection, R"(["c","n",["smb","h",1,""],1])",
       at_end("invalid length 4, expected struct Connection with 5 elements", R"(["c","n",["smb","h",1,""],1])")},
      {"input array: id must stand", kInput, R"([null,"n",["smb","h",1,""]])",
       R"({"id":null,"name":"n","kind":{"type":"smb","host":"h","port":1,"user":"","domain":""},"secret":null,"sign_in_id":null})"},
  });
  // Provider names are matched by exact case, like the variant names in the tables.
  EXPECT_FALSE(read_value<Provider>(Json("OneDrive")));
  EXPECT_EQ(read_value<Provider>(Json("onedrive")).value(), Provider::Onedrive);
}

// A summary is written flat: the keys of the record it holds come first and its own follow in the
// same object, with no nested record.
TEST(BackupRecords, SummariesCarryTheRecordKeysFirst) {
  ConnectionSummary summary{Connection{"c", "n", SmbConnection{"h", 1, "", ""}, 1, 2}, true, {"ssh-ed25519 SHA256:x"}};
  EXPECT_EQ(write_compact(summary).value(),
            R"({"id":"c","name":"n","kind":{"type":"smb","host":"h","port":1,"user":"","domain":""},)"
            R"("created_at":1,"updated_at":2,"has_secret":true,"host_key_fingerprints":["ssh-ed25519 SHA256:x"]})");
  // The bare storage place is held as a saved place here, so it is written with its "kind"
  // although it was built without one.
  RepositorySummary repo{Repository{"r", "n", {QueltPlace{"p", "b", ""}}, "F", 1, std::nullopt, false}, false, {}};
  EXPECT_EQ(write_compact(repo).value(),
            R"({"id":"r","name":"n","place":{"kind":"storage","profile_id":"p","bucket":"b","prefix":""},)"
            R"("fingerprint":"F","created_at":1,"key_saved_at":null,"imported":false,"has_key":false,"plans":[]})");
}

constexpr Reader kRepository = round_trip<Repository>;
constexpr Reader kReporting = round_trip<Reporting>;

// A repository keeps a saved place, while reporting keeps a bare storage place, so the same kind
// of input is written with "kind" in one and without it in the other.
TEST(BackupRecords, RepositoriesAndReporting) {
  const std::string no_created = R"({"id":"r","name":"n","place":["local","/x"],"fingerprint":"F"})";
  // "imported" is false when absent, but null is not accepted as a boolean.
  const std::string null_imported = R"({"id":"r","name":"n","place":["local","/x"],"fingerprint":"F","created_at":1,"imported":null})";
  const std::string null_name = R"({"machine_name":null})";
  // A place that fits neither shape is reported right after the place itself, not at the end of
  // the repository: it is tried as soon as its own value is complete. The first five elements of a
  // repository are required, and the last two fall back to null and false.
  run({
      {"bare place of older files", kRepository,
       R"({"id":"r","name":"n","place":{"profile_id":"p","bucket":"b","prefix":"x/"},"fingerprint":"F","created_at":1})",
       R"({"id":"r","name":"n","place":{"kind":"storage","profile_id":"p","bucket":"b","prefix":"x/"},)"
       R"("fingerprint":"F","created_at":1,"key_saved_at":null,"imported":false})"},
      {"without created_at", kRepository, no_created, at_end("missing field `created_at`", no_created)},
      {"null imported", kRepository, null_imported, after("invalid type: null, expected a boolean", null_imported, "null")},
      {"array of five", kRepository, R"(["r","n",["local","/x"],"F",1])",
       R"({"id":"r","name":"n","place":{"kind":"local","path":"/x"},"fingerprint":"F","created_at":1,)"
       R"("key_saved_at":null,"imported":false})"},
      {"array of two", kRepository, R"(["r","n"])",
       at_end("invalid length 2, expected struct Repository with 7 elements", R"(["r","n"])")},
      {"place matching nothing", kRepository, R"(["r","n",{"kind":"local"},"F",1])",
       after(kSavedMismatch, R"(["r","n",{"kind":"local"},"F",1])", R"({"kind":"local"})")},
      {"empty reporting", kReporting, "{}",
       R"({"place":null,"machine_id":"","machine_name":"","last_published_at":null,"last_error":null})"},
      {"null machine name", kReporting, null_name, after("invalid type: null, expected a string", null_name, "null")},
      {"reporting place is bare", kReporting, R"({"place":{"kind":"storage","profile_id":"p","bucket":"b"}})",
       R"({"place":{"profile_id":"p","bucket":"b","prefix":""},"machine_id":"","machine_name":"",)"
       R"("last_published_at":null,"last_error":null})"},
      {"not an object", kReporting, "true", at_end("invalid type: boolean `true`, expected struct Reporting", "true")},
  });
}

TEST(BackupRecords, TextsAndFloatsAreWrittenAsTheConventionsSay) {
  // The newline and the quotes are escaped, while the slash and the non-ASCII letter are written
  // as they are. A local place on its own carries no "kind".
  EXPECT_EQ(write_compact(LocalPlace{"a\n\"b\"/é"}).value(), "{\"path\":\"a\\n\\\"b\\\"/é\"}");
}

}  // namespace
}  // namespace quelt::records
