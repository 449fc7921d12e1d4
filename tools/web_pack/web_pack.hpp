#pragma once
// The web file packer: turns the web interface's build folder into the table the executable
// carries (Brotli-compressed files with their content types, and the script hashes of the
// content security policy), written as a generated C++ source and a data file it embeds.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/web_file_rules.hpp"

namespace quelt::tools {

/// One file as packed.
struct PackedFile {
  /// Path from the site root, beginning with "/".
  std::string path;
  std::string content_type;
  /// The bytes as one raw Brotli stream.
  std::string brotli;
  /// The size of the plain bytes (after the shell script was added to a page).
  std::size_t size = 0;
  /// For an HTML page: the hash source of each inline script element, in document order.
  std::vector<std::string> inline_script_hashes;
};

/// A packed site; files in path order.
struct PackedSite {
  std::vector<PackedFile> files;
  /// The hash source of every script file, in path order.
  std::vector<std::string> site_script_hashes;
};

/// How to pack.
struct PackOptions {
  /// Brotli quality, 0 (fastest) to 11 (smallest).
  int quality = 11;
  /// When not empty, every HTML page gets `<script src="...">` of this path at the top of its
  /// head, unless it already refers to it: by default the shell's page-side script.
  std::string inject_script{shell::kShellScriptPath};
};

/// The text of every inline script element of `html` (those without a src attribute), in
/// document order: the bytes between the opening tag and the closing tag. Comments are
/// skipped; an unclosed element runs to the end of the text.
std::vector<std::string_view> inline_scripts(std::string_view html);

/// The policy hash source of a script text: "'sha256-" + Base64 of its SHA-256 digest + "'".
/// Line breaks are hashed as the browser sees them after parsing: CR LF and a lone CR as LF.
std::string inline_script_hash_source(std::string_view script_text);

/// The policy hash source of a whole script file's bytes, unchanged.
std::string file_hash_source(std::string_view bytes);

/// `html` with a script element for `src` placed right after the opening head tag (or the
/// html tag, or the doctype, or at the start when none exists); unchanged when the page already
/// has a script element of that src.
std::string with_head_script(std::string_view html, std::string_view src);

/// `plain` as one raw Brotli stream at `quality`.
std::string brotli_compress(std::string_view plain, int quality);

/// Packs every regular file below `dist`. Fails with the reason when `dist` is not a folder,
/// has no "index.html", or a file cannot be read.
std::expected<PackedSite, std::string> pack_site(const std::filesystem::path& dist, const PackOptions& options);

/// The generated files: a data file holding every file's compressed bytes one after another,
/// and a C++ source that embeds the data file from `blob_path` and defines
/// `quelt::shell::embedded_web_files()` over it.
struct GeneratedFiles {
  std::string blob;
  std::string source;
};
GeneratedFiles generate(const PackedSite& site, const std::filesystem::path& blob_path);

/// Writes `content` to `path` (through a temporary file and a rename) unless the file already
/// holds exactly that, so that an unchanged result keeps its time and rebuilds nothing.
/// Returns whether it wrote; fails with the reason.
std::expected<bool, std::string> write_if_changed(const std::filesystem::path& path, std::string_view content);

}  // namespace quelt::tools
