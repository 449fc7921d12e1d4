/*
 * Works out the update target name of this installation, or the reason it has none, and whether an
 * update can go in without asking. The two answers are separate: an MSI or Deb build has a target
 * yet is never installed silently. Facts and the environment lookup come in as parameters; the
 * only outside state touched is a short-lived probe file.
 */
#include "update/target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/uuid.hpp"
#include "desktop/language.hpp"

namespace quelt::update {
namespace {

constexpr std::array<std::pair<PackageKind, std::string_view>, 5> kKindNames{{
    {PackageKind::Nsis, "nsis"},
    {PackageKind::Msi, "msi"},
    {PackageKind::Deb, "deb"},
    {PackageKind::Rpm, "rpm"},
    {PackageKind::AppImage, "appimage"},
}};

// Whether a new file can be created in `dir`: one is created exclusively and removed.
bool can_create_file_in(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    // Really creating a file also catches a read-only mount, which permission bits alone would not
    // show. O_EXCL guarantees that the file removed afterwards is the one made here and not
    // somebody else's.
    const auto probe = dir / temp_file_name();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    // Only a name collision is worth another try with a fresh name; any other error would come
    // back each time.
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

std::string temp_file_name() {
  std::string random;
  for (const char c : random_uuid_v4()) {
    // Drops the hyphens of the UUID and keeps its leading characters, so the name holds only
    // hexadecimal digits after the prefix.
    if (c != '-' && random.size() < kTempFileRandomChars) random += c;
  }
  return fmt::format("{}{}", kTempFilePrefix, random);
}

std::string_view package_kind_name(PackageKind kind) noexcept {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return {};
}

std::optional<PackageKind> package_kind_from_name(std::string_view name) noexcept {
  for (const auto& [kind, n] : kKindNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

std::string_view build_os_name() noexcept {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view build_arch_name() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::expected<std::string, records::ManualUpdateReason> update_target(const TargetFacts& facts) {
  using records::ManualUpdateReason;
  if (facts.portable) return std::unexpected(ManualUpdateReason::Portable);
  // Must come before the kind is dereferenced below.
  if (!facts.kind) return std::unexpected(ManualUpdateReason::Development);
  if (facts.executable && desktop::is_translocated_path(*facts.executable)) {
    return std::unexpected(ManualUpdateReason::Translocated);
  }
  // RPM has a name in the table, but is turned away here, so no target ends in "rpm".
  if (*facts.kind == PackageKind::Rpm) return std::unexpected(ManualUpdateReason::Package);
  return fmt::format("{}-{}-{}", facts.os, facts.arch, package_kind_name(*facts.kind));
}

std::optional<std::filesystem::path> appimage_path(const EnvLookup& env) {
  auto value = env("APPIMAGE");
  // A variable that is set but empty counts as unset; otherwise an empty path would make the
  // current directory look like the install folder.
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

bool can_install_silently(std::optional<PackageKind> kind, const std::optional<std::filesystem::path>& executable,
                          const EnvLookup& env) {
  if (!kind || !executable) return false;
  switch (*kind) {
    case PackageKind::Nsis:
      return true;
    case PackageKind::AppImage: {
      const auto file = appimage_path(env);
      if (!file) return false;
      const auto dir = file->parent_path();
      // A bare file name has an empty parent path, which stands for the current directory.
      // "/opt/app/x.AppImage" probes "/opt/app".
      return can_create_file_in(dir.empty() ? std::filesystem::path(".") : dir);
    }
    default:
      return false;
  }
}

}  // namespace quelt::update
