// The texts the image steps send to a server and read back from it: quoting, recorded host
// keys, failure sentences, qemu-img's progress, virsh's disk list, the names of work folders,
// snapshots and overlays, the size of a volume, and the local checksum file.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/kvm.hpp"
#include "images/lvm.hpp"
#include "images/server_commands.hpp"
#include "images/ssh/session.hpp"
#include "support/temp_dir.hpp"

namespace quelt::images {
namespace {

namespace fs = std::filesystem;

TEST(ShellQuote, MakesOneWordOfAnyText) {
  // The inner quote ends the quoted part, is written as \' outside it, and a new quoted part
  // follows; the shell joins the three into one word again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Without the empty pair of quotes the argument would vanish from the command line and the next
  // one would take its place.
  EXPECT_EQ(shell_quote(""), "''");
  // Between single quotes the shell neither splits at blanks nor ends the command at the
  // semicolon, and $(id) is not run.
  EXPECT_EQ(shell_quote("a b; rm -rf / $(id)"), "'a b; rm -rf / $(id)'");
}

TEST(RecordedHostKeys, KeepTypeAndKeyOfLinesWithAHost) {
  const std::string text =
      "# 127.0.0.1:22 SSH-2.0-OpenSSH_9.2\n"
      "\n"
      "  [127.0.0.1]:7290 ssh-ed25519 AAAAC3Nza   trailing comment\n"
      "ssh-rsa AAAAB3only-two-fields\n"
      "host ecdsa-sha2-nistp256\tAAAAE2Vj\n";
  // A line needs host, type and key. In "ssh-rsa AAAAB3only-two-fields" the first field counts as
  // the host, which leaves no key. The trailing comment is dropped and the tab becomes one blank,
  // so entries can be compared as whole strings.
  EXPECT_EQ(recorded_host_keys(text),
            (std::vector<std::string>{"ssh-ed25519 AAAAC3Nza", "ecdsa-sha2-nistp256 AAAAE2Vj"}));
  EXPECT_TRUE(recorded_host_keys("# only a comment\nssh-rsa AAAA\n").empty());
  EXPECT_TRUE(host_key_is_known({"ssh-ed25519 AAAAC3Nza"}, "ssh-ed25519 AAAAC3Nza"));
  // One different last character is enough to make the key unknown.
  EXPECT_FALSE(host_key_is_known({"ssh-ed25519 AAAAC3Nza"}, "ssh-ed25519 AAAAC3Nzb"));
}

TEST(ServerCommandFailureText, NamesTheLastLineThatIsNotASudoPrompt) {
  struct Case {
    std::string output;
    std::optional<std::int64_t> code;
    std::string text;
  };
  // The text is searched from its end: blank lines and sudo's prompts are passed over, and the
  // line found is trimmed. The exit code is named only when no such line remains, as "unknown"
  // when there is none. In the last case the prompt comes after the real message and must not hide
  // it.
  const std::vector<Case> cases = {
      {"first\n  error: domain not found  \n\n", 1, "Listing failed: error: domain not found"},
      {"[sudo] password for qis:\n", 1, "Listing failed (exit code 1)."},
      {"", std::nullopt, "Listing failed (exit code unknown)."},
      {"real problem\n[sudo] password for x: \n", 1, "Listing failed: real problem"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_command_failure_text("Listing", c.output, c.code), c.text) << c.output;
}

TEST(ConvertProgressPercent, ReadsTheNewestUpdateOfAPiece) {
  // Updates are separated by carriage returns, so one piece can hold several; 13.0 wins over the
  // earlier 12.5.
  EXPECT_EQ(convert_progress_percent("    (12.5/100%)\r    (13.0/100%)\r"), 13.0);
  EXPECT_EQ(convert_progress_percent("( 7 /100%)"), 7.0);
  EXPECT_EQ(convert_progress_percent("    (45.67/100%)"), 45.67);
  EXPECT_FALSE(convert_progress_percent("(abc/100%)"));
  // Without its opening parenthesis the number may be the tail of a longer one cut between two
  // pieces, so it is not reported.
  EXPECT_FALSE(convert_progress_percent("45.67/100%)"));
  EXPECT_FALSE(convert_progress_percent("no progress here"));

  std::vector<std::uint64_t> reported;
  auto consumer = report_convert_percent(
      [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(phase, "Packing web01 vda");
        EXPECT_EQ(total, 100U);
        reported.push_back(done);
      },
      "Packing web01 vda");
  // The consumer gets whole percents, rounded down and not below 0: 3.9 gives 3, -2 gives 0 and
  // 99.99 gives 99, despite the stray byte after it. "nothing" reports nothing, yet the consumer
  // still succeeds, so four pieces make three reports.
  for (const auto* piece : {"(3.9/100%)", "nothing", "(-2/100%)", "(99.99/100%)\xff"}) ASSERT_TRUE(consumer(piece));
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{3, 0, 99}));
}

TEST(DomblkList, KeepsDisksWithAMediumAfterTheRule) {
  // The source is the whole rest of the line after three fields, which keeps the blank in "a
  // b.qcow2".
  EXPECT_EQ(parse_domblk_line("file disk vda /var/lib/libvirt/images/a b.qcow2"),
            (DomblkDisk{"file", "vda", "/var/lib/libvirt/images/a b.qcow2"}));
  // A dash as the source means no medium, for a cdrom and for a disk alike.
  EXPECT_FALSE(parse_domblk_line("file cdrom sda -"));
  EXPECT_FALSE(parse_domblk_line("block disk vdb -"));
  EXPECT_FALSE(parse_domblk_line("file disk vda"));
  const std::string output =
      " Type   Device   Target   Source\n"
      "------------------------------------\n"
      " file   disk     vda      /images/web.raw\n"
      " network disk    vdb      rbd/pool-1\n"
      " file   cdrom    sda      -\n";
  // The heading and the rule are skipped, and the empty cdrom is dropped.
  EXPECT_EQ(parse_domblk_rows(output), (std::vector<DomblkDisk>{{"file", "vda", "/images/web.raw"},
                                                                {"network", "vdb", "rbd/pool-1"}}));
  // Rows count only after the rule of dashes; output without one yields no disks, even if a line
  // looks like a row.
  EXPECT_TRUE(parse_domblk_rows(" file disk vda /images/web.raw\n").empty());
}

TEST(ImageNames, FollowTheRunIdAndTheSource) {
  records::ImageSource source;
  source.temp_dir = "  /var/tmp/quelt-data/ ";
  // The folder setting loses its outer blanks and closing slash. The run id loses its dashes and
  // is cut to 12 characters, here 1b9f0c2e77aa; a shorter id is used whole.
  EXPECT_EQ(server_work_folder(source, "1b9f0c2e-77aa-4c1d-9e3b-5a0f00000000"),
            "/var/tmp/quelt-data/quelt-data-1b9f0c2e77aa");
  EXPECT_EQ(server_work_folder(source, "ab-c"), "/var/tmp/quelt-data/quelt-data-abc");
  EXPECT_EQ(server_work_folder(source, ""), "/var/tmp/quelt-data/quelt-data-");
  // Snapshot names take only 8 characters of the id without dashes: 7f3c-91ab-22de gives 7f3c91ab.
  EXPECT_EQ(kvm_snapshot_name("7f3c-91ab-22de"), "quelt-7f3c91ab");

  const auto names = lvm_names("vg0/root", "7f3c-91ab-22de");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->snapshot_volume, "root-quelt7f3c91ab");
  EXPECT_EQ(names->snapshot_device, "/dev/vg0/root-quelt7f3c91ab");
  EXPECT_EQ(names->name, "vg0-root");
  // A source without a slash has no volume part, so there are no names to build.
  EXPECT_FALSE(lvm_names("vg0", "7f3c"));
}

TEST(SnapshotOverlays, SitBesideFileDisksAndInTheFolderForBlockDisks) {
  const std::vector<DomblkDisk> disks = {{"file", "vda", "/images/a,b.qcow2"}, {"block", "vdb", "/dev/vg/data"}};
  const auto overlays = snapshot_overlay_paths(disks, "/tmp/w/web", "quelt-7f3c91ab");
  // A file disk's overlay is its own path plus the snapshot name. A block disk's goes into the
  // given folder under its target name, not beside the device in /dev.
  EXPECT_EQ(overlays, (std::vector<SnapshotOverlay>{{"vda", "/images/a,b.qcow2.quelt-7f3c91ab"},
                                                    {"vdb", "/tmp/w/web/vdb.overlay.qcow2"}}));
  // Commas separate the fields of a diskspec, so the one in the path is doubled here, while the
  // overlay's own path keeps a single one. Each argument starts with a blank and can be appended
  // to a command as it is.
  EXPECT_EQ(diskspec_args(overlays),
            " --diskspec 'vda,snapshot=external,file=/images/a,,b.qcow2.quelt-7f3c91ab'"
            " --diskspec 'vdb,snapshot=external,file=/tmp/w/web/vdb.overlay.qcow2'");
}

TEST(VolumeSize, IsDigitsOnly) {
  // 10 GiB, more than 32 bits can hold.
  EXPECT_EQ(parse_volume_size("  10737418240\n"), 10737418240U);
  EXPECT_EQ(parse_volume_size("+512"), 512U);
  // A unit, a second number or no digits at all gives no size, and a number too large for 64 bits
  // is refused, not wrapped.
  for (const auto* bad : {"10.00g", "", "  ", "12 34", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_volume_size(bad)) << bad;
  }
}

TEST(WriteSha256sums, ListsTheFolderSortedWithoutItself) {
  testing::TempDir dir;
  testing::write_text(dir / "SHA256SUMS", "stale");
  ASSERT_TRUE(write_sha256sums(dir.path()));
  // The old sums file is the only file here and is not listed, so its stale text gives way to a
  // single newline.
  EXPECT_EQ(testing::read_text(dir / "SHA256SUMS"), "\n");

  testing::write_text(dir / "b.qcow2", "abc");
  testing::write_text(dir / "a.qcow2", "");
  ASSERT_TRUE(write_sha256sums(dir.path()));
  // Sorted by name, not by time of writing: b was written first. The empty file is listed too,
  // with the sum of zero bytes.
  EXPECT_EQ(testing::read_text(dir / "SHA256SUMS"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  a.qcow2\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  b.qcow2\n");
  // A folder inside makes the call fail; it is not skipped.
  fs::create_directory(dir / "sub");
  EXPECT_FALSE(write_sha256sums(dir.path()));
}

}  // namespace
}  // namespace quelt::images
