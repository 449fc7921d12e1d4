/*
 * Builds the shell commands that create the work folder, pack disks, hand over files and hash them
 * on the server, and turns the outcome of each command into a value or an error. The functions
 * share no state; the folder's path links them. The folder has to exist before packing, and packed
 * files have to change owner before they are hashed, because the conversion may run through sudo
 * while the hashing does not. The parsers for qemu-img and virsh output work on text alone. The
 * last function hashes a local folder with OpenSSL and needs no session.
 */
#include "images/server_commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace quelt::images {
namespace {

constexpr std::size_t kHashPiece = 1024 * 1024;

// Splits on ASCII whitespace. Runs of blanks give no empty words, and an empty or blank text gives
// an empty list. The words are views into `text` and own nothing.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n\f\v", at);
    if (at == std::string_view::npos) return out;
    const std::size_t end = text.find_first_of(" \t\r\n\f\v", at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end;
  }
}

// A command that ended without a status stays without one here, so the failure sentence says
// "unknown" and not 0.
std::optional<std::int64_t> exit_code_of(const SshCommandOutput& output) {
  if (!output.exit_status) return std::nullopt;
  return static_cast<std::int64_t>(*output.exit_status);
}

AppError command_failure(std::string_view label, const SshCommandOutput& output) {
  return make_sync_error(server_command_failure_text(label, output.stderr_text, exit_code_of(output)));
}

// Drops the fraction, so 12.9 gives 12. The bounds are tested before the cast, because casting NaN
// or a value out of range to an integer is undefined. The largest integer becomes 2^64 as a
// double, so `>=` is needed to catch that value too.
std::uint64_t percent_to_count(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

std::expected<std::string, std::error_code> file_sha256(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A stream need not set errno, and an error code of 0 would read as success, so EIO takes its
  // place.
  if (!file) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<char> buffer(kHashPiece);
  // The last read normally comes up short and leaves the stream failed, yet `gcount` still tells
  // how many bytes arrived. Hashing them before the loop tests the stream again keeps the tail: a
  // file of 1 MiB and 10 bytes is hashed as 1048576 bytes and then 10.
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = file.gcount();
    if (n > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  // Reaching the end also sets the fail bit, so `bad` is what tells a read error from a normal
  // end.
  if (file.bad()) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  append_hex(std::string_view(reinterpret_cast<const char*>(digest), length), hex);
  return hex;
}

}  // namespace

// Bytes of non-ASCII characters fall outside the three ranges and are dropped. A text with too few
// matches gives a shorter result.
std::string first_letters_and_digits(std::string_view text, std::size_t count) {
  std::string out;
  for (const char c : text) {
    if (out.size() == count) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string slash_free_name(std::string_view text) {
  std::string replaced(text);
  std::ranges::replace(replaced, '/', '-');
  return safe_file_name(replaced);
}

// For example " /var/tmp/ " and the run id "4f1a-22bc-90de-77" give
// "/var/tmp/quelt-data-4f1a22bc90de". The marker brings its own slash, which is why trailing ones
// are removed first.
std::string server_work_folder(const records::ImageSource& source, std::string_view run_id) {
  std::string_view temp = trim_unicode_whitespace(source.temp_dir);
  while (temp.ends_with('/')) temp.remove_suffix(1);
  return fmt::format("{}{}{}", temp, kWorkFolderMarker, first_letters_and_digits(run_id, 12));
}

std::expected<void, AppError> create_server_folder(SshSession& session, std::string_view folder,
                                                   std::stop_token cancel) {
  auto output = run_ssh_command(session, fmt::format("mkdir -p -m 700 {}", shell_quote(folder)), std::nullopt,
                                kFolderCommandLimit, std::move(cancel));
  if (!output) return std::unexpected(std::move(output.error()));
  // An absent exit status also compares unequal to 0, so a command killed by a signal counts as
  // failed, here and in the checks below.
  if (output->exit_status != 0U) {
    return std::unexpected(make_sync_error(
        fmt::format("{} Choose a temporary folder the SSH user can write to.",
                    server_command_failure_text(fmt::format("Creating {}", folder), output->stderr_text,
                                                exit_code_of(*output)))));
  }
  return {};
}

std::expected<void, AppError> pack_on_server(SshSession& session, std::stop_token cancel, const ProgressSink& progress,
                                             std::string_view name, std::string_view source, std::string_view target,
                                             bool force_share) {
  // `-U` lets qemu-img open an image that another process holds locked, such as the disk of a
  // running machine.
  const std::string command = fmt::format("qemu-img convert -p {}-c -O qcow2 {} {}", force_share ? "-U " : "",
                                          shell_quote(source), shell_quote(target));
  const std::string stage = fmt::format("Packing {}", name);
  report(progress, stage, 0, 100);
  const SudoCommand wrapped = with_sudo(session, command);
  // Standard output goes to the percentage consumer and is not kept; the reason for a failure is
  // read from standard error.
  auto output = run_ssh_command(session, wrapped.command, wrapped.stdin_text, kPackLimit, std::move(cancel),
                                report_convert_percent(progress, stage));
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->exit_status != 0U) return std::unexpected(command_failure(stage, *output));
  return {};
}

std::expected<void, AppError> take_over_images(SshSession& session, std::string_view folder, std::stop_token cancel) {
  if (!session.use_sudo()) return {};
  // The login shell expands both `id` calls before sudo starts, so they give the signed-in user's
  // ids and not root's.
  auto done = run_server_command(session, "Taking over the images",
                                 fmt::format("chown -R \"$(id -u):$(id -g)\" {}", shell_quote(folder)),
                                 std::move(cancel));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<std::uint64_t, AppError> server_checksums(SshSession& session, std::string_view folder,
                                                        std::stop_token cancel) {
  // The shell expands `*` before the redirection creates the checksum file, so a fresh folder's
  // list does not name the list itself; `du` runs later and counts it. The first `&&` keeps a
  // failed `cd` from hashing the folder the login starts in.
  const std::string command = fmt::format(
      "cd {} && sha256sum -- * > {} && du -cb -- * | tail -n 1", shell_quote(folder), kChecksumFile);
  auto output = run_ssh_command(session, command, std::nullopt, kPackLimit, std::move(cancel));
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->exit_status != 0U) return std::unexpected(command_failure("Computing the checksums", *output));
  const auto all = words(to_utf8_lossy(output->stdout_bytes));
  if (all.empty()) return 0;
  std::string_view first = all.front();
  if (first.starts_with('+')) first.remove_prefix(1);
  std::uint64_t total = 0;
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), total);
  if (error != std::errc{} || end != first.data() + first.size()) return 0;
  return total;
}

// Searching from the end picks the newest value when a piece holds several: "(10.00/100%)
// (12.50/100%)" gives 12.5. A piece cut inside a number, such as "50/100%)", has no opening
// bracket and gives none.
std::optional<double> convert_progress_percent(std::string_view piece) {
  const std::size_t close = piece.rfind("/100%)");
  if (close == std::string_view::npos) return std::nullopt;
  const std::size_t open = piece.substr(0, close).rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string number(trim_unicode_whitespace(piece.substr(open + 1, close - open - 1)));
  if (number.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Sink and phase are moved into the closure, because it is called after this function has
// returned.
OutputConsumer report_convert_percent(ProgressSink progress, std::string phase) {
  return [progress = std::move(progress), phase = std::move(phase)](std::string_view piece)
             -> std::expected<void, AppError> {
    if (const auto percent = convert_progress_percent(to_utf8_lossy(piece))) {
      report(progress, phase, percent_to_count(*percent), 100);
    }
    return {};
  };
}

// For example "file disk vda /srv/my disk.img" gives kind "file", target "vda" and source "/srv/my
// disk.img".
std::optional<DomblkDisk> parse_domblk_line(std::string_view row) {
  const auto fields = words(row);
  if (fields.size() < 4 || fields[1] != "disk" || fields[3] == "-") return std::nullopt;
  DomblkDisk disk{std::string(fields[0]), std::string(fields[2]), std::string(fields[3])};
  for (std::size_t i = 4; i < fields.size(); ++i) {
    disk.source += ' ';
    disk.source += fields[i];
  }
  return disk;
}

std::vector<DomblkDisk> parse_domblk_rows(std::string_view output) {
  std::vector<DomblkDisk> disks;
  bool after_rule = false;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!after_rule) {
      // The rule itself is skipped as well, so the heading never reaches the row parser.
      after_rule = trim_unicode_whitespace(line).starts_with("---");
      continue;
    }
    if (auto disk = parse_domblk_line(line)) disks.push_back(std::move(*disk));
  }
  return disks;
}

std::expected<void, AppError> write_sha256sums(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = to_utf8_lossy(it->path().filename().string());
    if (name != kChecksumFile) names.push_back(std::move(name));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop can stop before its
  // own check is reached; this one catches that case.
  if (ec) return std::unexpected(AppError::from_io(ec));
  // Directory order is unspecified; sorting makes the same files give the same text.
  std::ranges::sort(names);
  std::string text;
  for (const auto& name : names) {
    auto digest = file_sha256(folder / name);
    if (!digest) return std::unexpected(AppError::from_io(digest.error()));
    text += fmt::format("{}  {}\n", *digest, name);
  }
  if (names.empty()) text = "\n";
  // A thrown `AppError` is turned into a returned one, the way this function reports its other
  // failures.
  try {
    write_file_atomic(folder / kChecksumFile, text);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  return {};
}

}  // namespace quelt::images
