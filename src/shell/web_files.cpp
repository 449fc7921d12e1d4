/*
 * Answers the web view's page requests from a table of Brotli-compressed files held in memory. A
 * request target is cut down to a decoded path, matched to a table entry through a few fallbacks,
 * and turned into headers and a body, which is either the packed bytes or their decompressed form.
 * The constructor builds the path index and the policy of each HTML page once, so serving only
 * reads them. Both maps point into the caller's table, which has to stay in place and unchanged
 * while the handler lives. Failures become plain-text 404 or 500 answers.
 */
#include "shell/web_files.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "shell/web_file_rules.hpp"
#include "base/text.hpp"

namespace quelt::shell {
namespace {

constexpr std::string_view kWebFilesLogTarget = "quelt_data_lib::shell";

// The casts matter: `std::tolower` is undefined for a negative `char`, which a header byte above
// 127 can be.
bool web_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The result is a view into `s`, not a copy; `policy_with_script_hashes` relies on that to work
// out an offset. Blank input gives an empty view.
std::string_view trim_line_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The weight of one Accept-Encoding element ("br;q=0.5" gives 0.5); 1 when none is given and 0
// for a weight that does not parse, so that a garbled element never turns an encoding on.
double element_weight(std::string_view params) {
  // Parameters other than q are skipped, and when q is repeated the last one counts.
  double weight = 1.0;
  while (!params.empty()) {
    const auto semicolon = params.find(';');
    const auto param = trim_line_space(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? std::string_view{} : params.substr(semicolon + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !web_iequals(trim_line_space(param.substr(0, eq)), "q")) continue;
    const auto value = trim_line_space(param.substr(eq + 1));
    double parsed = 0.0;
    // The number must fill the whole value: "0.5" gives 0.5, while "0.5x" leaves a rest and an
    // empty value does not parse, so both give 0.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    weight = (ec == std::errc{} && end == value.data() + value.size()) ? parsed : 0.0;
  }
  return weight;
}

PageResponse text_response(int status, std::string_view text) {
  PageResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = text;
  return r;
}

}  // namespace

// The cut comes before the decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
// becomes "/a?b". An empty target becomes "/".
std::string request_path(std::string_view target) {
  const auto end = target.find_first_of("?#");
  const auto raw = target.substr(0, end);
  std::string path = raw.starts_with('/') ? std::string() : std::string("/");
  path += percent_decode(raw);
  return path;
}

// The weights of "br" and "*" are kept apart because a named br wins wherever it stands: "br;q=0,
// *" gives 0 and 1, and the answer is false. An empty field names neither and also gives false.
bool accepts_brotli(std::string_view accept_encoding) {
  std::optional<double> br;
  std::optional<double> any;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    const auto element = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semicolon = element.find(';');
    const auto coding = trim_line_space(element.substr(0, semicolon));
    const auto params = semicolon == std::string_view::npos ? std::string_view{} : element.substr(semicolon + 1);
    if (web_iequals(coding, "br")) br = element_weight(params);
    else if (coding == "*") any = element_weight(params);
  }
  if (br) return *br > 0.0;
  return any && *any > 0.0;
}

// Walks the directives between semicolons and extends the first script-src only. With a single
// hash H, "default-src 'self'; script-src 'self'; img-src *" becomes "default-src 'self';
// script-src 'self' H; img-src *".
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> page_hashes,
                                      std::span<const std::string_view> site_hashes) {
  std::size_t start = 0;
  while (start < policy.size()) {
    const auto semicolon = policy.find(';', start);
    const auto end = semicolon == std::string_view::npos ? policy.size() : semicolon;
    const auto directive = trim_line_space(policy.substr(start, end - start));
    const auto name = directive.substr(0, directive.find_first_of(" \t"));
    if (web_iequals(name, "script-src")) {
      // `directive` points into `policy`, so the pointer difference is the offset of its trimmed
      // end. In "script-src 'self' ; img-src *" that is 17, and the hashes go in before the blank
      // and the semicolon.
      const auto insert_at = static_cast<std::size_t>(directive.data() + directive.size() - policy.data());
      std::string out(policy.substr(0, insert_at));
      for (const auto hashes : {page_hashes, site_hashes}) {
        for (const auto hash : hashes) {
          out.push_back(' ');
          out.append(hash);
        }
      }
      out.append(policy.substr(insert_at));
      return out;
    }
    // After the last directive `end` is the policy's size, so this step goes past it and ends the
    // loop.
    start = end + 1;
  }
  return std::string(policy);
}

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  // One spare byte tells a stream that decodes to more than `size` from one that fits exactly.
  std::string plain(size + 1, '\0');
  // Holds the room in the buffer on entry and the bytes written on return. For a recorded size of
  // 10 the room is 11: a stream of 11 bytes decodes and then fails the comparison below, while a
  // longer one does not fit and fails in the decoder.
  std::size_t decoded = plain.size();
  const auto result = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected(std::string("the content is not a complete Brotli stream of the recorded size"));
  }
  if (decoded != size) {
    return std::unexpected(fmt::format("the content decodes to {} bytes instead of {}", decoded, size));
  }
  plain.resize(size);
  return plain;
}

// The policies are built up front so that `policy_of` can return references. The index keys are
// views of the entries' own paths and its values are their addresses, so no entry is copied.
WebFiles::WebFiles(const WebFileTable& table, std::string content_security_policy, std::string shell_script)
    : table_(table), base_policy_(std::move(content_security_policy)), shell_script_(std::move(shell_script)) {
  by_path_.reserve(table_.files.size());
  for (const auto& entry : table_.files) {
    by_path_.emplace(entry.path, &entry);
    if (is_page_path(entry.path)) {
      page_policies_.emplace(&entry, policy_with_script_hashes(base_policy_, entry.inline_script_hashes,
                                                               table_.site_script_hashes));
    }
  }
}

const WebFileEntry* WebFiles::exact(std::string_view path) const {
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

// For "/docs/" this tries "/docs", "/docs.html" and "/docs/index.html" in that order, then falls
// back to the index page. A missing script or image therefore also gets the index page, not a 404.
const WebFileEntry* WebFiles::find(std::string_view target) const {
  std::string path = request_path(target);
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) return exact(kIndexPage);
  if (const auto* entry = exact(path)) return entry;
  if (const auto* entry = exact(path + ".html")) return entry;
  if (const auto* entry = exact(path + "/index.html")) return entry;
  return exact(kIndexPage);
}

// Pages are found by address, so `page` must be the table's own entry, as `find` returns it; a
// copy would get the base policy without its hashes.
const std::string& WebFiles::policy_of(const WebFileEntry& page) const {
  const auto it = page_policies_.find(&page);
  return it == page_policies_.end() ? base_policy_ : it->second;
}

PageResponse WebFiles::serve(std::string_view target, std::string_view accept_encoding) const {
  try {
    // Tested before the table, so the given script wins over a packed file at the same path. Its
    // body is plain whatever the client accepts, so it needs neither Vary nor Content-Encoding.
    if (!shell_script_.empty() && request_path(target) == kShellScriptPath) {
      PageResponse r;
      r.headers = {{"Content-Type", "text/javascript"},
                   {"Cache-Control", "no-cache"},
                   {"X-Content-Type-Options", "nosniff"}};
      r.body = shell_script_;
      return r;
    }

    const auto* entry = find(target);
    if (entry == nullptr) return text_response(404, "Not Found");

    PageResponse r;
    r.headers.emplace_back("Content-Type", std::string(entry->content_type));
    // The port, and with it the origin, changes with every start, so nothing cached outlives a
    // build; revalidating keeps a page and its scripts from two builds apart.
    r.headers.emplace_back("Cache-Control", "no-cache");
    // The same path has two possible bodies, packed and plain, and a cache must not give one
    // client the other's.
    r.headers.emplace_back("Vary", "Accept-Encoding");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (is_page_path(entry->path)) r.headers.emplace_back("Content-Security-Policy", policy_of(*entry));

    if (accepts_brotli(accept_encoding)) {
      r.headers.emplace_back("Content-Encoding", "br");
      r.body = entry->brotli;
      return r;
    }
    // Decompressed anew for each such request. On failure the headers collected in `r` are dropped
    // with it, so the error text does not go out under the file's content type.
    auto plain = brotli_decompress(entry->brotli, entry->size);
    if (!plain) {
      log::get(kWebFilesLogTarget)->error("Cannot serve the web file {}: {}", entry->path, plain.error());
      return text_response(500, "Internal Server Error");
    }
    r.body = std::move(*plain);
    return r;
  } catch (const std::exception& e) {
    // Out of memory is the only failure left here; the server must still get an answer.
    log::get(kWebFilesLogTarget)->error("Cannot serve {}: {}", target, e.what());
    return text_response(500, "Internal Server Error");
  }
}

}  // namespace quelt::shell
