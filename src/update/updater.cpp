/*
 * Finds, fetches, checks and installs a new release over https. `check` reads a manifest and
 * yields a `Release`; `download` streams that release's package into a `PackageFile` and verifies
 * its signature; `install` hands the verified file to the package manager or puts it in place of
 * the running AppImage. The three steps keep no state between them: the caller carries the
 * `Release` and the package from one to the next, and `options_` is only read after construction.
 * Both network steps work against one absolute deadline and report passing it as `TimedOut`, apart
 * from other failures.
 */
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

#include "base/minisign.hpp"

// POSIX leaves this declaration to the program; `run_and_wait` passes it on so that the child sees
// the same environment.
extern char** environ;

namespace quelt::update {
namespace {

using Clock = std::chrono::steady_clock;
// Caps the connection phase alone; `get_request` takes less when the deadline is nearer.
constexpr std::chrono::milliseconds kConnectLimit{30'000};
/// A download that moves no byte for this long is given up.
constexpr std::chrono::milliseconds kStallLimit{120'000};
constexpr std::size_t kChunkBytes = 64 * 1024;
// Buffer size of `copy_package`: 1 MiB at a time, however large the package.
constexpr std::size_t kCopyPiece = 1 << 20;

// Turns the absolute deadline into a relative limit of at least 1 ms. A deadline that passed 5 s
// ago gives -5000 and so 1, which keeps zero and negative limits out of the request.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

bool is_https(std::string_view url) {
  return url.size() > 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// Derives the limits from the one deadline: with 10 s left, connecting may take 10 s, with 300 s
// left it may take 30 s while the whole request may take 300 s. The idle limit stays at
// `kStallLimit` in both cases.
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

// None means that the size is unknown, and `download` then skips its comparisons with the
// announced size.
std::optional<std::uint64_t> content_length(const net::Headers& headers) {
  const auto value = net::find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The number must fill the whole value and fit 64 bits, so "123 " and "12, 12" count as no
  // length rather than as 123 or 12.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal came before any byte was written, so the same bytes are tried again. On other
      // errors `errno` is left for the caller to report.
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string system_error_text(int error) { return std::generic_category().message(error); }

// Runs `argv` with the program's environment and waits for it: its exit code, or the reason it
// could not run.
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  // The pointers refer into `argv`, which outlives the spawn; the cast only meets the C signature.
  for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  // The call returns the error number instead of setting `errno`, and looks the command up in PATH
  // when it holds no slash.
  if (const int error = posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ); error != 0) {
    return std::unexpected(fmt::format("{} could not be started: {}", argv[0], system_error_text(error)));
  }
  int status = 0;
  // An interrupted wait must be repeated, or the child would be left running with its result
  // unread.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("waiting for {} failed", argv[0]));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::unexpected(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
}

// The Debian package, already in a private folder of its own (owner-only: the administrator's
// dpkg reads it all the same), installed as the administrator.
std::expected<void, std::string> install_deb(const std::vector<std::string>& installer, const PackageFile& package) {
  // The path becomes the last argument. No shell takes part, so a path with spaces stays one
  // argument.
  auto argv = installer;
  argv.push_back(package.path().string());
  const auto code = run_and_wait(argv);
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return std::unexpected(fmt::format("the package manager ended with code {}", *code));
  return {};
}

// Copies the whole package file into `fd`, a piece at a time.
bool copy_package(const PackageFile& package, int fd) {
  std::vector<char> piece(kCopyPiece);
  off_t offset = 0;
  for (;;) {
    // Reads at its own offset. The appends left the descriptor's position at the end of the file,
    // where a plain read would find nothing.
    const ssize_t n = ::pread(package.fd(), piece.data(), piece.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The end of the file counts as success only if exactly the appended number of bytes was
    // copied.
    if (n == 0) return static_cast<std::uint64_t>(offset) == package.size();
    if (!write_all(fd, {piece.data(), static_cast<std::size_t>(n)})) return false;
    offset += n;
  }
}

// The package's file name in its folder, by kind (dpkg and the AppImage runtime do not care;
// a person looking into the temporary folder does).
std::string_view package_file_name(const std::optional<PackageKind>& kind) {
  if (kind == PackageKind::Deb) return "quelt-data.deb";
  if (kind == PackageKind::AppImage) return "quelt-data.AppImage";
  return "quelt-data-package";
}

}  // namespace

// Takes over a folder and an open file that already exist; the destructor removes both.
PackageFile::PackageFile(std::filesystem::path dir, std::filesystem::path file, int fd)
    : dir_(std::move(dir)), file_(std::move(file)), fd_(fd) {}

PackageFile::~PackageFile() {
  // The file goes before the folder, since `rmdir` removes only an empty one.
  if (fd_ >= 0) ::close(fd_);
  ::unlink(file_.c_str());
  ::rmdir(dir_.c_str());
}

std::expected<std::unique_ptr<PackageFile>, std::string> PackageFile::create(std::string_view name) {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  // `mkdtemp` needs the six X at the end and overwrites them in place, so `pattern` holds the real
  // folder name afterwards.
  std::string pattern = (ec ? std::filesystem::path("/tmp") : tmp) / "quelt-data-update-XXXXXX";
  // mkdtemp makes the folder 0700, so nobody else can reach the file whatever its name.
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected(fmt::format("Could not make a folder for the update package: {}", system_error_text(errno)));
  }
  const std::filesystem::path dir = pattern;
  auto file = dir / name;
  // Read and write, because the signature check and the AppImage copy read through the same
  // descriptor. O_CLOEXEC keeps it out of the installer process.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, since `rmdir` may change `errno`.
    const int error = errno;
    ::rmdir(dir.c_str());
    return std::unexpected(fmt::format("Could not make a file for the update package: {}", system_error_text(error)));
  }
  // The constructor is private, so `make_unique` could not call it.
  return std::unique_ptr<PackageFile>(new PackageFile(dir, std::move(file), fd));
}

// `size_` grows only after a complete write. After a failed one the file may hold more than
// `size_` says, and the package is no longer usable.
bool PackageFile::append(std::string_view bytes) {
  if (!write_all(fd_, bytes)) return false;
  size_ += bytes.size();
  return true;
}

// Key and signature are each a whole minisign text wrapped in Base64, hence two decodings before
// the two parses. The check reads the package through its open descriptor, not by its path.
std::expected<void, std::string> verify_package(const std::string& pubkey, const std::string& signature,
                                                const PackageFile& package) {
  const auto key_text = decode_base64(pubkey);
  if (!key_text) return std::unexpected("The update public key of this program is not valid.");
  const auto key = parse_minisign_key(*key_text);
  if (!key) return std::unexpected(key.error());
  const auto signature_text = decode_base64(signature);
  if (!signature_text) return std::unexpected("The update signature is not a minisign signature.");
  const auto parsed = parse_minisign_signature(*signature_text);
  if (!parsed) return std::unexpected(parsed.error());
  return verify_minisign_file(*key, *parsed, package.fd());
}

// The temporary file must be in the same folder: a rename within one file system swaps the file in
// one step, so `file` names either the complete old program or the complete new one.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& file, const PackageFile& package) {
  struct stat old {};
  mode_t mode = 0755;
  // Keeps the old mode and adds owner read and execute: 0644 becomes 0744. If the old file cannot
  // be examined, 0755 is used.
  if (::stat(file.c_str(), &old) == 0) mode = (old.st_mode & 07777) | S_IRUSR | S_IXUSR;
  auto dir = file.parent_path();
  // A bare file name has an empty parent, which `open` would not take as the current folder.
  if (dir.empty()) dir = ".";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / temp_file_name();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    // Only a name already taken is worth another try, up to 16 in all; other errors would come
    // back with the next name.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return std::unexpected(fmt::format("could not create a file beside {}: {}", file.string(), system_error_text(errno)));
  }
  // The mode is set with `fchmod` because the umask does not affect it. The data is flushed before
  // the rename, so that a crash cannot leave the program's name on a half-written file.
  const bool written = copy_package(package, fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int write_error = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
    // `write_error` was kept from before `close`; if writing went well, the rename failed and
    // `errno` is its own.
    const int error = written ? errno : write_error;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("could not replace {}: {}", file.string(), system_error_text(error)));
  }
  // Makes the rename itself last through a crash. The replacement has already happened, so a
  // failure here is not reported.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

HttpUpdater::HttpUpdater(HttpUpdaterOptions options) : options_(std::move(options)) {
  if (options_.deb_installer.empty()) options_.deb_installer = {"pkexec", "dpkg", "-i"};
}

// Tries the endpoints in order, and a failing one only leaves its message in `last_error`. The
// first manifest that parses decides, even when it offers nothing newer or lacks the target; later
// endpoints are then not asked.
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
      // A timeout is final only once the overall deadline has passed. A connection given up after
      // 30 s with time left moves on to the next endpoint.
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
    // An equal version is no update either, and an older one is never offered. The dereference
    // relies on `parse_manifest` having accepted the version.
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

// Each early return drops `package`, which removes the partial file and its folder.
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
  // Into a private file as it arrives: nothing of it is kept in memory, and a package that
  // grows past the limit is refused the moment it does.
  auto package = PackageFile::create(package_file_name(options_.kind));
  if (!package) return UpdateError{package.error()};
  std::string chunk(kChunkBytes, '\0');
  while (true) {
    auto read = (*response)->read(chunk);
    if (!read) {
      if (timed_out(read.error())) return TimedOut{};
      return UpdateError{fmt::format("The download of the update failed: {}", read.error().message)};
    }
    if (*read == 0) break;
    // Tested before the append, so the file never grows past the limit even when no size was
    // announced.
    if ((*package)->size() + *read > kMaxPackageBytes) return UpdateError{"The update package is too large."};
    if (!(*package)->append({chunk.data(), *read})) {
      return UpdateError{fmt::format("Could not write the update package: {}", system_error_text(errno))};
    }
    if (progress) progress(*read, total);
  }
  // Catches a connection that closed early. Without an announced size, the signature check has to
  // notice the missing bytes.
  if (total && (*package)->size() != *total) return UpdateError{"The download of the update ended early."};
  if (auto verified = verify_package(options_.config.pubkey, release.package.signature, **package); !verified) {
    return UpdateError{verified.error()};
  }
  return Downloaded{std::shared_ptr<const PackageFile>(std::move(*package))};
}

// Expects a package that `download` has verified; the signature is not checked again here.
std::expected<InstallDone, std::string> HttpUpdater::install(const Release& /*release*/, const PackageFile& package) {
  if (!options_.kind) return std::unexpected("This copy of the program was not installed from a package.");
  switch (*options_.kind) {
    case PackageKind::AppImage: {
      const auto file = appimage_path(options_.env);
      if (!file) return std::unexpected("APPIMAGE does not name the program's file, so it cannot be replaced.");
      if (auto replaced = replace_appimage(*file, package); !replaced) return std::unexpected(replaced.error());
      return InstallDone{*file};
    }
    case PackageKind::Deb: {
      // Asked before the package manager runs, so that nothing is installed that could not be
      // started again afterwards.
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
