/*
 * Wraps OpenSSL's digest, HMAC and base64 calls so that callers handle only strings and fixed
 * 32-byte arrays. Binary data travels with its length throughout, because digests and keys may
 * contain zero bytes. `Sha256` hashes data that arrives in pieces, while the free functions take
 * the whole input at once. The URL-safe encoding and the MD5 text are both built on `base64`.
 */
#include "s3/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "base/text.hpp"

namespace quelt::s3 {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Returns the raw digest bytes, not hexadecimal. The buffer fits OpenSSL's largest digest, and
// `length` cuts the result to what the chosen algorithm wrote, such as 16 bytes for MD5.
std::string digest_of(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return {reinterpret_cast<const char*>(out.data()), length};
}

}  // namespace

// Defined here so that the header needs no OpenSSL types; the context is freed together with the
// state.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The null test must come first, since the allocation can fail and the initialisation needs a
  // context.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defaulted here, where `State` is complete; `unique_ptr` cannot delete an incomplete type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()); }

Digest256 Sha256::finish() {
  Digest256 out{};
  unsigned int length = 0;
  // Finalising ends the context's computation, so no `update` or second `finish` may follow.
  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length);
  return out;
}

Digest256 sha256(std::string_view bytes) {
  Digest256 out{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

Digest256 hmac_sha256(std::string_view key, std::string_view data) {
  Digest256 out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  append_hex(bytes, out);
  return out;
}

std::string to_hex(const Digest256& digest) { return to_hex(as_bytes(digest)); }

std::string base64(std::string_view bytes) {
  // Four characters are written for every started group of three bytes: 5 bytes give 4 * ((5 + 2)
  // / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url_unpadded(std::string_view bytes) {
  std::string text = base64(bytes);
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string base64_decode(std::string_view text) {
  // Sized for three bytes per group of four characters. "QQ==" decodes to 3 bytes, of which the
  // loop below drops two for the padding, leaving "A".
  std::string out(3 * ((text.size() + 3) / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && !out.empty(); --i) out.pop_back();
  return out;
}

std::string md5_base64(std::string_view bytes) { return base64(digest_of(EVP_md5(), bytes)); }

}  // namespace quelt::s3
