/*
 * Saves a CSV text with plain POSIX calls in the order check, open, write, close. The checks come
 * first because the open already empties an existing file, so a refused request leaves its old
 * content in place.
 */
#include "commands/csv_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/app_error.hpp"
#include "commands/text_checks.hpp"

namespace quelt::commands {
namespace {

// The extension of the last component is "csv" in any ASCII case; a name whose only dot is its
// first character (".csv") has none.
bool names_csv_file(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  // The length is tested first so the three indexes exist; setting bit 0x20 then folds case, as
  // 'C' (0x43) becomes 'c' (0x63).
  return extension.size() == 3 && (extension[0] | 0x20) == 'c' && (extension[1] | 0x20) == 's' &&
         (extension[2] | 0x20) == 'v';
}

}  // namespace

void save_csv_text(const std::string& path, const std::string& text) {
  // `c_str()` below would end at an embedded NUL and open a different, shorter path.
  value_or_throw(refuse_nul(Named::LocalPath, {path}));
  const std::filesystem::path target(path);
  if (!target.is_absolute() || !names_csv_file(target)) throw AppError::config("Choose a .csv file to save to.");
  if (text.size() > kMaxCsvExportBytes) throw AppError::config("The export is too large.");

  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw AppError::from_io(std::error_code(errno, std::generic_category()));
  std::size_t written = 0;
  // A write may take only part: after 4,096 of 10,000 bytes the next starts there with 5,904 left.
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `close` may change `errno`, so the write's error is kept first.
      const std::error_code failed(errno, std::generic_category());
      ::close(fd);
      throw AppError::from_io(failed);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw AppError::from_io(std::error_code(errno, std::generic_category()));
}

}  // namespace quelt::commands
