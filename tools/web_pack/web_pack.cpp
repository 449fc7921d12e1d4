#include "web_pack.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "shell/web_file_rules.hpp"

namespace quelt::tools {
namespace {

namespace fs = std::filesystem;

// The window size of the streams; the largest that every browser's Brotli decoder accepts.
constexpr int kBrotliWindowBits = BROTLI_DEFAULT_WINDOW;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (starts_with_nocase(text, i, needle)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether an element named `name` opens at `at` (which holds '<').
bool tag_at(std::string_view html, std::size_t at, std::string_view name) {
  if (!starts_with_nocase(html, at + 1, name)) return false;
  const auto after = at + 1 + name.size();
  return after >= html.size() || is_space(html[after]) || html[after] == '>' || html[after] == '/';
}

// One opening tag starting at `at` ('<'): where it ends (just past '>') and the value of one of
// its attributes. Quoted values may hold '>'.
struct OpeningTag {
  std::size_t end = std::string_view::npos;
  bool has_attribute = false;
  std::string_view attribute_value;
};

OpeningTag parse_opening_tag(std::string_view html, std::size_t at, std::size_t name_size, std::string_view wanted) {
  OpeningTag tag;
  std::size_t i = at + 1 + name_size;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    const auto name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    const auto name = html.substr(name_start, i - name_start);
    while (i < html.size() && is_space(html[i])) ++i;
    std::string_view value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        const auto close = html.find(quote, i);
        const auto value_end = close == std::string_view::npos ? html.size() : close;
        value = html.substr(i, value_end - i);
        i = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        const auto value_start = i;
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        value = html.substr(value_start, i - value_start);
      }
    }
    if (!tag.has_attribute && name.size() == wanted.size() && starts_with_nocase(name, 0, wanted)) {
      tag.has_attribute = true;
      tag.attribute_value = value;
    }
  }
  return tag;
}

struct ScriptElement {
  std::size_t start = 0;
  bool has_src = false;
  std::string_view src;
  std::string_view text;
};

// Every script element of `html`, in document order.
std::vector<ScriptElement> script_elements(std::string_view html) {
  std::vector<ScriptElement> scripts;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      const auto close = html.find("-->", lt + 4);
      pos = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (!tag_at(html, lt, "script")) {
      pos = lt + 1;
      continue;
    }
    const auto tag = parse_opening_tag(html, lt, 6, "src");
    if (tag.end == std::string_view::npos) break;
    const auto close = find_nocase(html, "</script", tag.end);
    const auto text_end = close == std::string_view::npos ? html.size() : close;
    scripts.push_back({lt, tag.has_attribute, tag.attribute_value, html.substr(tag.end, text_end - tag.end)});
    pos = close == std::string_view::npos ? html.size() : close + 8;
  }
  return scripts;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 is not available from OpenSSL");
  }
  return digest;
}

std::string hash_source(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

std::string hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  std::string out;
  for (const auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return content;
}

// A C++ string literal holding `text` exactly: printable ASCII as it stands, everything else
// (and the quote, the backslash and '?', against trigraph-like sequences) as octal escapes.
std::string cpp_literal(std::string_view text, bool view_suffix = true) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(c);
    } else {
      out += fmt::format("\\{:03o}", u);
    }
  }
  out += view_suffix ? "\"sv" : "\"";
  return out;
}

// The assembler's string syntax for a file name: backslash and quote escaped.
std::string asm_string(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> texts;
  for (const auto& script : script_elements(html)) {
    if (!script.has_src) texts.push_back(script.text);
  }
  return texts;
}

std::string inline_script_hash_source(std::string_view script_text) {
  std::string normalized;
  normalized.reserve(script_text.size());
  for (std::size_t i = 0; i < script_text.size(); ++i) {
    if (script_text[i] == '\r') {
      normalized.push_back('\n');
      if (i + 1 < script_text.size() && script_text[i + 1] == '\n') ++i;
    } else {
      normalized.push_back(script_text[i]);
    }
  }
  return hash_source(normalized);
}

std::string file_hash_source(std::string_view bytes) { return hash_source(bytes); }

std::string with_head_script(std::string_view html, std::string_view src) {
  for (const auto& script : script_elements(html)) {
    if (script.has_src && script.src == src) return std::string(html);
  }
  const std::string element = fmt::format("<script src=\"{}\"></script>", src);
  std::size_t insert_at = 0;
  for (const std::string_view name : {"head", "html"}) {
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos && !tag_at(html, pos, name)) ++pos;
    if (pos != std::string_view::npos) {
      const auto tag = parse_opening_tag(html, pos, name.size(), "");
      if (tag.end != std::string_view::npos) {
        insert_at = tag.end;
        break;
      }
    }
  }
  if (insert_at == 0 && starts_with_nocase(html, 0, "<!doctype")) {
    const auto gt = html.find('>');
    if (gt != std::string_view::npos) insert_at = gt + 1;
  }
  std::string out(html.substr(0, insert_at));
  out += element;
  out += html.substr(insert_at);
  return out;
}

std::string brotli_compress(std::string_view plain, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(quality, kBrotliWindowBits, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::expected<PackedSite, std::string> pack_site(const fs::path& dist, const PackOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return std::unexpected(fmt::format("{} is not a folder: build the web interface first", dist.string()));
  }
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    return std::unexpected(fmt::format("{} has no index.html: build the web interface first", dist.string()));
  }

  std::vector<fs::path> sources;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) sources.push_back(it->path());
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dist.string(), ec.message()));

  PackedSite site;
  std::vector<std::string> plains;
  for (const auto& source : sources) {
    auto content = read_file(source);
    if (!content) return std::unexpected(content.error());
    PackedFile file;
    file.path = "/" + source.lexically_relative(dist).generic_string();
    file.content_type = std::string(shell::content_type_for(file.path));
    if (shell::is_page_path(file.path)) {
      if (!options.inject_script.empty()) *content = with_head_script(*content, options.inject_script);
      for (const auto text : inline_scripts(*content)) file.inline_script_hashes.push_back(inline_script_hash_source(text));
    }
    file.size = content->size();
    site.files.push_back(std::move(file));
    plains.push_back(std::move(*content));
  }

  // Compression is by far the longest step; the files are independent.
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    const auto count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (auto i = next++; i < plains.size(); i = next++) {
          site.files[i].brotli = brotli_compress(plains[i], options.quality);
        }
      });
    }
  }

  std::vector<std::size_t> order(site.files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) -> const std::string& { return site.files[i].path; });
  PackedSite sorted;
  for (const auto i : order) {
    if (shell::is_script_path(site.files[i].path)) sorted.site_script_hashes.push_back(file_hash_source(plains[i]));
    sorted.files.push_back(std::move(site.files[i]));
  }
  return sorted;
}

GeneratedFiles generate(const PackedSite& site, const fs::path& blob_path) {
  GeneratedFiles out;
  std::vector<std::size_t> offsets;
  for (const auto& file : site.files) {
    offsets.push_back(out.blob.size());
    out.blob += file.brotli;
  }

  // The data file goes in as it is; one more byte gives the symbol storage when it is empty.
  const std::array<std::string, 9> assembly{
      ".pushsection .rodata,\"a\",@progbits",
      ".balign 16",
      ".globl quelt_web_files_blob",
      ".hidden quelt_web_files_blob",
      ".type quelt_web_files_blob, @object",
      "quelt_web_files_blob:",
      ".incbin \"" + asm_string(blob_path.string()) + "\"",
      ".byte 0\n.size quelt_web_files_blob, .-quelt_web_files_blob",
      ".popsection",
  };

  std::ostringstream t;
  t << "// Generated by quelt-web-pack from the web interface's build; do not edit.\n"
    << "// Content digest (SHA-256 of the data file): " << hex(out.blob) << "\n"
    << "#include <span>\n"
    << "#include <string_view>\n\n"
    << "#include \"shell/web_files.hpp\"\n\n"
    << "using namespace std::string_view_literals;\n\n"
    << "#if !defined(__ELF__)\n"
    << "#error \"the packed web files are embedded with the GNU assembler's .incbin for ELF targets\"\n"
    << "#endif\n\n"
    << "asm(\n";
  for (const auto& line : assembly) t << "    " << cpp_literal(line + "\n", false) << "\n";
  t << ");\n\n"
    << "extern \"C\" const char quelt_web_files_blob[" << out.blob.size() + 1 << "];\n\n"
    << "namespace quelt::shell {\n"
    << "namespace {\n\n";

  for (std::size_t i = 0; i < site.files.size(); ++i) {
    const auto& hashes = site.files[i].inline_script_hashes;
    if (hashes.empty()) continue;
    t << "constexpr std::string_view kInlineScripts" << i << "[] = {\n";
    for (const auto& h : hashes) t << "    " << cpp_literal(h) << ",\n";
    t << "};\n";
  }
  // An array cannot be empty; the span below takes only the real entries.
  t << "\nconstexpr std::string_view kSiteScripts[] = {\n";
  for (const auto& h : site.site_script_hashes) t << "    " << cpp_literal(h) << ",\n";
  t << "    \"\"sv,\n"
    << "};\n\n"
    << "constexpr WebFileEntry kFiles[] = {\n";
  for (std::size_t i = 0; i < site.files.size(); ++i) {
    const auto& f = site.files[i];
    t << "    {" << cpp_literal(f.path) << ", " << cpp_literal(f.content_type) << ", {quelt_web_files_blob + "
      << offsets[i] << ", " << f.brotli.size() << "}, " << f.size << ", ";
    if (f.inline_script_hashes.empty()) t << "{}";
    else t << "kInlineScripts" << i;
    t << "},\n";
  }
  t << "};\n\n"
    << "constexpr WebFileTable kTable{kFiles, std::span(kSiteScripts).first(" << site.site_script_hashes.size()
    << ")};\n\n"
    << "}  // namespace\n\n"
    << "const WebFileTable& embedded_web_files() { return kTable; }\n\n"
    << "}  // namespace quelt::shell\n";
  out.source = t.str();
  return out;
}

std::expected<bool, std::string> write_if_changed(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == content.size()) {
    if (const auto existing = read_file(path); existing && *existing == content) return false;
  }
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  const auto temporary = fs::path(path).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return std::unexpected(fmt::format("cannot write {}", temporary.string()));
  }
  fs::rename(temporary, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  return true;
}

}  // namespace quelt::tools
