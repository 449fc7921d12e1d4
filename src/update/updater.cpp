#include "update/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "update/minisign.hpp"

extern char** environ;

namespace quelt::update {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kConnectLimit{30'000};
/// A download that moves no byte for this long is given up.
constexpr std::chrono::milliseconds kStallLimit{120'000};
constexpr std::size_t kChunkBytes = 64 * 1024;

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

bool is_https(std::string_view url) {
  return url.size() > 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

net::HttpRequest get_request(std::string url, Clock::time_point deadline, std::stop_token stop) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json, application/octet-stream"}};
  request.timeouts.connect = std::min(kConnectLimit, remaining(deadline));
  request.timeouts.response = remaining(deadline);
  request.timeouts.idle = kStallLimit;
  request.timeouts.total = remaining(deadline);
  request.stop = std::move(stop);
  return request;
}

std::optional<std::uint64_t> content_length(const net::Headers& headers) {
  const auto value = net::find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string system_error_text(int error) { return std::generic_category().message(error); }

// Runs `argv` with the program's environment and waits for it: its exit code, or the reason it
// could not run.
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (const int error = posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ); error != 0) {
    return std::unexpected(fmt::format("{} could not be started: {}", argv[0], system_error_text(error)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("waiting for {} failed", argv[0]));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::unexpected(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
}

// The Debian package written into a private folder of its own (owner-only: the administrator's
// dpkg reads it all the same), installed as the administrator, and the folder removed again.
std::expected<void, std::string> install_deb(const std::vector<std::string>& installer, const std::string& package) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quelt-data-update-XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::unexpected("Could not make a folder for the update package.");
  const std::filesystem::path dir = pattern;
  const auto file = dir / "quelt-data.deb";
  std::expected<void, std::string> result;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !write_all(fd, package) || ::fsync(fd) != 0) {
    result = std::unexpected("Could not write the update package.");
  }
  if (fd >= 0) ::close(fd);
  if (result) {
    auto argv = installer;
    argv.push_back(file.string());
    const auto code = run_and_wait(argv);
    if (!code) {
      result = std::unexpected(code.error());
    } else if (*code != 0) {
      result = std::unexpected(fmt::format("the package manager ended with code {}", *code));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

}  // namespace

std::expected<void, std::string> verify_package(const std::string& pubkey, const std::string& signature,
                                                std::string_view package) {
  const auto key_text = decode_base64(pubkey);
  if (!key_text) return std::unexpected("The update public key of this program is not valid.");
  const auto key = parse_minisign_key(*key_text);
  if (!key) return std::unexpected(key.error());
  const auto signature_text = decode_base64(signature);
  if (!signature_text) return std::unexpected("The update signature is not a minisign signature.");
  const auto parsed = parse_minisign_signature(*signature_text);
  if (!parsed) return std::unexpected(parsed.error());
  return verify_minisign(*key, *parsed, package);
}

std::expected<void, std::string> replace_appimage(const std::filesystem::path& file, const std::string& package) {
  struct stat old {};
  mode_t mode = 0755;
  if (::stat(file.c_str(), &old) == 0) mode = (old.st_mode & 07777) | S_IRUSR | S_IXUSR;
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / temp_file_name();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return std::unexpected(fmt::format("could not create a file beside {}: {}", file.string(), system_error_text(errno)));
  }
  const bool written = write_all(fd, package) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int write_error = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = written ? errno : write_error;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("could not replace {}: {}", file.string(), system_error_text(error)));
  }
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

HttpUpdater::HttpUpdater(HttpUpdaterOptions options) : options_(std::move(options)) {
  if (options_.deb_installer.empty()) options_.deb_installer = {"pkexec", "dpkg", "-i"};
}

CheckOutcome HttpUpdater::check(const std::string& target, Clock::time_point deadline, std::stop_token stop) {
  const auto current = parse_version(options_.current_version);
  if (!current) return UpdateError{fmt::format("The program's version {} cannot be compared.", options_.current_version)};
  std::string last_error = "No update address is configured.";
  for (const auto& endpoint : options_.config.endpoints) {
    if (!is_https(endpoint)) {
      last_error = "The update address is not an https address.";
      continue;
    }
    auto response = options_.transport->send(get_request(endpoint, deadline, stop));
    if (!response) {
      if (response.error().kind == net::HttpErrorKind::TimedOut && Clock::now() >= deadline) return TimedOut{};
      last_error = fmt::format("Could not reach the update server: {}", response.error().message);
      continue;
    }
    if ((*response)->status() != 200) {
      last_error = fmt::format("The update server answered {} for the release manifest.", (*response)->status());
      continue;
    }
    auto body = net::read_body(**response, kMaxManifestBytes);
    if (!body) {
      if (body.error().kind == net::HttpErrorKind::TimedOut && Clock::now() >= deadline) return TimedOut{};
      last_error = fmt::format("Could not read the release manifest: {}", body.error().message);
      continue;
    }
    auto manifest = parse_manifest(*body);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    if (*parse_version(manifest->version) <= *current) return NoUpdate{};
    const auto package = manifest->platforms.find(target);
    if (package == manifest->platforms.end()) return NoPackage{target};
    if (!is_https(package->second.url)) {
      return UpdateError{"The release manifest names a package address that is not an https address."};
    }
    return Release{manifest->version, manifest->notes, package->second};
  }
  return UpdateError{last_error};
}

DownloadOutcome HttpUpdater::download(const Release& release, const DownloadProgress& progress,
                                      Clock::time_point deadline, std::stop_token stop) {
  const auto timed_out = [&](const net::HttpError& error) {
    return error.kind == net::HttpErrorKind::TimedOut && Clock::now() >= deadline;
  };
  auto response = options_.transport->send(get_request(release.package.url, deadline, stop));
  if (!response) {
    if (timed_out(response.error())) return TimedOut{};
    return UpdateError{fmt::format("Could not download the update: {}", response.error().message)};
  }
  if ((*response)->status() != 200) {
    return UpdateError{fmt::format("The update server answered {} for the package.", (*response)->status())};
  }
  const auto total = content_length((*response)->headers());
  if (total && *total > kMaxPackageBytes) return UpdateError{"The update package is too large."};
  auto bytes = std::make_shared<std::string>();
  if (total) bytes->reserve(*total);
  std::string chunk(kChunkBytes, '\0');
  while (true) {
    auto read = (*response)->read(chunk);
    if (!read) {
      if (timed_out(read.error())) return TimedOut{};
      return UpdateError{fmt::format("The download of the update failed: {}", read.error().message)};
    }
    if (*read == 0) break;
    if (bytes->size() + *read > kMaxPackageBytes) return UpdateError{"The update package is too large."};
    bytes->append(chunk.data(), *read);
    if (progress) progress(*read, total);
  }
  if (total && bytes->size() != *total) return UpdateError{"The download of the update ended early."};
  if (auto verified = verify_package(options_.config.pubkey, release.package.signature, *bytes); !verified) {
    return UpdateError{verified.error()};
  }
  return Downloaded{std::move(bytes)};
}

std::expected<InstallDone, std::string> HttpUpdater::install(const Release& /*release*/, const std::string& package) {
  if (!options_.kind) return std::unexpected("This copy of the program was not installed from a package.");
  switch (*options_.kind) {
    case PackageKind::AppImage: {
      const auto file = appimage_path(options_.env);
      if (!file) return std::unexpected("APPIMAGE does not name the program's file, so it cannot be replaced.");
      if (auto replaced = replace_appimage(*file, package); !replaced) return std::unexpected(replaced.error());
      return InstallDone{*file};
    }
    case PackageKind::Deb: {
      if (!options_.executable) return std::unexpected("The program's own file cannot be found.");
      if (auto installed = install_deb(options_.deb_installer, package); !installed) {
        return std::unexpected(installed.error());
      }
      return InstallDone{*options_.executable};
    }
    default:
      return std::unexpected(
          fmt::format("{} packages cannot be installed on this system.", package_kind_name(*options_.kind)));
  }
}

}  // namespace quelt::update
