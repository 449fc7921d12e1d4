/*
 * Signs S3 requests with AWS Signature Version 4, either in headers (`sign`) or in the query of a
 * URL (`presign`). Both add their date, credential and token fields first, then have `signature`
 * reduce the request to one canonical text, hash it and sign the hash with a key derived for the
 * day. The signature itself is appended last, since it cannot cover itself. The derived key is
 * cached in the signer and guarded by a mutex, so const calls from several threads can share it.
 */
#include "s3/signer.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "s3/crypto.hpp"

namespace quelt::s3 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Plain ASCII ranges keep the result independent of the locale, unlike std::isalnum.
bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Expects names already in lower case. The authorization header has to be left out because it
// carries the signature being computed.
bool excluded_from_signing(std::string_view lower_name) noexcept {
  return lower_name == "expect" || lower_name == "user-agent" || lower_name == "x-amzn-trace-id" ||
         lower_name == "authorization";
}

/// Trims the value and folds every run of white space into one blank.
std::string canonical_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // The blank is only noted here and written before the next visible character, so leading and
      // trailing runs vanish: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

/// Lower-cased names and canonical values, sorted by name; repeated names joined with ",".
std::vector<std::pair<std::string, std::string>> canonical_headers(const net::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    std::string name(h.name);
    std::transform(name.begin(), name.end(), name.begin(), lower);
    if (excluded_from_signing(name)) continue;
    out.emplace_back(std::move(name), canonical_value(h.value));
  }
  // The sort must be stable: repeated names keep their request order, so values 1 and 2 join as
  // "1,2" and never as "2,1". Sorting also puts equal names side by side, which the merge below
  // relies on.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& entry : out) {
    if (!merged.empty() && merged.back().first == entry.first) {
      merged.back().second += ",";
      merged.back().second += entry.second;
    } else {
      merged.push_back(std::move(entry));
    }
  }
  return merged;
}

// Needs the merged, sorted list, so that the names match the header lines of the canonical text in
// order and number, as in "host;x-amz-date".
std::string signed_header_names(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  // The bytes must be unsigned: a negative char would give an index outside the digit table. Each
  // byte is encoded on its own, so "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : text) {
    // With `keep_slash`, "a b/c" becomes "a%20b/c"; without it, "a%20b%2Fc".
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string canonical_query(const std::vector<QueryParam>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  // Encoding comes before sorting because it can change the order: "a-" sorts before "a:" as plain
  // text, but "a%3A" sorts before "a-".
  for (const auto& p : query) encoded.emplace_back(uri_encode(p.name, false), uri_encode(p.value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    // Written for an empty value too, so a bare "uploads" becomes "uploads=".
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // Gives UTC and writes to a local buffer, so threads do not share a result. The year counts from
  // 1900 and the month from 0, hence the additions below.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Signer::Signer(Credentials credentials, std::string region, std::string service)
    : credentials_(std::move(credentials)), region_(std::move(region)), service_(std::move(service)) {}

std::string Signer::signing_key(std::string_view date) const {
  // Held until the key has been copied out, so a thread signing for another day cannot replace it
  // halfway.
  std::lock_guard lock(mutex_);
  // Of the inputs to the key only the date varies between calls, so the four chained HMAC steps
  // run again only when the day differs from the cached one.
  if (key_date_ != date) {
    auto k = hmac_sha256("AWS4" + credentials_.secret_access_key, date);
    k = hmac_sha256(as_bytes(k), region_);
    k = hmac_sha256(as_bytes(k), service_);
    k = hmac_sha256(as_bytes(k), "aws4_request");
    key_.assign(as_bytes(k));
    key_date_.assign(date);
  }
  return key_;
}

std::string Signer::signature(const SigningRequest& request,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view timestamp) const {
  std::string canonical;
  canonical.reserve(512);
  canonical += request.method;
  canonical.push_back('\n');
  canonical += request.canonical_uri;
  canonical.push_back('\n');
  canonical += canonical_query(request.query);
  canonical.push_back('\n');
  for (const auto& [name, value] : headers) {
    canonical += name;
    canonical.push_back(':');
    canonical += value;
    canonical.push_back('\n');
  }
  // Each header line already ended with a line break; this extra one makes the empty line that the
  // canonical format requires before the list of names.
  canonical.push_back('\n');
  canonical += signed_header_names(headers);
  canonical.push_back('\n');
  canonical += request.payload_hash;

  // The day is the first eight characters: "20240501T123000Z" gives "20240501". The scope built
  // from it must equal the one in the credential field that `sign` and `presign` write.
  const std::string_view date = timestamp.substr(0, 8);
  const std::string string_to_sign = fmt::format("{}\n{}\n{}/{}/{}/aws4_request\n{}", kAlgorithm, timestamp, date,
                                                 region_, service_, to_hex(sha256(canonical)));
  return to_hex(hmac_sha256(signing_key(date), string_to_sign));
}

void Signer::sign(SigningRequest& request, std::chrono::system_clock::time_point now) const {
  const std::string timestamp = amz_date(now);
  // Makes signing the same request again possible. Leftover fields would otherwise be merged with
  // the new ones, for example into two dates joined by a comma, and signed that way.
  std::erase_if(request.headers, [](const net::Header& h) {
    std::string name(h.name);
    std::transform(name.begin(), name.end(), name.begin(), lower);
    return name == "authorization" || name == "x-amz-date" || name == "x-amz-content-sha256" ||
           name == "x-amz-security-token";
  });
  request.headers.push_back({"X-Amz-Date", timestamp});
  // The caller must have set the payload hash before; the same text also ends the canonical
  // request, and the two have to agree.
  request.headers.push_back({"X-Amz-Content-SHA256", request.payload_hash});
  if (credentials_.session_token) request.headers.push_back({"X-Amz-Security-Token", *credentials_.session_token});
  // Built after the fields above were added, so that date, payload hash and session token are
  // covered by the signature.
  const auto headers = canonical_headers(request.headers);
  const std::string sig = signature(request, headers, timestamp);
  request.headers.push_back(
      {"Authorization", fmt::format("{} Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}", kAlgorithm,
                                    credentials_.access_key_id, timestamp.substr(0, 8), region_, service_,
                                    signed_header_names(headers), sig)});
}

void Signer::presign(SigningRequest& request, std::chrono::system_clock::time_point now,
                     std::chrono::seconds expires) const {
  const std::string timestamp = amz_date(now);
  // Replaces whatever hash the caller had set, so the body is not bound to the signature.
  request.payload_hash = std::string(kUnsignedPayload);
  net::Headers host_only;
  // Only Host is signed. Other headers stay in the request but are not covered, and
  // `X-Amz-SignedHeaders` names just this one.
  for (const auto& h : request.headers) {
    if (h.name.size() == 4 && lower(h.name[0]) == 'h' && lower(h.name[1]) == 'o' && lower(h.name[2]) == 's' &&
        lower(h.name[3]) == 't') {
      host_only.push_back(h);
    }
  }
  const auto headers = canonical_headers(host_only);
  // These parameters must be in the query before `signature` runs, because it signs the query as
  // it stands. They are appended in no special order, since `canonical_query` sorts its own copy.
  request.query.push_back({"X-Amz-Algorithm", std::string(kAlgorithm)});
  request.query.push_back({"X-Amz-Credential", fmt::format("{}/{}/{}/{}/aws4_request", credentials_.access_key_id,
                                                           timestamp.substr(0, 8), region_, service_)});
  request.query.push_back({"X-Amz-Date", timestamp});
  request.query.push_back({"X-Amz-Expires", std::to_string(expires.count())});
  request.query.push_back({"X-Amz-SignedHeaders", signed_header_names(headers)});
  if (credentials_.session_token) request.query.push_back({"X-Amz-Security-Token", *credentials_.session_token});
  const std::string sig = signature(request, headers, timestamp);
  // Added after the computation, so whoever verifies the URL has to leave this parameter out when
  // rebuilding the canonical query.
  request.query.push_back({"X-Amz-Signature", sig});
}

}  // namespace quelt::s3
