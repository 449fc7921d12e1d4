/*
 * Serves a byte range of a file as a request body: `open` checks the range and positions the
 * stream through `rewind`, then `read` hands out bytes while `done_` counts them towards
 * `length_`.
 */
#include "net/file_body.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quelt::net {

std::expected<std::shared_ptr<FileBody>, std::string> FileBody::open(const std::filesystem::path& path,
                                                                     std::uint64_t offset,
                                                                     std::optional<std::uint64_t> length) {
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  // Testing `offset` first keeps the subtraction from wrapping; with a file of 100 bytes, offset
  // 90 and length 20, 20 > 10 fails.
  if (offset > file_size || (length && *length > file_size - offset)) {
    return std::unexpected("the file is shorter than the requested range");
  }
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  auto body = std::make_shared<FileBody>(std::move(stream), offset, length.value_or(file_size - offset));
  if (!body->rewind()) return std::unexpected("the file cannot be positioned");
  return body;
}

std::expected<std::size_t, std::string> FileBody::read(std::span<char> buffer) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - done_));
  if (want == 0) return 0;
  stream_.read(buffer.data(), static_cast<std::streamsize>(want));
  const auto got = static_cast<std::size_t>(stream_.gcount());
  // Bytes are still owed here, so returning 0 would pass off a file cut short since `open` as a
  // complete body.
  if (got == 0) return std::unexpected("the file ended early");
  done_ += got;
  return got;
}

bool FileBody::rewind() {
  // A short read leaves error flags set, and `seekg` would fail while they stand.
  stream_.clear();
  stream_.seekg(static_cast<std::streamoff>(offset_));
  done_ = 0;
  return static_cast<bool>(stream_);
}

}  // namespace quelt::net
