#pragma once
// A request body of any size made of a repeatable byte pattern, so that large uploads need no
// file and no memory. Optionally slow (a pause per read) or failing at a given offset.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http.hpp"

namespace quelt::testing {

/// The pattern byte at `offset` of the stream `seed`.
unsigned char pattern_byte(std::uint64_t seed, std::uint64_t offset);
/// SHA-256 (hex) of `length` pattern bytes of stream `seed` from `offset` on.
std::string pattern_sha256(std::uint64_t seed, std::uint64_t offset, std::uint64_t length);

class PatternBody final : public net::BodySource {
 public:
  PatternBody(std::uint64_t seed, std::uint64_t offset, std::uint64_t length) : seed_(seed), offset_(offset), length_(length) {}

  /// Sleeps this long before each read.
  PatternBody& slow(std::chrono::milliseconds pause) {
    pause_ = pause;
    return *this;
  }
  /// Fails the read that reaches `at` bytes.
  PatternBody& fail_at(std::uint64_t at) {
    fail_at_ = at;
    return *this;
  }

  [[nodiscard]] std::optional<std::uint64_t> size() const override { return length_; }
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;
  bool rewind() override {
    done_ = 0;
    return true;
  }

 private:
  std::uint64_t seed_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
  std::chrono::milliseconds pause_{0};
  std::optional<std::uint64_t> fail_at_;
};

}  // namespace quelt::testing
