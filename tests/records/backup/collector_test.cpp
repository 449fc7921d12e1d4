/*
 * Tests the collector records from stored text to the answers built from them. The first tests
 * read links and configuration views, with exact errors: links are read from text and report a
 * position, configuration views come from parsed JSON and do not. The others turn reported
 * settings into a view, find the installer's report in its output, write the nested answers, build
 * the install commands and describe a disk. The two link texts at the top are shared: they serve
 * as input, and the full one also as expected output.
 */
#include "records/backup/collector.hpp"

#include <gtest/gtest.h>

namespace quelt::records::backup {
namespace {

// Holds just the required keys. The negative time shows that "paired_at" is signed.
constexpr std::string_view kMinimalLink =
    R"({"id":"c1","name":"srv","host":"10.0.0.5","port":19644,"fingerprint":"ab12","paired_at":-3})";
// Keys stand in the writer's order without spaces, so this text can be compared directly with
// written output.
constexpr std::string_view kFullLink =
    R"({"id":"c1","name":"srv","host":"10.0.0.5","port":19644,"fingerprint":"ab12","os":"linux",)"
    R"("os_name":"Debian 12","version":"1.2.0","paired_at":1700000000,"connection_id":"k9"})";

TEST(CollectorLinkRecord, ReadsStoredFormsAndWritesEveryKey) {
  const auto minimal = read_text<CollectorLink>(kMinimalLink);
  ASSERT_TRUE(minimal) << minimal.error();
  // The four keys missing from the input are written as empty texts, not left out.
  EXPECT_EQ(*write_compact(*minimal),
            R"({"id":"c1","name":"srv","host":"10.0.0.5","port":19644,"fingerprint":"ab12","os":"","os_name":"",)"
            R"("version":"","paired_at":-3,"connection_id":""})");

  const auto full = read_text<CollectorLink>(kFullLink);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*write_compact(*full), kFullLink);

  // The array form: nine values with "paired_at" at position 8, "connection_id" left off.
  const auto array =
      read_text<CollectorLink>(R"(["c1","srv","10.0.0.5",19644,"ab12","linux","Debian 12","1.2.0",1700000000])");
  ASSERT_TRUE(array) << array.error();
  // Starting from the full link leaves the connection id as the only difference, so every other
  // array position is checked against its named key.
  CollectorLink expected = *full;
  expected.connection_id = "";
  EXPECT_EQ(*array, expected);
}

TEST(CollectorLinkRecord, ReaderErrorsNameTheKeyAndPlace) {
  // Columns are spelled out as numbers here: in the first row the last digit of 70000 is byte 44.
  // The length in the array error is the position of the first required value that is missing, not
  // the number given: six values are present, 6 and 7 get defaults, and 8 has none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"c","name":"n","host":"h","port":70000,"fingerprint":"f","paired_at":1})",
       "invalid value: integer `70000`, expected u16 at line 1 column 44"},
      {R"({"id":"c","name":"n","host":"h","port":1,"fingerprint":"f","os":null,"paired_at":1})",
       "invalid type: null, expected a string at line 1 column 68"},
      {R"({"id":"c","name":"n","host":"h","port":1,"fingerprint":"f"})",
       "missing field `paired_at` at line 1 column 59"},
      {R"({"id":"c","id":"d","name":"n","host":"h","port":1,"fingerprint":"f","paired_at":1})",
       "duplicate field `id` at line 1 column 14"},
      {R"(["c","n","h",1,"f","linux"])",
       // Positions 5 to 7 may be left off; "paired_at" at position 8 may not.
       "invalid length 8, expected struct CollectorLink with 10 elements at line 1 column 27"},
      {R"("c1")", "invalid type: string \"c1\", expected struct CollectorLink at line 1 column 4"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_text<CollectorLink>(text).error(), error) << text;
}

TEST(ConfigViewArgument, EveryKeyIsRequiredAndChecked) {
  // Unlike a stored link, this argument has no defaults, so the text gives all six keys.
  const Json full = Json::parse(
      R"({"port":19644,"listen":"0.0.0.0","cpu_percent":50,"memory_mb":512,"min_free_percent":10,"work_dir":"/var/q"})");
  const auto view = read_value<ConfigView>(full);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view, (ConfigView{19644, "0.0.0.0", 50, 512, 10, "/var/q"}));
  // The array form must give the same view, with the values in key order.
  EXPECT_EQ(read_value<ConfigView>(Json::parse(R"([19644,"0.0.0.0",50,512,10,"/var/q"])")), view);

  // Each altered copy starts from the complete object, so it has a single fault and the error can
  // only come from that.
  Json no_dir = full;
  no_dir.erase("work_dir");
  EXPECT_EQ(read_value<ConfigView>(no_dir).error(), "missing field `work_dir`");
  Json negative = full;
  negative["cpu_percent"] = -1;
  EXPECT_EQ(read_value<ConfigView>(negative).error(), "invalid value: integer `-1`, expected u32");
  // A seventh value is refused and not ignored, whereas extra keys in stored objects are skipped.
  EXPECT_EQ(read_value<ConfigView>(Json::parse("[1,\"x\",1,1,1,\"d\",7]")).error(),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read_value<ConfigView>(Json::parse("[1,\"x\"]")).error(),
            "invalid length 2, expected struct ConfigView with 6 elements");
  EXPECT_EQ(read_value<ConfigView>(Json(3)).error(), "invalid type: integer `3`, expected struct ConfigView");
}

TEST(ConfigViewArgument, ViewOfAReportedConfiguration) {
  // With no reported configuration the view has its default values, zeros and empty texts.
  EXPECT_EQ(config_view_of(std::nullopt), ConfigView{});
  // The memory limit is in bytes and the view in whole MiB, rounded down: 1,572,864 is 1.5 times
  // 1,048,576 and becomes 1.
  CollectorSettings settings{19644, "10.0.0.5", CollectorLimits{80, 1'572'864, 5}, "/srv/work"};
  EXPECT_EQ(config_view_of(settings), (ConfigView{19644, "10.0.0.5", 80, 1, 5, "/srv/work"}));
  // Without limits the three limit values of the view become 0, while the address and folder are
  // kept.
  settings.limits.reset();
  // The settings can hold a port that does not fit the view's u16. It becomes 0 and is not cut
  // down to 70000 - 65536 = 4464.
  settings.port = 70000;
  EXPECT_EQ(config_view_of(settings), (ConfigView{0, "10.0.0.5", 0, 0, 0, "/srv/work"}));
}

TEST(InstallReportLine, LastBraceLineIsTheReport) {
  const std::string good = R"({"version":"1.2.0","collector_id":"id-7","fingerprint":"ff00","port":19644})";
  // The report line has no "notes", which reads as an empty list.
  const InstallReport expected{"1.2.0", "id-7", "ff00", 19644, {}};
  // Log lines before and after the report, and a broken brace line before it,
  // do not matter.
  for (const std::string& output : {"Downloading...\nInstalling service\n   " + good + "\n",
                                    "{not json}\n" + good + "\nservice started\n\n", good}) {
    const auto report = find_install_report(output);
    ASSERT_TRUE(report) << output;
    EXPECT_EQ(*report, expected);
  }

  // The tab before the report and the spaces and carriage return after it are trimmed, so Windows
  // line ends do not matter.
  const auto with_notes = find_install_report(
      "\t" + std::string(R"({"version":"1","collector_id":"c","fingerprint":"f","port":1,"notes":["a","b"]})") +
      "  \r\n");
  ASSERT_TRUE(with_notes);
  EXPECT_EQ(with_notes->notes, (std::vector<std::string>{"a", "b"}));
  // Only a line that begins with "{" is the report, so the array form never is.
  EXPECT_FALSE(find_install_report(R"(["1","c","f",2])"));

  // The last brace line decides: earlier lines are never tried.
  const std::vector<std::string> refused = {
      "",
      "done\nno report here\n",
      good + "\n{not json}\n",
      good + "\n" + good + " ok\n",
      R"({"version":"1","collector_id":"c","fingerprint":"f","port":1,"notes":null})",
      R"({"version":"1","collector_id":"c","port":1})",
  };
  // Two of these contain a good report that must not be used, because a later brace line is broken
  // or has text after its object. The last two are valid JSON but have null notes or no
  // fingerprint.
  for (const auto& output : refused) EXPECT_FALSE(find_install_report(output)) << output;
}

TEST(CollectorAnswers, WrittenCompactWithEveryKey) {
  const CollectorLink link = *read_text<CollectorLink>(kFullLink);
  // The entry is written flat, with the link's keys first, so the expected text is the full link
  // without its closing brace plus "plans".
  EXPECT_EQ(*write_compact(CollectorEntry{link, {}}),
            std::string(kFullLink.substr(0, kFullLink.size() - 1)) + R"(,"plans":[]})");

  // The volume text joins group and volume with a slash, which gives "vg0/root" in the output
  // below.
  PartitionView part{1, 2048, 1000, "ext4", "/", "root", 400, "clone", "", {volume_text("vg0", "root")}};
  DiskView disk{"sda", "", 500'107'862'016, "gpt", true, "", {part}};
  CollectorInfo info{"id-7", "1.2.0", "srv",        "linux", "Debian 12",  "x86_64",
                     "6.1",  {disk},  ConfigView{}, 9,       {"low space"}};
  PairOutcome outcome{link, info, "", {}};
  EXPECT_EQ(*write_compact(outcome),
            std::string(R"({"link":)") + std::string(kFullLink) +
                R"(,"info":{"collector_id":"id-7","version":"1.2.0","hostname":"srv","os":"linux",)"
                R"("os_name":"Debian 12","arch":"x86_64","kernel":"6.1","disks":[{"id":"sda","model":"",)"
                R"("size":500107862016,"table":"gpt","supported":true,"reason":"","partitions":[{"number":1,)"
                R"("start":2048,"size":1000,"fs":"ext4","mount":"/","label":"root","used":400,"method":"clone",)"
                R"("reason":"","volumes":["vg0/root"]}]}],"config":{"port":0,"listen":"","cpu_percent":0,)"
                R"("memory_mb":0,"min_free_percent":0,"work_dir":""},"work_free":9,"problems":["low space"]},)"
                R"("warning":"","notes":[]})");
  // Without machine information the key stays and holds null, so a reader can rely on "info" being
  // there.
  outcome.info.reset();
  outcome.warning = "timed out";
  EXPECT_NE(write_compact(outcome)->find(R"("info":null,"warning":"timed out")"), std::string::npos);
  EXPECT_EQ(*write_compact(CollectorCheck{false, {"x"}, 0, {}}),
            R"({"ok":false,"problems":["x"],"work_needed":0,"disks":[]})");
}

TEST(CollectorAnswers, InstallersDownloadCheckThenRun) {
  constexpr std::string_view kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  // The blanks and the newline around the address must be trimmed before it goes into a command.
  const auto installers = collector_installers("  https://dl.example.test/quelt/latest.json\n", kKey);
  ASSERT_TRUE(installers);
  // The steps are joined with "&&", so a failure stops the rest. The order matters: the signature
  // is checked on the checksum list, then the script against that list, and only then is the
  // script run. "--ignore-missing" lets the list name files that were not downloaded.
  EXPECT_EQ(installers->linux_command,
            "d=$(mktemp -d) && cd \"$d\" && curl -fsSL -O https://dl.example.test/quelt/latest/install-collector.sh "
            "-O https://dl.example.test/quelt/latest/collector-SHA256SUMS "
            "-O https://dl.example.test/quelt/latest/collector-SHA256SUMS.minisig && "
            "minisign -Vm collector-SHA256SUMS -P RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3 && "
            "sha256sum --ignore-missing -c collector-SHA256SUMS && sudo sh install-collector.sh");
  // Never a download piped into a shell, on either system.
  for (const auto& line : {installers->linux_command, installers->windows_command}) {
    EXPECT_EQ(line.find("| sudo sh"), std::string::npos) << line;
    EXPECT_EQ(line.find("| iex"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(kKey)), std::string::npos) << line;
  }
  EXPECT_NE(installers->windows_command.find("Get-FileHash install-collector.ps1"), std::string::npos);
  // The file name "latest.json" is replaced by the folder "latest/", from which the installer
  // files are fetched.
  EXPECT_EQ(collector_release_link("https://dl.example.test/quelt/latest.json"),
            "https://dl.example.test/quelt/latest/");
  for (const std::string_view url :
       {"https://dl.example.test/quelt/manifest.json", "http://dl.example.test/latest.json", "https:/latest.json", "",
        "https://dl.example.test/a$(id)/latest.json", "https://dl.example.test/a b/latest.json"}) {
    // Refused are another file name, plain http, an incomplete "https:/", an empty address, and
    // characters such as "$(" or a space that a shell would interpret.
    EXPECT_FALSE(collector_installers(url, kKey)) << url;
  }
  // "https://" alone is 8 characters: the shortest base there is.
  EXPECT_TRUE(collector_installers("https://latest.json", kKey));
  // A key that is not plain Base64, or none, gives no installer to check with.
  for (const std::string_view key : {"", "RWQ f6", "RWQ;id", "untrusted comment: x"}) {
    EXPECT_FALSE(collector_installers("https://dl.example.test/latest.json", key)) << key;
  }
}

TEST(CollectorAnswers, DiskDetailForTheMachineList) {
  DiskView disk{"nvme0n1", "", 500'107'862'016, "gpt", false, "dynamic disk", {}};
  // Sizes use decimal units: 500,107,862,016 bytes divided by 10^9 and rounded to one decimal give
  // 500.1 GB. The reason follows because the disk is not supported.
  EXPECT_EQ(machine_of_disk(disk), (ImageMachine{"nvme0n1", "500.1 GB \u00b7 dynamic disk"}));
  disk.supported = true;
  // The reason is still set, but it is shown only for unsupported disks, so the size stands alone.
  EXPECT_EQ(*write_compact(machine_of_disk(disk)), R"({"name":"nvme0n1","detail":"500.1 GB"})");
}

}  // namespace
}  // namespace quelt::records::backup
