#pragma once
// A small site packed by the real packer and held as a `WebFileTable`, so tests serve exactly
// what the build would embed.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/web_files.hpp"
#include "support/temp_dir.hpp"
#include "web_pack.hpp"

namespace quelt::testing {

using shell::WebFileTable;

class PackedWebSite {
 public:
  /// Writes `files` (path from the site root without the leading "/", content) into a folder and
  /// packs it with `options`.
  explicit PackedWebSite(const std::map<std::string, std::string>& files, tools::PackOptions options = {}) {
    for (const auto& [path, content] : files) write_text(dir_ / "dist" / path, content);
    auto packed = tools::pack_site(dir_ / "dist", options);
    if (!packed) throw std::runtime_error(packed.error());
    site_ = std::move(*packed);
    for (const auto& f : site_.files) {
      auto& hashes = hash_views_.emplace_back();
      for (const auto& h : f.inline_script_hashes) hashes.emplace_back(h);
    }
    for (std::size_t i = 0; i < site_.files.size(); ++i) {
      const auto& f = site_.files[i];
      entries_.push_back({f.path, f.content_type, f.brotli, f.size, hash_views_[i]});
    }
    for (const auto& h : site_.site_script_hashes) site_hashes_.emplace_back(h);
    table_ = {entries_, site_hashes_};
  }
  PackedWebSite(const PackedWebSite&) = delete;
  PackedWebSite& operator=(const PackedWebSite&) = delete;

  const WebFileTable& table() const { return table_; }
  const tools::PackedSite& packed() const { return site_; }
  /// The entries, editable so that a test can damage one.
  std::vector<shell::WebFileEntry>& entries() { return entries_; }

 private:
  TempDir dir_;
  tools::PackedSite site_;
  std::vector<std::vector<std::string_view>> hash_views_;
  std::vector<shell::WebFileEntry> entries_;
  std::vector<std::string_view> site_hashes_;
  shell::WebFileTable table_;
};

}  // namespace quelt::testing
