#pragma once
// Facts about the packed web files that the build-time packer and the page handler share: the
// content type of each kind of file, which files are scripts, and where the shell's own
// page-side script is served. Header-only, so that the packer can use it without the library.

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace quelt::shell {

/// The path of the shell's page-side script; the packer adds a script element for it at the top
/// of every page's head, and the page handler serves it. It defines the shell's global object.
inline constexpr std::string_view kShellScriptPath = "/__quelt__/shell.js";

/// The content type of a file kind no rule names.
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

namespace detail {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kContentTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".ico", "image/vnd.microsoft.icon"},
    {".png", "image/png"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".woff2", "font/woff2"},
    {".woff", "application/font-woff"},
    {".wasm", "application/wasm"},
}};

/// The extension of the last path segment in lower case, with its dot; empty when none.
inline std::string_view extension_of(std::string_view path, std::array<char, 8>& buffer) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot > buffer.size()) return {};
  const auto ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), buffer.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return {buffer.data(), ext.size()};
}

}  // namespace detail

/// The content type of the file at `path`, by its extension (any case);
/// `kDefaultContentType` for a kind no rule names.
inline std::string_view content_type_for(std::string_view path) {
  std::array<char, 8> buffer{};
  const auto ext = detail::extension_of(path, buffer);
  for (const auto& [suffix, type] : detail::kContentTypes) {
    if (suffix == ext) return type;
  }
  return kDefaultContentType;
}

/// Whether the file at `path` is a script file, whose hash the content security policy lists.
inline bool is_script_path(std::string_view path) { return content_type_for(path) == "text/javascript"; }

/// Whether the file at `path` is an HTML page, which carries the policy header.
inline bool is_page_path(std::string_view path) { return content_type_for(path) == "text/html"; }

}  // namespace quelt::shell
