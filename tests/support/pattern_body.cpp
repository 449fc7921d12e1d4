/*
 * Computes each pattern byte from seed and offset alone, so a body can be sent, rewound and hashed
 * in pieces of any size with equal results.
 */
#include "support/pattern_body.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "s3/crypto.hpp"

namespace quelt::testing {
namespace {

std::uint64_t mix(std::uint64_t x) {
  // Without this addition an input of 0 would stay 0 through every step.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void fill(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(pattern_byte(seed, offset + i));
}

}  // namespace

// Eight neighbouring offsets share one mixed word: offset 13 takes word 1, shifted right by 40
// bits.
unsigned char pattern_byte(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<unsigned char>(mix(seed * 0x100000001b3ULL + offset / 8) >> ((offset % 8) * 8));
}

std::string pattern_sha256(std::uint64_t seed, std::uint64_t offset, std::uint64_t length) {
  s3::Sha256 hash;
  std::vector<char> chunk(1 << 20);
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
    fill(seed, offset + done, chunk.data(), n);
    hash.update(std::string_view(chunk.data(), n));
    done += n;
  }
  return s3::to_hex(hash.finish());
}

std::expected<std::size_t, std::string> PatternBody::read(std::span<char> buffer) {
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - done_));
  // A failing read leaves `done_` alone: with `fail_at(100)` and 64-byte reads of a long body, the
  // second fails and 64 bytes stay counted.
  if (fail_at_ && done_ + n >= *fail_at_ && n > 0) return std::unexpected("the disk went away");
  fill(seed_, offset_ + done_, buffer.data(), n);
  done_ += n;
  return n;
}

}  // namespace quelt::testing
