// The installation step of each package kind, with real files and processes: an AppImage is
// replaced in place with its mode kept; a Debian package is handed to the installer command
// from its private folder, which goes with the package; a failing installer is an error.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/updater.hpp"

namespace quelt::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets up just what installing needs: there is no transport, and the environment is a function
// that knows a single variable, so the tests need not alter the real one. The lambda copies
// `appimage` because the returned updater outlives that parameter.
HttpUpdater updater(std::optional<PackageKind> kind, const fs::path& appimage, std::vector<std::string> deb_installer) {
  return HttpUpdater({.config = {},
                      .current_version = "0.1.2",
                      .kind = kind,
                      .transport = nullptr,
                      .executable = fs::path("/usr/bin/quelt-data"),
                      .env = [appimage](std::string_view name) -> std::optional<std::string> {
                        // An empty path is reported as a variable set to empty text, not as an
                        // unset one.
                        if (name == "APPIMAGE") return appimage.string();
                        return std::nullopt;
                      },
                      .deb_installer = std::move(deb_installer)});
}

// A downloaded package holding `content`.
std::unique_ptr<PackageFile> package(const std::string& content, std::string_view name = "quelt-data-package") {
  auto file = PackageFile::create(name);
  // The ASSERT macros return without a value, so they cannot be used in a function that returns
  // one; this check records a failure but does not stop the helper.
  EXPECT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE((*file)->append(content));
  return std::move(*file);
}

TEST(PackageInstall, AppImageIsReplacedInPlaceKeepingItsMode) {
  TempDir dir;
  const auto file = dir / "Quelt.AppImage";
  testing::write_text(file, "old");
  // Mode 0750, which a newly created file would hardly have by default, so the later comparison
  // shows that the mode was carried over.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The temporary package lives until the end of this full expression, which covers the whole
  // install call.
  auto installed = updater(PackageKind::AppImage, file, {}).install({}, *package("new version"));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->restart_program, file);
  EXPECT_EQ(testing::read_text(file), "new version");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The folder may hold only the AppImage itself; a leftover working file would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "a temporary file stayed";

  // The parent folder does not exist, so the new file cannot be created next to the target.
  const auto missing = dir / "gone" / "Quelt.AppImage";
  const auto refused = updater(PackageKind::AppImage, missing, {}).install({}, *package("new version"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("could not create a file beside"), std::string::npos) << refused.error();
  EXPECT_FALSE(updater(PackageKind::AppImage, "", {}).install({}, *package("x")).has_value());
}

TEST(PackageInstall, DebianPackageGoesToTheInstallerFromItsPrivateFolder) {
  TempDir dir;
  // With `sh -c`, the first word after the script becomes $0. The trailing "sh" fills that place,
  // so the package path that the updater adds to the command arrives as $1.
  const auto copy = dir / "installed.deb";
  const auto where = dir / "where";
  auto deb = package("deb bytes", "quelt-data.deb");
  // Taken now because the path cannot be asked for once the package has been reset.
  const auto folder = deb->path().parent_path();
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(deb->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The installer copies the package it was given and notes its path.
  auto installed = updater(PackageKind::Deb, {},
                           {"/bin/sh", "-c", "cp \"$1\" '" + copy.string() + "' && printf %s \"$1\" > '" +
                                                 where.string() + "'",
                            "sh"})
                       .install({}, *deb);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // Here the program to restart is the configured executable; for an AppImage it was the replaced
  // file.
  EXPECT_EQ(installed->restart_program, "/usr/bin/quelt-data");
  EXPECT_EQ(testing::read_text(copy), "deb bytes");
  EXPECT_EQ(fs::path(testing::read_text(where)), deb->path());
  // Installing leaves ownership with the caller, so the folder is removed only when the package
  // object is destroyed.
  deb.reset();
  EXPECT_FALSE(fs::exists(folder)) << "the package's folder outlived it";

  // Two separate failures: an installer that ran and returned a nonzero code, which the message
  // quotes, and one that could not be started at all.
  const auto failed = updater(PackageKind::Deb, {}, {"/bin/sh", "-c", "exit 3", "sh"}).install({}, *package("deb"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "the package manager ended with code 3");
  const auto absent = updater(PackageKind::Deb, {}, {"/nonexistent/installer"}).install({}, *package("deb"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().find("could not be started"), std::string::npos) << absent.error();

  // An Rpm kind with no installer command, and an unknown kind, give an error.
  EXPECT_FALSE(updater(PackageKind::Rpm, {}, {}).install({}, *package("x")).has_value());
  EXPECT_FALSE(updater(std::nullopt, {}, {}).install({}, *package("x")).has_value());
}

}  // namespace
}  // namespace quelt::update
