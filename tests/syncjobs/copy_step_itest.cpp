// The copy step between a folder of this computer and each kind of far side the test servers
// offer (a bucket of the gateway, SFTP, SMB, WebDAV and FTPS), and back: what arrives is checked
// byte for byte by another client (awscli for the bucket, the servers' own folders for the file
// servers), replaced files land in the dated archive there, archives older than 30 days are
// removed, and the copy is verified (by size only where the far side has no checksums). Also a
// bucket with versioning on, where the bucket's old versions are the archive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "engines/rclone/remote_settings.hpp"
#include "s3/client_manager.hpp"
#include "support/child_process.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"
#include "syncjobs/copy_step_fixture.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using records::RunStatus;
using ::testing::HasSubstr;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// One far side: how the engine reaches it under a remote name, and where its files can be read
// without the engine.
struct FarSide {
  std::string name;
  // The remote's settings under a remote name; none when the server is not running.
  std::function<engines::RemoteSettings(const engines::SyncEngine&, std::string_view remote)> settings;
  // The engine path of `folder` on `remote`.
  std::function<std::string(std::string_view remote, const std::string& folder)> path;
  // The place of `folder`, as a plan names it.
  std::function<records::Place(const std::string& folder)> place;
  // The files of `folder` as the far side's own client reads them, by SHA-256.
  std::function<std::map<std::string, std::string>(const std::string& folder, bool skip_archive)> files;
  bool checksums = true;
};

class CopyStepFarSides : public testing::CopyStepFixture {
 protected:
  void SetUp() override {
    s3_ = testing::s3_env();
    if (s3_) {
      profile_ = testing::custom_profile(s3_->endpoint, "copy-it", 1'700'000'000, s3_->region,
                                         s3_->main_user.access_key_id, s3_->main_user.secret_access_key);
      client_ = clients_.get_s3_client(profile_).value();
    }
  }
  void TearDown() override {
    for (const auto& bucket : buckets_) testing::remove_bucket(*client_, bucket);
  }

  std::string make_bucket(bool versioned) {
    auto name = testing::unique_bucket_name("copystep");
    EXPECT_TRUE(client_->create_bucket({name, std::nullopt, std::nullopt, std::nullopt}).has_value());
    if (versioned) {
      EXPECT_TRUE(client_->put_bucket_versioning(name, "Enabled").has_value());
    }
    buckets_.push_back(name);
    return name;
  }

  // awscli's copy of everything under the prefix, by SHA-256.
  std::map<std::string, std::string> aws_files(const std::string& bucket, const std::string& prefix,
                                               bool skip_archive) {
    const fs::path into = dir_ / fmt::format("aws-{}", ++aws_reads_);
    testing::ChildProcess aws({"/usr/bin/aws", "--endpoint-url", s3_->endpoint, "--region", s3_->region, "s3", "cp",
                               "--recursive", "--only-show-errors", fmt::format("s3://{}/{}", bucket, prefix),
                               into.string()},
                              testing::test_environment({{"AWS_ACCESS_KEY_ID", s3_->main_user.access_key_id},
                                                         {"AWS_SECRET_ACCESS_KEY", s3_->main_user.secret_access_key},
                                                         {"AWS_CONFIG_FILE", "/dev/null"},
                                                         {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                                                         {"HOME", dir_.path().string()}}),
                              dir_.path());
    (void)aws.wait_for_line([](std::string_view) { return false; }, std::chrono::seconds(120));
    EXPECT_EQ(aws.wait_exit(std::chrono::seconds(30)), 0) << aws.output();
    return testing::tree_hashes(into, skip_archive);
  }

  std::vector<FarSide> far_sides(const std::string& wanted) {
    std::vector<FarSide> sides;
    if (s3_ && wanted == "bucket") {
      const std::string bucket = make_bucket(false);
      sides.push_back({"bucket",
                       [this](const engines::SyncEngine&, std::string_view remote) {
                         return engines::storage_remote_env(remote, profile_).value();
                       },
                       [bucket](std::string_view remote, const std::string& folder) {
                         return fmt::format("{}:{}/{}", remote, bucket, folder);
                       },
                       [this, bucket](const std::string& folder) -> records::Place {
                         return records::QueltPlace{profile_.id, bucket, folder + "/"};
                       },
                       [this, bucket](const std::string& folder, bool skip) {
                         return aws_files(bucket, folder + "/", skip);
                       },
                       true});
    }
    const auto connection = [](records::ConnectionKind kind, std::optional<std::string> secret,
                               std::optional<std::string> ca) {
      return [kind, secret, ca](const engines::SyncEngine& engine, std::string_view remote) {
        auto settings = engines::connection_remote_section(remote, engine, kind, secret);
        EXPECT_TRUE(settings.has_value()) << settings.error().display();
        if (ca) settings->env.emplace_back("SSL_CERT_FILE", *ca);
        return std::move(*settings);
      };
    };
    const auto on_remote = [](std::string root) {
      return [root](std::string_view remote, const std::string& folder) {
        return fmt::format("{}:{}{}", remote, root, folder);
      };
    };
    const auto as_connection = [](std::string root) {
      return [root](const std::string& folder) -> records::Place {
        return records::ConnectionPlace{"conn-1", root + folder};
      };
    };
    const auto on_disk = [](fs::path root) {
      return [root](const std::string& folder, bool skip) { return testing::tree_hashes(root / folder, skip); };
    };
    if (auto port = env("SFTP_PORT"); port && wanted == "sftp") {
      records::SftpConnection sftp{*env("SFTP_HOST"), static_cast<std::uint16_t>(std::stoi(*port)), *env("SFTP_USER"),
                                   std::nullopt, testing::read_text(*env("SFTP_KNOWN_HOSTS"))};
      sides.push_back({"sftp", connection(sftp, env("SFTP_PASSWORD"), std::nullopt), on_remote(""),
                       as_connection(""), on_disk(*env("SFTP_HOME")), true});
    }
    if (auto port = env("SMB_PORT"); port && wanted == "smb") {
      records::SmbConnection smb{*env("SMB_HOST"), static_cast<std::uint16_t>(std::stoi(*port)), *env("SMB_USER"), ""};
      const std::string share = *env("SMB_SHARE") + "/";
      sides.push_back({"smb", connection(smb, env("SMB_PASSWORD"), std::nullopt), on_remote(share),
                       as_connection(share), on_disk(*env("SMB_ROOT")), false});
    }
    if (auto url = env("WEBDAV_URL"); url && wanted == "webdav") {
      records::WebdavConnection webdav{*url, "other", *env("WEBDAV_USER")};
      sides.push_back({"webdav", connection(webdav, env("WEBDAV_PASSWORD"), env("WEBDAV_CA_FILE")), on_remote(""),
                       as_connection(""), on_disk(*env("WEBDAV_ROOT")), true});
    }
    if (auto port = env("FTPS_PORT"); port && wanted == "ftps") {
      records::FtpsConnection ftps{*env("FTPS_HOST"), static_cast<std::uint16_t>(std::stoi(*port)), *env("FTPS_USER"),
                                   false};
      sides.push_back({"ftps", connection(ftps, env("FTPS_PASSWORD"), env("FTPS_CA_FILE")), on_remote(""),
                       as_connection(""), on_disk(*env("FTPS_HOME")), false});
    }
    return sides;
  }

  // Points the fixture's next requests at `side` as the destination (or, `back`, as the source).
  void use(const FarSide& side, const std::string& folder, bool back) {
    const std::string remote = back ? "src" : "dst";
    remote_settings_ = [this, &side, remote] {
      return side.settings(engines::sync_engine_at(engine_program_, data_dir()), remote);
    };
    if (back) {
      plan_.spec.source = records::source_of_place(side.place(folder));
      source_path_ = side.path("src", folder);
      target_.destination = records::LocalPlace{destination_dir().string()};
      destination_path_.clear();
    } else {
      plan_.spec.source = records::LocalSource{source_dir().string()};
      source_path_.clear();
      target_.destination = side.place(folder);
      destination_path_ = side.path("dst", folder);
    }
  }

  records::RunRecord run_side(const FarSide& side, std::int64_t started_at = 1'740'802'500) {
    auto r = request(started_at);
    r.checksums_comparable = side.checksums;
    return run_copy_step(std::move(r));
  }

  std::optional<testing::S3Env> s3_;
  s3::S3ClientManager clients_;
  records::Profile profile_;
  std::shared_ptr<s3::S3Client> client_;
  std::vector<std::string> buckets_;
  int aws_reads_ = 0;
};

class CopyStepRoundTrip : public CopyStepFarSides, public ::testing::WithParamInterface<std::string> {};

TEST_P(CopyStepRoundTrip, CopiesThereAndBack) {
  const auto sides = far_sides(GetParam());
  const auto found = std::ranges::find(sides, GetParam(), &FarSide::name);
  if (found == sides.end()) {
    if (testing::servers_required()) FAIL() << "the " << GetParam() << " test server is not running";
    GTEST_SKIP() << "no " << GetParam() << " test server: scripts/test starts it";
  }
  const FarSide& side = *found;
  // "{word}-{pid}-…", as every suite names what it leaves in the servers' shared homes, so that
  // the listings of the connection tests beside it know it for another suite's.
  const std::string folder = fmt::format("copy-{}-{}", ::getpid(), side.name);
  fs::remove_all(source_dir());
  source_file("report.txt", "first version of the report");
  source_file("data/table.csv", "a,b\n1,2\n");
  source_file("data/deep/photo.jpg", std::string("\xFF\xD8\xFF", 3) + testing::random_bytes(70'000, 3));

  use(side, folder, false);
  auto first = run_side(side);
  ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
  EXPECT_EQ(first.message, "Copied 3 files (68.40 KB). Verified.");
  EXPECT_EQ(side.files(folder, true), testing::tree_hashes(source_dir()));

  // A changed file: the old one goes to this run's archive on the far side.
  source_file("report.txt", "second version of the report");
  auto second = run_side(side);
  ASSERT_EQ(second.status, RunStatus::Completed) << second.message;
  EXPECT_EQ(second.message,
            "Copied 1 file (28 B). 1 replaced or deleted file(s) kept in .quelt-archive/2025-03-01_041500 for 30 "
            "days. Verified.");
  auto far = side.files(folder, false);
  EXPECT_EQ(far[".quelt-archive/2025-03-01_041500/report.txt"], testing::sha256_hex("first version of the report"));
  EXPECT_EQ(side.files(folder, true), testing::tree_hashes(source_dir()));

  // 31 days later: that archive is expired, the new one kept.
  source_file("report.txt", "third version");
  auto later = run_side(side, 1'740'802'500 + 31 * 86'400);
  ASSERT_EQ(later.status, RunStatus::Completed) << later.message;
  far = side.files(folder, false);
  EXPECT_FALSE(far.contains(".quelt-archive/2025-03-01_041500/report.txt"));
  EXPECT_TRUE(far.contains(".quelt-archive/2025-04-01_041500/report.txt"));

  // A mirror that deletes more than a tenth of its limit's slack: every deletion is archived
  // and none trips the engine's deletion limit.
  for (int i = 0; i < 15; ++i) source_file(fmt::format("extra/e{:02}.txt", i), "extra");
  ASSERT_EQ(run_side(side, 1'740'802'500 + 31 * 86'400).status, RunStatus::Completed);
  fs::remove_all(source_dir() / "extra");
  target_.mode = records::Mode::Mirror;
  auto mirrored = run_side(side, 1'740'802'500 + 32 * 86'400);
  target_.mode = records::Mode::Copy;
  ASSERT_EQ(mirrored.status, RunStatus::Completed) << mirrored.message;
  EXPECT_EQ(mirrored.archived_files, 15u);
  EXPECT_EQ(side.files(folder, true), testing::tree_hashes(source_dir()));

  // And back into an empty folder of this computer; the samples are read from the far side.
  fs::remove_all(destination_dir());
  fs::create_directories(destination_dir());
  wrap_engine();
  use(side, folder, true);
  auto back = run_side(side);
  ASSERT_EQ(back.status, RunStatus::Completed) << back.message;
  EXPECT_THAT(back.message, HasSubstr("Copied 3 files"));
  EXPECT_EQ(testing::tree_hashes(destination_dir()), testing::tree_hashes(source_dir()));
  EXPECT_EQ(calls_of("cat").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(FarSides, CopyStepRoundTrip, ::testing::Values("bucket", "sftp", "smb", "webdav", "ftps"),
                         [](const auto& info) { return info.param; });

TEST_F(CopyStepFarSides, AVersionedBucketKeepsOldVersionsInsteadOfAnArchive) {
  if (!s3_) {
    if (testing::servers_required()) FAIL() << "S3_ENDPOINT is not set";
    GTEST_SKIP() << "no S3 server: S3_ENDPOINT is not set (scripts/test starts one)";
  }
  const std::string bucket = make_bucket(true);
  remote_settings_ = [this] { return engines::storage_remote_env("dst", profile_).value(); };
  target_.destination = records::QueltPlace{profile_.id, bucket, "docs/"};
  target_.mode = records::Mode::Mirror;
  destination_path_ = fmt::format("dst:{}/docs", bucket);
  source_file("a.txt", "one");
  source_file("b.txt", "two");
  const auto first = run();
  ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
  // An old-looking archive folder that a versioned bucket's runs never expire.
  s3::PutObjectRequest put;
  put.bucket = bucket;
  put.key = "docs/.quelt-archive/2020-01-01_000000/x.txt";
  put.body = std::make_shared<net::MemoryBody>("x");
  ASSERT_TRUE(client_->put_object(put).has_value());

  source_file("a.txt", "one, changed");
  fs::remove(source_dir() / "b.txt");
  auto r = request();
  r.destination_versioning_enabled = true;
  auto record = run_copy_step(std::move(r));
  ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
  EXPECT_EQ(record.message,
            "Copied 1 file (12 B). 2 replaced or deleted file(s) kept as old versions in the bucket. Verified.");
  EXPECT_EQ(aws_files(bucket, "docs/", true), testing::tree_hashes(source_dir()));
  EXPECT_TRUE(aws_files(bucket, "docs/", false).contains(".quelt-archive/2020-01-01_000000/x.txt"));
  // The bucket holds the replaced and the deleted version.
  s3::ListObjectVersionsRequest versions;
  versions.bucket = bucket;
  versions.prefix = "docs/";
  auto listed = client_->list_object_versions(versions);
  ASSERT_TRUE(listed.has_value());
  std::size_t old_a = 0;
  std::size_t old_b = 0;
  for (const auto& v : listed->versions) {
    if (v.key == "docs/a.txt" && !v.is_latest.value_or(false)) ++old_a;
    if (v.key == "docs/b.txt") ++old_b;
  }
  EXPECT_EQ(old_a, 1u);
  EXPECT_EQ(old_b, 1u);
  // No "--backup-dir" was given: the engine wrote nothing under the archive root.
  for (const auto& v : listed->versions) EXPECT_FALSE(v.key->starts_with("docs/.quelt-archive/2025")) << *v.key;
}

// Small files into a bucket are told changed by size and checksum, which the bucket's listing
// gives (no request per object): a same-size edit that kept its modification time is copied, a
// file only touched is not. The dry run and the copy compare alike; once the files average more
// than 1 MiB, both go back to the modification time, so an unchanged run never hashes them all.
TEST_F(CopyStepFarSides, SmallFilesIntoABucketAreComparedByChecksum) {
  if (!s3_) {
    if (testing::servers_required()) FAIL() << "S3_ENDPOINT is not set";
    GTEST_SKIP() << "no S3 server: S3_ENDPOINT is not set (scripts/test starts one)";
  }
  const std::string bucket = make_bucket(false);
  remote_settings_ = [this] { return engines::storage_remote_env("dst", profile_).value(); };
  target_.destination = records::QueltPlace{profile_.id, bucket, "docs/"};
  destination_path_ = fmt::format("dst:{}/docs", bucket);
  source_file("a.txt", "alpha, first");
  source_file("b.txt", "bravo");
  ASSERT_EQ(run().status, RunStatus::Completed);

  const fs::path a = source_dir() / "a.txt";
  const auto a_time = fs::last_write_time(a);
  source_file("a.txt", "alpha, later");
  fs::last_write_time(a, a_time);
  fs::last_write_time(source_dir() / "b.txt", a_time + std::chrono::hours(1));
  wrap_engine();
  auto changed = run();
  ASSERT_EQ(changed.status, RunStatus::Completed) << changed.message;
  EXPECT_EQ(changed.copied_files, 1u) << changed.message;
  EXPECT_EQ(aws_files(bucket, "docs/", true), testing::tree_hashes(source_dir()));
  const auto copies = calls_of("copy");
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& call : copies) EXPECT_THAT(call, ::testing::Contains("--checksum"));

  const auto untouched = run();
  EXPECT_EQ(untouched.message, kNothingToCopyMessage);

  source_file("big.bin", testing::random_bytes(3 << 20, 7));
  fs::remove(calls_log());
  ASSERT_EQ(run().status, RunStatus::Completed);
  const auto large = calls_of("copy");
  ASSERT_EQ(large.size(), 2u);
  for (const auto& call : large) EXPECT_THAT(call, ::testing::Not(::testing::Contains("--checksum")));
}

}  // namespace
}  // namespace quelt::syncjobs
