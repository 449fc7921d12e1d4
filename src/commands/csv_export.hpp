#pragma once
// `docs_save_csv`: a CSV text the page built (such as the overview of the backup reports) written
// to the file the user chose in a save dialog. The back end checks the target and the size only.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::commands {

/// The largest text written: 32 MiB.
inline constexpr std::size_t kMaxCsvExportBytes = 33'554'432;

/// Writes `text` to `path` (created or truncated, every byte as given, straight to the target).
/// Refuses, in this order: a path holding a NUL ("IO error: The path contains a NUL
/// character"), a path that is not absolute or whose last component has no extension "csv" in
/// any ASCII case (`ConfigError` "Choose a .csv file to save to."), a text above
/// `kMaxCsvExportBytes` (`ConfigError` "The export is too large."); a failed write is `IoError`
/// with the system's text (the target may then hold part of the text).
void save_csv_text(const std::string& path, const std::string& text);

}  // namespace quelt::commands
