/*
 * Reads minisign key and signature texts into fixed-size structs and checks a package, held in
 * memory or open as a descriptor, against them. The parsers split the text into lines, decode the
 * Base64 ones and accept exact sizes only, which the byte copies after them rely on. Both
 * verifiers compare key ids, then reduce the package to the bytes that were signed: the content
 * itself, or its digest for the prehashed form. One shared step then checks the package signature
 * and the global signature with the same key.
 */
#include "base/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quelt {
namespace {

constexpr std::string_view kMinisignUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kMinisignTrustedPrefix = "trusted comment: ";
// Algorithm tag, key id and Ed25519 public key: 42 bytes, which Base64 writes as 56 characters.
constexpr std::size_t kMinisignKeyBytes = 2 + 8 + 32;
constexpr std::size_t kMinisignSignatureBytes = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init returns 1 when the library is already running, so both 0 and 1 count as ready. The
  // static runs it once and remembers a failure too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a file, each without its "\n" or "\r\n"; a final line break ends the last line.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a line break, the rest was the last line. "a\nb\n" gives two lines; "a\n\n" gives
    // "a" and an empty one, which the parsers count.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_minisign_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  // Reads N bytes whatever the length of `from`, so callers must have checked the decoded size
  // before.
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("The signature library could not start.");
  // An upper bound: three bytes for each full group of four characters and three for a partial
  // one. Ten characters get 9 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a character it cannot
  // use, so comparing `end` with the end of the text is what rejects leftovers. The null ignore
  // list keeps blanks from being skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("not Base64 text");
  }
  out.resize(length);
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  const auto lines = minisign_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kMinisignUntrustedPrefix)) {
    key_line = lines[1];
  } else {
    return std::unexpected("The update public key is not a minisign public key.");
  }
  const auto bytes = decode_base64(key_line);
  // The size is tested before the fixed offsets are used: bytes 0-1 tag, 2-9 key id, 10-41 public
  // key.
  if (!bytes || bytes->size() != kMinisignKeyBytes || bytes->substr(0, 2) != "Ed") {
    return std::unexpected("The update public key is not a minisign public key.");
  }
  MinisignKey key;
  copy_minisign_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_minisign_bytes(key.public_key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const auto lines = minisign_lines(text);
  const auto invalid = [] { return std::unexpected(std::string("The update signature is not a minisign signature.")); };
  if (lines.size() != 4 || !lines[0].starts_with(kMinisignUntrustedPrefix) || !lines[2].starts_with(kMinisignTrustedPrefix)) {
    return invalid();
  }
  const auto signature = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!signature || signature->size() != kMinisignSignatureBytes || !global || global->size() != 64) return invalid();
  const auto algorithm = signature->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return invalid();
  MinisignSignature result;
  result.prehashed = algorithm == "ED";
  copy_minisign_bytes(result.key_id, std::string_view(*signature).substr(2, 8));
  copy_minisign_bytes(result.signature, std::string_view(*signature).substr(10, 64));
  // Copied, because the lines are only views into the caller's text.
  result.trusted_comment = std::string(lines[2].substr(kMinisignTrustedPrefix.size()));
  copy_minisign_bytes(result.global_signature, *global);
  return result;
}

namespace {

// The signature over `signed_bytes` (the file, or its BLAKE2b-512 for the prehashed form), then
// the global signature over the signature and its trusted comment.
std::expected<void, std::string> check_minisign_signatures(const MinisignKey& key, const MinisignSignature& signature,
                                                  std::string_view signed_bytes) {
  if (crypto_sign_verify_detached(signature.signature.data(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), key.public_key.data()) != 0) {
    return std::unexpected("The update's signature does not match the package.");
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment, without tag
  // or key id; a 20-byte comment gives 84 bytes.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected("The update's signature has a forged comment.");
  }
  return {};
}

std::expected<void, std::string> check_minisign_key_id(const MinisignKey& key, const MinisignSignature& signature) {
  // Both verifiers come through here before their first hash or signature call, so libsodium is
  // started even for structs not made by the parsers.
  if (!sodium_ready()) return std::unexpected("The signature library could not start.");
  if (key.key_id != signature.key_id) {
    return std::unexpected("The update was signed with another key than this program trusts.");
  }
  return {};
}

std::string minisign_digest_text(const std::array<unsigned char, crypto_generichash_BYTES_MAX>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

constexpr std::string_view kUnreadableUpdate = "The downloaded update could not be read back.";
constexpr std::size_t kMinisignHashPiece = 1 << 20;

}  // namespace

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::string_view file) {
  if (auto ok = check_minisign_key_id(key, signature); !ok) return ok;
  if (!signature.prehashed) return check_minisign_signatures(key, signature, file);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                     nullptr, 0);
  return check_minisign_signatures(key, signature, minisign_digest_text(digest));
}

std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, const MinisignSignature& signature,
                                                      int fd) {
  if (auto ok = check_minisign_key_id(key, signature); !ok) return ok;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(kUnreadableUpdate));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!signature.prehashed) {
    // The older form signs the whole file at once: it is mapped, so its pages are the file's
    // own (read back from the page cache), not the program's memory.
    if (size == 0) return check_minisign_signatures(key, signature, {});
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::unexpected(std::string(kUnreadableUpdate));
    // The result is kept so that the mapping is released on success and failure alike.
    auto checked = check_minisign_signatures(key, signature, {static_cast<const char*>(mapped), size});
    ::munmap(mapped, size);
    return checked;
  }
  crypto_generichash_state state;
  // The output length is one of BLAKE2b's parameters, so it must be the same here and in the final
  // call.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> piece(kMinisignHashPiece);
  off_t offset = 0;
  for (;;) {
    // The explicit offset makes the hash start at byte 0 wherever the descriptor's position is,
    // and leaves that position alone. A file of 2.5 MiB can take reads of 1, 1 and 0.5 MiB, then
    // one of 0 that ends the loop.
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(kUnreadableUpdate));
    if (n == 0) break;
    crypto_generichash_update(&state, piece.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
  // A file that grew or shrank after fstat is reported as unreadable.
  if (static_cast<std::size_t>(offset) != size) return std::unexpected(std::string(kUnreadableUpdate));
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_minisign_signatures(key, signature, minisign_digest_text(digest));
}

}  // namespace quelt
