#pragma once
// A request body read from a byte range of a local file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net/http.hpp"

namespace quelt::net {

class FileBody final : public BodySource {
 public:
  /// Opens `length` bytes of `path` from `offset` on; none reads to the end of the file.
  /// Fails with the system's text when the file cannot be opened or is shorter than the range.
  static std::expected<std::shared_ptr<FileBody>, std::string> open(const std::filesystem::path& path,
                                                                     std::uint64_t offset = 0,
                                                                     std::optional<std::uint64_t> length = std::nullopt);

  [[nodiscard]] std::optional<std::uint64_t> size() const override { return length_; }
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;
  bool rewind() override;

  FileBody(std::ifstream stream, std::uint64_t offset, std::uint64_t length)
      : stream_(std::move(stream)), offset_(offset), length_(length) {}

 private:
  std::ifstream stream_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
};

}  // namespace quelt::net
