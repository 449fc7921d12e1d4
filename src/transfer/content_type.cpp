/*
 * Maps an object key to a media type by a binary search for its extension in a table built at
 * compile time. The key is cut to its last segment, then to the text after the last dot, which is
 * lower-cased to match the table. Keys that fail at one of these steps, or whose extension is not
 * listed, fall back to a generic binary type. The table must stay sorted for the search to work.
 */
#include "transfer/content_type.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace quelt::transfer {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Extension (lower case) to media type, sorted by extension.
constexpr auto kMediaTypes = std::to_array<Entry>({
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c++src"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
});

// The binary search would miss entries that stand out of byte order, so a misplaced one stops the
// build. Equal neighbours still pass this check, and the search would then find the first of them.
static_assert(std::ranges::is_sorted(kMediaTypes, {}, &Entry::first));

constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

// The result views a string literal, so it stays valid after the key is gone.
std::string_view guess_content_type(std::string_view key) {
  const auto slash = key.rfind('/');
  // Dots in folder names must not count: "v1.2/readme" is cut to "readme", which has no extension.
  // A key ending in a slash leaves an empty name, which has no dot either.
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return kOctetStream;
  // Only the text after the last dot counts, so "a.tar.gz" is looked up as "gz".
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    // Converting by hand keeps the result independent of the locale and leaves bytes outside A to
    // Z as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto it = std::ranges::lower_bound(kMediaTypes, std::string_view(extension), {}, &Entry::first);
  // lower_bound gives the first entry not less than the extension, which need not be equal: "jpe"
  // lands on "jpeg", and "zzz" lands on the end.
  if (it == kMediaTypes.end() || it->first != extension) return kOctetStream;
  return it->second;
}

}  // namespace quelt::transfer
