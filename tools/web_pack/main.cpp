// quelt-web-pack: packs the web interface's build folder into a generated C++ source and the
// data file it embeds. Writes only what changed, so that an unchanged interface rebuilds nothing.
//
//   quelt-web-pack --dist DIR --source OUT.cpp --blob OUT.bin [--quality 0-11] [--inject-script PATH]
//
// Every page gets a script element for the shell's page-side script unless --inject-script names
// another path (or an empty one: none).

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "web_pack.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: quelt-web-pack --dist DIR --source OUT.cpp --blob OUT.bin [--quality 0-11] [--inject-script PATH]\n";

int fail(std::string_view message) {
  fmt::print(stderr, "quelt-web-pack: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dist, source, blob;
  quelt::tools::PackOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value\n{}", arg, kUsage));
    const std::string_view value = argv[++i];
    if (arg == "--dist") dist = value;
    else if (arg == "--source") source = value;
    else if (arg == "--blob") blob = value;
    else if (arg == "--inject-script") options.inject_script = value;
    else if (arg == "--quality") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.quality);
      if (ec != std::errc{} || end != value.data() + value.size() || options.quality < 0 || options.quality > 11) {
        return fail(fmt::format("--quality must be a number from 0 to 11, not {}", value));
      }
    } else {
      return fail(fmt::format("unknown option {}\n{}", arg, kUsage));
    }
  }
  if (dist.empty() || source.empty() || blob.empty()) return fail(kUsage);

  try {
    const auto site = quelt::tools::pack_site(dist, options);
    if (!site) return fail(site.error());
    const auto files = quelt::tools::generate(*site, std::filesystem::absolute(blob));
    // The data file first: the source names its digest, so the source changes with it.
    const auto wrote_blob = quelt::tools::write_if_changed(blob, files.blob);
    if (!wrote_blob) return fail(wrote_blob.error());
    const auto wrote_source = quelt::tools::write_if_changed(source, files.source);
    if (!wrote_source) return fail(wrote_source.error());

    std::size_t plain = 0;
    for (const auto& f : site->files) plain += f.size;
    fmt::print("quelt-web-pack: {} files, {} bytes, {} compressed{}\n", site->files.size(), plain, files.blob.size(),
               (*wrote_blob || *wrote_source) ? "" : " (unchanged)");
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
