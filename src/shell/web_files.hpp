#pragma once
// The web interface as the executable carries it: a table of Brotli-compressed files with their
// content types and the script hashes the content security policy needs, and the page handler
// that answers the web view's requests from it.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/page_handler.hpp"

namespace quelt::shell {

/// One packed file.
struct WebFileEntry {
  /// The path from the site root, beginning with "/" ("/index.html", "/assets/app.js").
  std::string_view path;
  /// The Content-Type the file is served with.
  std::string_view content_type;
  /// The file's bytes as one raw Brotli stream.
  std::string_view brotli;
  /// The size of the plain bytes.
  std::size_t size = 0;
  /// For an HTML page, the policy hash source ("'sha256-<base64>'") of each inline script
  /// element, in document order; empty for every other file.
  std::span<const std::string_view> inline_script_hashes;
};

/// The whole packed site.
struct WebFileTable {
  /// Every file; paths are unique.
  std::span<const WebFileEntry> files;
  /// The policy hash source of every script file of the table, in path order.
  std::span<const std::string_view> site_script_hashes;
};

/// The table built into the program from the web interface's build (generated at build time).
const WebFileTable& embedded_web_files();

/// The page that answers every path that finds no file.
inline constexpr std::string_view kIndexPage = "/index.html";

/// The path part of a request target: without query and fragment, percent-decoded (a malformed
/// escape is kept as it stands), with a leading "/" added when missing.
std::string request_path(std::string_view target);

/// Whether an Accept-Encoding field value accepts "br": named with a non-zero weight, or not
/// named while "*" has a non-zero weight.
bool accepts_brotli(std::string_view accept_encoding);

/// `policy` with the script-src directive extended by `page_hashes` and then `site_hashes`
/// (each source separated by one space). A policy without script-src is returned unchanged,
/// since adding that directive would block what default-src allows.
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> page_hashes,
                                      std::span<const std::string_view> site_hashes);

/// The plain bytes of a raw Brotli stream that must decode to exactly `size` bytes; the reason
/// otherwise.
std::expected<std::string, std::string> brotli_decompress(std::string_view compressed, std::size_t size);

/// Serves a `WebFileTable`:
/// - lookup: the request path with one trailing "/" removed (empty means `kIndexPage`) is
///   looked up as it is, then with ".html" added, then with "/index.html" added, and when all
///   three are absent `kIndexPage` answers;
/// - the compressed bytes go out as they are (Content-Encoding: br) when the client accepts
///   "br", and are decompressed otherwise;
/// - HTML pages carry the Content-Security-Policy header: the base policy with the page's own
///   inline-script hashes and the site-wide script hashes added to script-src;
/// - `kShellScriptPath` answers the shell's page-side script given at construction.
class WebFiles final : public PageHandler {
 public:
  /// Serves `table`, which must outlive this object, with `content_security_policy` as the base
  /// policy of every page. An empty `shell_script` leaves `kShellScriptPath` to the table.
  WebFiles(const WebFileTable& table, std::string content_security_policy, std::string shell_script = {});

  /// The entry that answers `target` by the lookup rules; null only when not even
  /// `kIndexPage` is in the table.
  const WebFileEntry* find(std::string_view target) const;

  /// The Content-Security-Policy value of `page`.
  const std::string& policy_of(const WebFileEntry& page) const;

  PageResponse serve(std::string_view target, std::string_view accept_encoding) const override;

 private:
  const WebFileEntry* exact(std::string_view path) const;

  const WebFileTable& table_;
  std::string base_policy_;
  std::string shell_script_;
  std::unordered_map<std::string_view, const WebFileEntry*> by_path_;
  std::unordered_map<const WebFileEntry*, std::string> page_policies_;
};

}  // namespace quelt::shell
