// The plan and connection checks: every rule with its message, in the order that decides which
// message a plan with several faults gets, and the shared text checks.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "syncjobs/model.hpp"

namespace quelt::syncjobs {
namespace {

using namespace records;

// A plan that passes every rule: a local folder to one bucket, daily.
PlanSpec valid_plan() {
  // The cases below start from this plan and change what they are about, so its values matter to
  // them: the source /srv/data is what the folder overlap cases are measured against, and the id
  // "t1" is the one that the duplicate id case repeats. Retention, keep and bandwidth stay at
  // their defaults, which must pass the rules too.
  PlanSpec plan;
  plan.name = "Office files";
  plan.source = LocalSource{"/srv/data"};
  Target target;
  target.id = "t1";
  target.destination = QueltPlace{"p1", "backups", "office/"};
  target.schedule = DailySchedule{2, 30};
  plan.targets.push_back(target);
  return plan;
}

// A database source that passes with no database names and no authentication database given. The
// cases copy it and spoil one field, or switch the engine to reach the rules of MongoDB and SQL
// Server.
DatabaseSource postgres_source() {
  DatabaseSource db;
  db.engine = DbEngine::Postgres;
  db.host = "db.local";
  db.port = 5432;
  db.user = "backup";
  return db;
}

// The base of the image cases for all platforms. A case that switches the platform keeps the
// connection, machine and temporary folder set here unless it replaces them, so "vm1" also has to
// pass as a disk name in the collector case about folders to leave out.
ImageSource kvm_source() {
  ImageSource image;
  image.platform = ImagePlatform::Kvm;
  image.connection_id = "c1";
  image.machines = {"vm1"};
  image.temp_dir = "/var/backups/quelt";
  return image;
}

// Turns the result into one string, "ok" or the text shown to the user, so that a table row can
// state either outcome in the same column.
std::string outcome(const PlanSpec& plan) {
  auto valid = validate_plan(plan);
  return valid ? "ok" : valid.error().display();
}

// Counts pieces, not bytes: 120 times a letter of 3 bytes gives 360 bytes but 120 characters. The
// length cases rely on this to tell the two ways of counting apart.
std::string text_of(std::size_t count, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Takes over the schedule and the other settings of the valid plan's target. The id is fixed at
// "t2", so it does not clash with "t1", but a plan that gets two of these has a duplicate id
// unless the caller sets another.
Target second_target(Place destination) {
  Target target = valid_plan().targets.front();
  target.id = "t2";
  target.destination = std::move(destination);
  return target;
}

// The change is a function rather than a finished plan, so a row shows just what differs from the
// valid plan.
struct PlanCase {
  std::string name;
  std::function<void(PlanSpec&)> change;
  std::string expected;
};

TEST(PlanValidation, EveryRuleWithItsMessage) {
  // Messages that several rows expect are named here; the others stand in their rows. They are
  // compared in full, so a change of wording in the checks has to be made here as well.
  const std::string kName = "Use a plan name of 1 to 120 characters.";
  const std::string kDb = "Enter the database server address and port.";
  const std::string kSchedule = "Choose a valid time for the schedule.";
  const std::string kInterval = "Repeat every 15 minutes to 7 days.";
  const std::string kBandwidth = "Bandwidth must be unlimited, or 64 to 1,048,576 KiB/s.";
  const std::string kKeep = "Keep 1 to 1,000 copies at each destination.";
  const DatabaseSource db = postgres_source();
  // Builds the change for a database case: copy the source, let the row spoil the copy, then put
  // it in the plan. The returned function outlives this call, so it captures by value. Those
  // captures are const inside it, which is why the row works on the local copy s.
  const auto with_db = [db](auto change) {
    return [db, change](PlanSpec& p) {
      DatabaseSource s = db;
      change(s);
      p.source = s;
    };
  };
  const ImageSource kvm = kvm_source();
  // Works as with_db does, and also sets keep to 7, inside the range of 1 to 1,000, so that the
  // image rows do not hang on the default.
  const auto with_image = [kvm](auto change) {
    return [kvm, change](PlanSpec& p) {
      ImageSource s = kvm;
      change(s);
      p.source = s;
      p.targets[0].keep = 7;
    };
  };
  // The paths with a NUL are built with an explicit length, 7 for "/data", the NUL and "x",
  // because a string made from the bare literal would end at the NUL and pass as "/data". The C1
  // control character takes two bytes in UTF-8, both above the ASCII controls, so a check of
  // single bytes below 0x20 would not see it.
  const std::vector<PlanCase> cases = {
      {"valid", [](PlanSpec&) {}, "ok"},
      // Name: characters, not bytes.
      {"120 letters of 3 bytes", [](PlanSpec& p) { p.name = text_of(120, "ệ"); }, "ok"},
      {"121 letters", [](PlanSpec& p) { p.name = text_of(121, "a"); }, kName},
      {"only spaces", [](PlanSpec& p) { p.name = "   "; }, kName},
      {"control character", [](PlanSpec& p) { p.name = "a\nb"; }, kName},
      {"C1 control character", [](PlanSpec& p) { p.name = "a\u0085b"; }, kName},
      // Places.
      {"relative source", [](PlanSpec& p) { p.source = LocalSource{"data"}; },
       "Choose a folder on this computer to back up."},
      // A NUL ends the path at the system's calls: "/data\0x" would be "/data".
      {"source with a NUL", [](PlanSpec& p) { p.source = LocalSource{std::string("/data\0x", 7)}; },
       "Choose a folder on this computer to back up."},
      {"destination with a NUL",
       [](PlanSpec& p) { p.targets[0].destination = LocalPlace{std::string("/backup\0x", 9)}; },
       "Choose a folder on this computer for destination 1."},
      {"storage prefix without slash",
       [](PlanSpec& p) {
         // The folder in a bucket has to end with a slash, as "office/" does in the valid plan. A
         // key prefix is plain text, so "x" would also match keys that begin with "xy/".
         p.targets[0].destination = QueltPlace{"p1", "b", "x"};
       },
       "Choose a storage profile, bucket and folder for destination 1."},
      {"connection without id",
       [](PlanSpec& p) {
         // The path is a good one, so the empty id alone must be enough to refuse the place.
         p.targets[0].destination = ConnectionPlace{"", "/x"};
       },
       "Choose a connection and a folder on it for destination 1."},
      // Database sources.
      {"database valid", with_db([](DatabaseSource&) {}), "ok"},
      {"host blank", with_db([](DatabaseSource& s) { s.host = "  "; }), kDb},
      {"host with space", with_db([](DatabaseSource& s) { s.host = "db local"; }), kDb},
      {"host with ideographic space", with_db([](DatabaseSource& s) { s.host = "db\u3000local"; }), kDb},
      {"host 256 bytes", with_db([](DatabaseSource& s) { s.host = text_of(256, "h"); }), kDb},
      {"port 0", with_db([](DatabaseSource& s) { s.port = 0; }), kDb},
      {"user with control", with_db([](DatabaseSource& s) { s.user = "a\tb"; }), "Enter a valid user name."},
      {"user missing", with_db([](DatabaseSource& s) { s.user = " "; }), "Enter the database user name."},
      {"MongoDB without user", with_db([](DatabaseSource& s) { s.engine = DbEngine::Mongodb, s.user = ""; }), "ok"},
      {"bad database name", with_db([](DatabaseSource& s) { s.databases = {"a/b"}; }),
       "Database names must be 1 to 128 characters, without slashes or quotes."},
      {"database name of 128 letters", with_db([](DatabaseSource& s) { s.databases = {text_of(128, "ä")}; }), "ok"},
      {"auth database too long", with_db([](DatabaseSource& s) { s.auth_database = text_of(129, "a"); }),
       "Enter a valid authentication database."},
      {"SQL Server without folder",
       with_db([](DatabaseSource& s) { s.engine = DbEngine::Sqlserver, s.server_folder = "backups"; }),
       "Enter the folder SQL Server writes backups to, such as D:\\SQLBackup or \\\\nas\\sqlbackup."},
      {"SQL Server with Windows sign-in and a share", with_db([](DatabaseSource& s) {
         // With Windows sign-in the user name may stay empty, although a blank one is refused for
         // PostgreSQL above. The escaped literal is the share \\nas\sql, which counts as a full
         // path just as a drive letter does.
         s.engine = DbEngine::Sqlserver, s.windows_auth = true, s.user = "", s.server_folder = "\\\\nas\\sql";
       }),
       "ok"},
      {"SQL Server local folder relative", with_db([](DatabaseSource& s) {
         // The server folder is valid, so the check gets as far as the local folder. That one is a
         // path on this computer and has to be absolute when it is given.
         s.engine = DbEngine::Sqlserver, s.server_folder = "D:\\SQL", s.local_folder = "sql";
       }),
       "Enter the same folder as this computer sees it, or leave it empty."},
      // Server images.
      {"kvm valid", with_image([](ImageSource&) {}), "ok"},
      {"kvm no machines", with_image([](ImageSource& s) { s.machines.clear(); }),
       "Choose the virtual machines to back up."},
      {"kvm machine with a quote", with_image([](ImageSource& s) { s.machines = {"vm'1"}; }),
       "Choose the virtual machines to back up."},
      {"kvm without connection", with_image([](ImageSource& s) { s.connection_id.clear(); }),
       "Choose the SSH (SFTP) connection of the server."},
      {"kvm temp folder relative", with_image([](ImageSource& s) { s.temp_dir = "tmp"; }),
       "Enter a folder on the server for the images while they are copied, such as /var/backups/quelt."},
      {"lvm volume", with_image([](ImageSource& s) {
         // Switching to LVM changes what a machine is: a volume written as group/volume. It also
         // brings in the snapshot size, which the KVM source leaves unset.
         s.platform = ImagePlatform::Lvm, s.machines = {"vg0/root"}, s.snapshot_size = "10G";
       }),
       "ok"},
      {"lvm without group", with_image([](ImageSource& s) {
         // The snapshot size is valid here, so the missing group is the only fault.
         s.platform = ImagePlatform::Lvm, s.machines = {"root"}, s.snapshot_size = "10G";
       }),
       "Enter each volume as group/volume, such as vg0/root."},
      {"lvm snapshot size", with_image([](ImageSource& s) {
         // Only G and M are taken as units, so "10T" is refused although it is a readable size.
         s.platform = ImagePlatform::Lvm, s.machines = {"vg0/root"}, s.snapshot_size = "10T";
       }),
       "Enter the snapshot size as a number with G or M, such as 10G."},
      {"openstack http identity", with_image([](ImageSource& s) {
         // The address is well formed and only its scheme is wrong, which gives another message
         // than text that is no address at all, two cases further down.
         s.platform = ImagePlatform::Openstack, s.auth_url = "http://keystone:5000/v3", s.credential_id = "app";
       }),
       "The identity address must start with https://."},
      {"openstack pinned", with_image([](ImageSource& s) {
         // The colon is not counted: "AB:" and 62 letters c make 64 hexadecimal digits. Capital
         // and small letters may be mixed, and a fingerprint may be given together with a CA file.
         s.platform = ImagePlatform::Openstack, s.auth_url = "https://k:5000/v3", s.credential_id = "app";
         s.tls_fingerprint = "AB:" + text_of(62, "c"), s.tls_ca_file = "/etc/ssl/openstack.pem";
       }),
       "ok"},
      {"openstack short fingerprint", with_image([](ImageSource& s) {
         // One digit short of the 64 that a SHA-256 value takes when written in hexadecimal.
         s.platform = ImagePlatform::Openstack, s.auth_url = "https://k/v3", s.credential_id = "app";
         s.tls_fingerprint = text_of(63, "a");
       }),
       "The certificate fingerprint must be 64 hexadecimal digits (SHA-256)."},
      {"openstack relative CA file", with_image([](ImageSource& s) {
         s.platform = ImagePlatform::Openstack, s.auth_url = "https://k/v3", s.credential_id = "app";
         s.tls_ca_file = "ca.pem";
       }),
       "Enter the CA file as a full path, or leave it empty."},
      {"openstack ftp identity", with_image([](ImageSource& s) {
         s.platform = ImagePlatform::Openstack, s.auth_url = "ftp://keystone/v3", s.credential_id = "app";
       }),
       "The identity address must start with https://."},
      {"openstack no address", with_image([](ImageSource& s) {
         // Text that does not parse as an address must get the message with an example, not the
         // one about https.
         s.platform = ImagePlatform::Openstack, s.auth_url = "not a url", s.credential_id = "app";
       }),
       "Enter the identity (Keystone) address, such as https://keystone.example.com:5000/v3."},
      {"openstack no credential",
       with_image([](ImageSource& s) { s.platform = ImagePlatform::Openstack, s.auth_url = "https://k/v3"; }),
       "Enter the application credential ID."},
      {"collector without disks", with_image([](ImageSource& s) {
         // An empty list of disks is accepted for a collector, while the same empty list is
         // refused for KVM. A disk that is named is still checked, as the next case shows.
         s.platform = ImagePlatform::Collector, s.collector_id = "col", s.machines.clear();
       }),
       "ok"},
      {"collector disk with slash", with_image([](ImageSource& s) {
         s.platform = ImagePlatform::Collector, s.collector_id = "col", s.machines = {"sd/a"};
       }),
       "Choose the disks to back up."},
      {"collector relative folder left out", with_image([](ImageSource& s) {
         // This is the image source's own exclude list, which takes full paths. The plan's exclude
         // list, tested further down, takes patterns.
         s.platform = ImagePlatform::Collector, s.collector_id = "col", s.exclude = {"var/cache"};
       }),
       "Enter each folder to leave out as a full path, such as /var/cache."},
      {"image encrypted", with_image([](ImageSource&) {}), "ok"},
      // Targets.
      {"no targets", [](PlanSpec& p) { p.targets.clear(); }, "Add at least one destination."},
      {"eleven targets",
       [](PlanSpec& p) {
         // Ten are added to the one already there, which makes eleven. The added ones all carry
         // the id "t2", so this row also fixes that the number of destinations is checked before
         // their ids.
         for (int i = 0; i < 10; ++i)
           p.targets.push_back(second_target(QueltPlace{"p1", "b", std::to_string(i) + "/"}));
       },
       "A plan can have at most 10 destinations."},
      {"interval 15", [](PlanSpec& p) { p.targets[0].schedule = IntervalSchedule{15}; }, "ok"},
      {"interval 10080", [](PlanSpec& p) { p.targets[0].schedule = IntervalSchedule{10'080}; }, "ok"},
      {"interval 14", [](PlanSpec& p) { p.targets[0].schedule = IntervalSchedule{14}; }, kInterval},
      {"interval 10081", [](PlanSpec& p) { p.targets[0].schedule = IntervalSchedule{10'081}; }, kInterval},
      {"hour 24",
       [](PlanSpec& p) {
         // The hour comes first, then the minute. Midnight is hour 0, so 24 is already out of
         // range.
         p.targets[0].schedule = DailySchedule{24, 0};
       },
       kSchedule},
      {"weekday 7",
       [](PlanSpec& p) {
         p.targets[0].schedule = WeeklySchedule{7, 1, 0};
       },
       kSchedule},
      {"monthly day 29",
       [](PlanSpec& p) {
         // The days 29 to 31 are missing from at least some months, so a monthly run on them would
         // not happen every month; 28 is the last day that all months have.
         p.targets[0].schedule = MonthlySchedule{29, 1, 0};
       },
       kSchedule},
      {"yearly month 13",
       [](PlanSpec& p) {
         // The order is month, day, hour, minute, so only the 13 is out of range.
         p.targets[0].schedule = YearlySchedule{13, 1, 1, 0};
       },
       kSchedule},
      {"retention 1001", [](PlanSpec& p) { p.targets[0].retention.weekly = 1001; },
       "Keep at most 1,000 snapshots per period."},
      {"bandwidth 63", [](PlanSpec& p) { p.targets[0].bandwidth_kib = 63; }, kBandwidth},
      {"bandwidth 64", [](PlanSpec& p) { p.targets[0].bandwidth_kib = 64; }, "ok"},
      {"bandwidth too high", [](PlanSpec& p) { p.targets[0].bandwidth_kib = 1'048'577; }, kBandwidth},
      {"mirror with skip",
       [](PlanSpec& p) {
         p.targets[0].mode = Mode::Mirror;
         p.targets[0].skip_existing = true;
       },
       "\"Only add missing files\" works with Copy, not Mirror."},
      {"destination inside the source", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv/data/backup"}; },
       "Destination 1 is the source folder, or inside it. Choose another folder."},
      {"source inside the destination", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv/"}; },
       "Destination 1 is the source folder, or inside it. Choose another folder."},
      {"sibling folder", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv/data2"}; }, "ok"},
      // Written another way, the source is still the source.
      {"destination through ..", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv/x/../data/inner"}; },
       "Destination 1 is the source folder, or inside it. Choose another folder."},
      {"destination with //", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv//data"}; },
       "Destination 1 is the source folder, or inside it. Choose another folder."},
      {"source's parent through ..", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv/data/./.."}; },
       "Destination 1 is the source folder, or inside it. Choose another folder."},
      {"sibling through ..", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv/data/../data2"}; }, "ok"},
      {"server folder through ..",
       [](PlanSpec& p) {
         // Paths are resolved before they are compared: "old/../docs//copy" becomes docs/copy,
         // which lies in /docs even without its leading slash. In the local rows above,
         // "/srv/data/./.." becomes /srv, the parent of the source, and is refused as well. The
         // comparison goes by whole folder names, so /srv/data2 passes although its text begins
         // with /srv/data. Here both places also name the same connection, "c1".
         p.source = ConnectionSource{"c1", "/docs"};
         p.targets[0].destination = ConnectionPlace{"c1", "old/../docs//copy"};
       },
       "Destination 1 is the source folder, or inside it. Choose another folder."},
      // Bucket names no S3 service takes: the field is named.
      {"destination bucket with a slash", [](PlanSpec& p) { p.targets[0].destination = QueltPlace{"p1", "a/b", "x/"}; },
       "The bucket for destination 1 has a name that S3 does not allow: use 3 to 255 letters, digits, dots, hyphens "
       "or underscores, beginning and ending with a letter or digit."},
      {"source bucket starting with a hyphen", [](PlanSpec& p) { p.source = QueltPlace{"p1", "-x", ""}; },
       "The bucket to back up has a name that S3 does not allow: use 3 to 255 letters, digits, dots, hyphens or "
       "underscores, beginning and ending with a letter or digit."},
      {"legacy bucket name", [](PlanSpec& p) { p.targets[0].destination = QueltPlace{"p1", "Old_Backups", "x/"}; },
       "ok"},
      // Paths on this computer compare case-sensitively.
      {"same folder in other case", [](PlanSpec& p) { p.targets[0].destination = LocalPlace{"/srv/Data"}; }, "ok"},
      {"encrypted without retention",
       [](PlanSpec& p) {
         // Both changes are needed for this fault: the next row empties the retention with the
         // engine left as it is and passes.
         p.targets[0].engine = Engine::Encrypted;
         p.targets[0].retention = {};
       },
       "Keep at least one snapshot: set how many to keep per day, week, month or year."},
      {"files without retention", [](PlanSpec& p) { p.targets[0].retention = {}; }, "ok"},
      {"encrypted to the bucket root",
       [](PlanSpec& p) {
         p.targets[0].engine = Engine::Encrypted;
         // An empty folder means the bucket root. Files may be copied there, but an encrypted
         // backup needs a folder to itself.
         p.targets[0].destination = QueltPlace{"p1", "bkt", ""};
       },
       "Choose a folder in the bucket for the encrypted backup, not the bucket root."},
      {"encrypted to a server's top folder",
       [](PlanSpec& p) {
         p.targets[0].engine = Engine::Encrypted;
         // Two slashes still mean the top folder, so comparing with "/" alone would let this one
         // through.
         p.targets[0].destination = ConnectionPlace{"c1", "//"};
       },
       "Choose a folder on the server for the encrypted backup, not its top folder."},
      {"encrypted from a connection",
       [](PlanSpec& p) {
         // The connection is a valid source in itself, as the overlap case above shows; only
         // together with the encrypted engine is it refused.
         p.source = ConnectionSource{"c1", "/docs"};
         p.targets[0].engine = Engine::Encrypted;
       },
       "Encrypted snapshots are made from a folder on this computer or a database. Keep files as they are for this "
       "source."},
      {"database keep 0",
       [&](PlanSpec& p) {
         // A keep of 0 is refused and does not mean "keep all". Capturing by reference works in
         // this row because the table is run before db goes out of scope.
         p.source = db;
         p.targets[0].keep = 0;
       },
       kKeep},
      {"image encrypted engine",
       [&](PlanSpec& p) {
         // The source is set directly, without with_image, so keep has its default here. The
         // expected text shows that the engine rule answers first.
         p.source = kvm;
         p.targets[0].engine = Engine::Encrypted;
       },
       "Server images are kept as compressed qcow2 files, not encrypted snapshots."},
      {"same destination twice", [](PlanSpec& p) { p.targets.push_back(second_target(p.targets[0].destination)); },
       "Destination 2 is the same as an earlier one."},
      {"same id twice",
       [](PlanSpec& p) {
         // The two destinations are different places, so the rule about equal destinations stays
         // quiet and the repeated id is the only fault.
         p.targets.push_back(second_target(QueltPlace{"p1", "bkt", "other/"}));
         p.targets[1].id = "t1";
       },
       "Destinations need different ids."},
      {"two empty ids",
       [](PlanSpec& p) {
         // Empty ids are not compared with each other: two of them pass, where two of "t1" do not.
         // An id that is too long, in the next row, gets the same message as a repeated one.
         p.targets[0].id = "";
         p.targets.push_back(second_target(QueltPlace{"p1", "bkt", "other/"}));
         p.targets[1].id = "";
       },
       "ok"},
      {"id of 65 bytes", [](PlanSpec& p) { p.targets[0].id = text_of(65, "i"); }, "Destinations need different ids."},
      // Filters, command and guard.
      {"backslash pattern", [](PlanSpec& p) { p.exclude = {"a\\b"}; },
       "Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes."},
      {"101 patterns",
       [](PlanSpec& p) {
         // The limit counts both lists together: 51 and 50 make 101, although neither list alone
         // goes over 100.
         p.include.assign(51, "*.txt");
         p.exclude.assign(50, "*.tmp");
       },
       "Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes."},
      {"encrypted with include",
       [](PlanSpec& p) {
         // The encrypted engine takes patterns to skip but none to include, so a valid include
         // pattern is refused here because of the engine.
         p.targets[0].engine = Engine::Encrypted;
         p.include = {"*.doc"};
       },
       "Encrypted backups take the whole folder; use \"Skip these files\" to leave files out."},
      {"command with tab", [](PlanSpec& p) { p.before_command = "echo\tready"; }, "ok"},
      {"command with line break", [](PlanSpec& p) { p.before_command = "echo a\necho b"; },
       "The command to run first must be one line of at most 4,096 characters."},
      {"command of 4096 characters", [](PlanSpec& p) { p.before_command = text_of(4096, "é"); }, "ok"},
      {"command of 4097 characters", [](PlanSpec& p) { p.before_command = text_of(4097, "e"); },
       "The command to run first must be one line of at most 4,096 characters."},
      {"guard 0 percent", [](PlanSpec& p) { p.guard.max_changed_percent = 0; },
       "The ransomware guard needs a limit of 1–100% and 1–1,000,000 files."},
      {"guard too many files", [](PlanSpec& p) { p.guard.max_changed_files = 1'000'001; },
       "The ransomware guard needs a limit of 1–100% and 1–1,000,000 files."},
      // The first failing rule decides.
      {"bad name and bad target",
       [](PlanSpec& p) {
         // Both the name and the targets are wrong, and the expected text is that of the name.
         // Moving the name check behind the targets would fail this row.
         p.name = "";
         p.targets.clear();
       },
       kName},
      {"bad schedule before bad bandwidth",
       [](PlanSpec& p) {
         // One minute is below the 15 allowed and 1 KiB/s is below the 64 allowed. Within a target
         // the schedule is checked first.
         p.targets[0].schedule = IntervalSchedule{1};
         p.targets[0].bandwidth_kib = 1;
       },
       kInterval},
  };
  // The plan is built anew in each round, so a change cannot reach the next row. EXPECT_EQ lets
  // the remaining rows run after a failure, and the name says which one failed.
  for (const auto& c : cases) {
    PlanSpec plan = valid_plan();
    c.change(plan);
    EXPECT_EQ(outcome(plan), c.expected) << c.name;
  }
}

TEST(PlanValidation, PatternsToSkipAsTheEncryptedEngineReadsThem) {
  // Each verdict as restic 0.14 gave it for "--exclude".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"*.tmp", true},  {"[a-z]*", true}, {"!keep/**", true}, {"{a,{b,{c}}}", true}, {"a]", true},
      {"[z-a]", true},  {"[ä-ö]x", true}, {"[", false},       {"[a", false},          {"[]", false},
      {"[^]", false},   {"[]a]", false},  {"[-a]", false},    {"[a-b-c]", false},     {"x/[a-]", false},
      {"**/[b", false},
  };
  // A pattern is judged twice, with only the engine changed in between, so a difference in the
  // outcome can come only from the engine. The default retention stays in place, since an
  // encrypted target without any would be refused for that instead.
  for (const auto& [pattern, readable] : cases) {
    PlanSpec plan = valid_plan();
    plan.targets[0].engine = Engine::Encrypted;
    plan.exclude = {pattern};
    // The message has to quote the pattern exactly as it was typed, so that the user can find it
    // in the list.
    EXPECT_EQ(outcome(plan), readable ? "ok"
                                      : "\"Skip these files\" has a pattern that encrypted backups cannot read: " +
                                            pattern + ". Correct it or remove it.")
        << pattern;
    // Copies of files as they are read the patterns with the sync engine, asked at save.
    plan.targets[0].engine = Engine::Files;
    EXPECT_EQ(outcome(plan), "ok") << pattern;
  }
}

// A destination must not write into an encrypted backup: this plan's, another plan's, or one this
// computer knows without a plan. The fixture: the edited plan "p-edit" (stored, so its own stored
// form is passed over), plan "Ledger" with an encrypted second destination at vault/ of a bucket,
// and an imported backup in a folder of this computer.
TEST(PlanValidation, DestinationsStayOutsideEncryptedBackups) {
  // Used twice: as the place of Ledger's encrypted backup, and later as the destination of a
  // checked plan that writes to the very same backup.
  const QueltPlace vault{"p1", "backups", "vault/"};
  SyncData data;
  StoredPlan ledger;
  ledger.id = "p-ledger";
  ledger.spec = valid_plan();
  ledger.spec.name = "Ledger";
  // Added behind the valid plan's own target, which is why the expected message speaks of
  // destination 2. The first target, office/ in the same bucket, keeps the engine it had and
  // closes off nothing.
  ledger.spec.targets.push_back(second_target(vault));
  ledger.spec.targets.back().engine = Engine::Encrypted;
  data.jobs.push_back(ledger);
  StoredPlan edited;
  edited.id = "p-edit";
  edited.spec = valid_plan();
  edited.spec.targets.front().engine = Engine::Encrypted;
  // This folder appears in no other stored plan or repository, which the last two checks of the
  // test depend on.
  edited.spec.targets.front().destination = LocalPlace{"/mnt/usb/old"};
  data.jobs.push_back(edited);
  Repository imported;
  // No plan stands behind this backup, so the message names it by this text instead of by plan and
  // destination number.
  imported.name = "From the old server";
  imported.place = SavedPlace{LocalPlace{"/mnt/usb/vault"}};
  data.repositories.push_back(imported);

  // Builds a plan from pairs of place and engine. The targets of the valid plan are cleared first,
  // so the position in the list is the destination number in the message.
  const auto with_targets = [](std::vector<std::pair<Place, Engine>> targets) {
    PlanSpec plan = valid_plan();
    plan.targets.clear();
    for (auto& [place, engine] : targets) {
      plan.targets.push_back(second_target(place));
      // The size is read after the target was added, so the ids run from "t1". Without this, two
      // targets would share the "t2" that second_target gives.
      plan.targets.back().id = "t" + std::to_string(plan.targets.size());
      plan.targets.back().engine = engine;
    }
    return plan;
  };
  struct Case {
    std::string name;
    PlanSpec plan;
    std::string expected;
  };
  // The order of the targets does not matter: in the second case destination 1 is held against the
  // later destination 2, and the slash at its end makes no difference. Being encrypted does not
  // help a destination inside another backup, as vault/snapshots/ shows; only the same place with
  // the encrypted engine passes. Only the inside direction is refused, so /mnt/usb may hold a
  // backup below it, unlike the rule for source and destination. The names are compared whole, so
  // vault-2/ lies beside vault/.
  const std::vector<Case> cases = {
      {"inside another destination of the plan",
       with_targets({{LocalPlace{"/mnt/nas/enc"}, Engine::Encrypted}, {LocalPlace{"/mnt/nas/enc/data"}, Engine::Files}}),
       "Destination 2 is inside the encrypted backup of destination 1. Choose a folder outside it."},
      {"files into the folder of the plan's encrypted backup",
       with_targets({{LocalPlace{"/mnt/nas/enc/"}, Engine::Files}, {LocalPlace{"/mnt/nas/enc"}, Engine::Encrypted}}),
       "Destination 1 is inside the encrypted backup of destination 2. Choose a folder outside it."},
      {"inside another plan's encrypted backup",
       with_targets({{QueltPlace{"p1", "backups", "vault/snapshots/"}, Engine::Encrypted}}),
       "Destination 1 is inside the encrypted backup of \"Ledger\" (destination 2). Choose a folder outside it."},
      {"inside a known encrypted backup no plan writes to",
       with_targets({{LocalPlace{"/mnt/usb/vault/keys"}, Engine::Files}}),
       "Destination 1 is inside the encrypted backup \"From the old server\". Choose a folder outside it."},
      {"the same encrypted backup as another plan's is that backup", with_targets({{vault, Engine::Encrypted}}), "ok"},
      {"beside an encrypted backup", with_targets({{QueltPlace{"p1", "backups", "vault-2/"}, Engine::Files}}), "ok"},
      {"another bucket", with_targets({{QueltPlace{"p1", "other", "vault/data/"}, Engine::Files}}), "ok"},
      {"a folder that holds an encrypted backup", with_targets({{LocalPlace{"/mnt/usb"}, Engine::Files}}), "ok"},
  };
  for (const auto& c : cases) {
    // No stored plan has the id "p-new", so both stored plans and the repository count against the
    // checked one.
    const auto checked = check_outside_encrypted_backups(c.plan, std::string("p-new"), data);
    EXPECT_EQ(checked ? "ok" : checked.error().display(), c.expected) << c.name;
  }
  // The plan being edited is not held against its own stored destinations; a new one is.
  const auto own = with_targets({{LocalPlace{"/mnt/usb/old/inner"}, Engine::Files}});
  // The folder lies in /mnt/usb/old, which only the stored form of "p-edit" holds encrypted.
  // Passing that id takes away the one match, and passing no id brings it back.
  EXPECT_TRUE(check_outside_encrypted_backups(own, std::string("p-edit"), data));
  EXPECT_FALSE(check_outside_encrypted_backups(own, std::nullopt, data));
}

TEST(ConnectionValidation, EveryKind) {
  // Faults in the host, port or user name share this message, whichever kind of server it is.
  const std::string kServer = "Enter the server address, port and user name.";
  const std::vector<std::pair<ConnectionKind, std::string>> cases = {
      {SftpConnection{"nas.local", 22, "backup", std::nullopt, std::nullopt}, "ok"},
      {SftpConnection{"nas local", 22, "backup", std::nullopt, std::nullopt}, kServer},
      {SftpConnection{"nas/x", 22, "backup", std::nullopt, std::nullopt}, kServer},
      {SftpConnection{"nas", 0, "backup", std::nullopt, std::nullopt}, kServer},
      {SftpConnection{"nas", 22, " ", std::nullopt, std::nullopt}, kServer},
      {SftpConnection{"nas", 22, "u", std::string("id_ed25519"), std::nullopt}, "Choose the private key file."},
      {SftpConnection{"nas", 22, "u", std::string("/home/u/.ssh/id_ed25519"), std::nullopt}, "ok"},
      {SmbConnection{"nas", 445, "", ""}, "ok"},
      {SmbConnection{"nas", 445, "", "DOM\nAIN"}, kServer},
      {FtpsConnection{"ftp.local", 21, "", false}, kServer},
      {FtpsConnection{"ftp.local", 990, "u", true}, "ok"},
      {WebdavConnection{"https://dav.example.com/files", "nextcloud", "u"}, "ok"},
      {WebdavConnection{"http://dav.example.com/files", "nextcloud", "u"},
       "Use an https:// WebDAV address so passwords and files are encrypted in transit."},
      {WebdavConnection{"dav.example.com", "nextcloud", "u"}, "Enter the WebDAV address, starting with https://."},
      {WebdavConnection{"https://dav.example.com", "apache", "u"}, "Choose the WebDAV server type."},
      {WebdavConnection{"https://dav.example.com", "other", text_of(513, "u")}, kServer},
      {OnedriveConnection{"me@example.com", "d1", "business", "Files", false}, "ok"},
      {OnedriveConnection{"", "d1", "business", "Files", false}, "Choose a OneDrive or SharePoint library."},
      {OnedriveConnection{"me@example.com", "d1", "team", "Files", false}, "Choose a OneDrive or SharePoint library."},
      {GoogleDriveConnection{"", std::nullopt, std::nullopt, true}, "ok"},
  };
  for (const auto& [kind, expected] : cases) {
    // The rows have no names, so a failure prints the position of the kind within the variant.
    // Several rows share one position; the expected text tells them apart.
    auto valid = validate_connection_kind(kind);
    EXPECT_EQ(valid ? "ok" : valid.error().display(), expected) << kind.index();
  }
}

TEST(PlanModelTexts, ChecksAndDisplayTexts) {
  // Spaces around the size, small letters and fractions are accepted. Zero, a number above the
  // upper limit and a unit without a number are not.
  EXPECT_TRUE(is_valid_snapshot_size(" 10G "));
  EXPECT_TRUE(is_valid_snapshot_size("0.5m"));
  EXPECT_FALSE(is_valid_snapshot_size("0G"));
  EXPECT_FALSE(is_valid_snapshot_size("1000001M"));
  EXPECT_FALSE(is_valid_snapshot_size("G"));
  EXPECT_TRUE(is_lvm_volume("vg0/root"));
  // The volume name must not begin with a hyphen, and exactly one slash is allowed.
  EXPECT_FALSE(is_lvm_volume("vg0/-root"));
  EXPECT_FALSE(is_lvm_volume("a/b/c"));
  EXPECT_TRUE(is_image_stamp_name("2024-05-01T020304Z"));
  // More than one Z at the end still makes a stamp, in line with the pruning of old runs, which
  // counts such a name as a run. Without any Z it is none.
  EXPECT_TRUE(is_image_stamp_name("2024-05-01T020304ZZ"));
  EXPECT_FALSE(is_image_stamp_name("2024-05-01T020304"));
  EXPECT_FALSE(is_image_stamp_name("latest"));
  // Steps of 1024 with two decimals, except for plain bytes: 1,572,864 is 1.5 times 1,048,576, so
  // it reads "1.50 MB".
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.00 KB");
  EXPECT_EQ(format_size(1'572'864), "1.50 MB");
  EXPECT_EQ(format_size(1'099'511'627'776), "1.00 TB");
  // The last line that says something is shown: blank lines and the sudo prompt are passed over
  // from the end, which leads to "error: disk full" and not to "start". The exit code is left out
  // once there is such a line.
  EXPECT_EQ(server_command_failure_text("Snapshot", "start\nerror: disk full\n\n[sudo] password for u:\n", 1),
            "Snapshot failed: error: disk full");
  // Nothing is left after the blank line and the sudo line, so the exit code has to stand in for
  // the reason, and here that is not known either.
  EXPECT_EQ(server_command_failure_text("Snapshot", "\n[sudo] x\n", std::nullopt),
            "Snapshot failed (exit code unknown).");
  // Unlike format_size, this counts in steps of 1000 with one decimal: 21,474,836,480 bytes are
  // 21.47 GB, shown as "21.5 GB", where steps of 1024 would give 20. An empty note adds no dot.
  EXPECT_EQ(sized_machine_detail(21'474'836'480, ""), "21.5 GB");
  EXPECT_EQ(sized_machine_detail(1'000'000'000, "not supported"), "1.0 GB · not supported");
  // An image source reports the connection it is read through, while a folder on this computer
  // needs none and gives an empty list.
  EXPECT_EQ(source_connection_ids(kvm_source()), std::vector<std::string>{"c1"});
  EXPECT_TRUE(source_connection_ids(LocalSource{"/x"}).empty());
}

}  // namespace
}  // namespace quelt::syncjobs
