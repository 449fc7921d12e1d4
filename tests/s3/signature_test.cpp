// Requests and presigned links signed by the client are compared byte for byte with what
// botocore (Debian's python3-botocore) makes of the same request at the same frozen moment.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "s3/client.hpp"
#include "s3/crypto.hpp"
#include "support/recording_transport.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::s3 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An absolute path, so that another python3 found earlier on PATH, perhaps without botocore, is
// not picked up.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSigAccessKey = "AKIDEXAMPLE";
constexpr const char* kSigSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Holds "/", "+" and "=", which must be percent-encoded when the token travels in a link's query
// but stay as they are in a header.
constexpr const char* kSigToken = "FQoGZXIvYXdzEXAMPLE//token+with/special=chars";
// 2024-05-01T12:30:00Z
constexpr std::chrono::system_clock::time_point kFrozen{std::chrono::seconds(1714566600)};

// Describes one request twice: `operation` is what botocore is told to make and `run` makes the
// same with our client. The two are kept in step by hand, so a change to a key or parameter
// belongs in both. `run` returns the link for a presign case and an empty string for a request
// that was sent.
struct SignatureCase {
  std::string name;
  std::string endpoint;
  bool path_style = true;
  std::string region = "us-east-1";
  bool with_token = false;
  json operation;  // botocore's operation name, params and (for links) expiry
  std::function<std::expected<std::string, S3Failure>(const S3Client&)> run;
};

// A ResponseError counts as done, because the cases compare the request that was recorded and not
// how its answer was read. Every other kind of failure is passed on and ends the test.
std::expected<std::string, S3Failure> done(auto result) {
  if (!result && result.error().kind() != S3FailureKind::ResponseError) return std::unexpected(result.error());
  return std::string();
}

std::vector<SignatureCase> cases() {
  std::vector<SignatureCase> c;
  // The key collects bytes that are easily mangled: a double slash that must not be collapsed, a
  // "+" that must not turn into a space, a "~" that stays as it is, a two-byte UTF-8 letter, and
  // "&=?" which would break the URL if left bare. The version ID does the same for a query value.
  c.push_back({"get_object_path_style_odd_key", "http://127.0.0.1:7490", true, "us-east-1", false,
               {{"operation", "get_object"},
                {"params", {{"Bucket", "my-bucket"}, {"Key", "a//b+c~d \xc3\xa9 (1)&=?.txt"},
                            {"Range", "bytes=0-9"}, {"VersionId", "v+1/2=="}}}},
               [](const S3Client& s3) {
                 GetObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "a//b+c~d \xc3\xa9 (1)&=?.txt";
                 r.range = "bytes=0-9";
                 r.version_id = "v+1/2==";
                 return done(s3.get_object(r));
               }});
  // In virtual style the bucket moves from the path into the host name, and the host is part of
  // what is signed. The slash in the key stays a separator while the spaces are encoded.
  c.push_back({"get_object_virtual_localhost", "http://localhost:7490", false, "eu-central-1", false,
               {{"operation", "get_object"}, {"params", {{"Bucket", "my-bucket"}, {"Key", "dir/sub dir/file name.txt"}}}},
               [](const S3Client& s3) {
                 GetObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "dir/sub dir/file name.txt";
                 return done(s3.get_object(r));
               }});
  // With a session token the request carries one more signed header, X-Amz-Security-Token. The key
  // is made of three-byte UTF-8 characters, which are encoded byte by byte.
  c.push_back({"get_object_virtual_https_unicode_token", "https://s3.example.com", false, "ap-southeast-1", true,
               {{"operation", "get_object"},
                {"params", {{"Bucket", "media-store"}, {"Key", "\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x95 x.txt"}}}},
               [](const S3Client& s3) {
                 GetObjectRequest r;
                 r.bucket = "media-store";
                 r.key = "\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x95 x.txt";
                 return done(s3.get_object(r));
               }});
  // Port 8443 is not the default for https, so it belongs in the signed host. The quotation marks
  // are part of the ETag value and must survive in the If-Match header.
  c.push_back({"head_object_if_match_https", "https://s3.example.com:8443", true, "us-west-2", false,
               {{"operation", "head_object"},
                {"params", {{"Bucket", "my-bucket"}, {"Key", "report.pdf"}, {"IfMatch", "\"abc123\""}}}},
               [](const S3Client& s3) {
                 HeadObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "report.pdf";
                 r.if_match = "\"abc123\"";
                 return done(s3.head_object(r));
               }});
  // Many parameters at once: the signature is made over the query sorted by encoded name, whatever
  // order the URL has. "1/+tok==" must be sent with its slash, plus and equals signs encoded.
  // EncodingType is named on both sides because botocore adds it to listings by itself when it is
  // left out.
  c.push_back({"list_objects_v2_query", "http://127.0.0.1:7490", true, "us-east-1", false,
               {{"operation", "list_objects_v2"},
                {"params", {{"Bucket", "my-bucket"}, {"Prefix", "photos/2024 summer/\xc3\xa9"}, {"Delimiter", "/"},
                            {"ContinuationToken", "1/+tok=="}, {"MaxKeys", 100}, {"StartAfter", "photos/a+b"},
                            {"EncodingType", "url"}}}},
               [](const S3Client& s3) {
                 ListObjectsV2Request r;
                 r.bucket = "my-bucket";
                 r.prefix = "photos/2024 summer/\xc3\xa9";
                 r.delimiter = "/";
                 r.continuation_token = "1/+tok==";
                 r.max_keys = 100;
                 r.start_after = "photos/a+b";
                 r.encoding_type = "url";
                 return done(s3.list_objects_v2(r));
               }});
  // The one case without a bucket or key, so the path is just the root. It also carries the token.
  c.push_back({"list_buckets_https", "https://s3.example.com", true, "us-east-1", true,
               {{"operation", "list_buckets"}, {"params", json::object()}},
               [](const S3Client& s3) { return done(s3.list_buckets()); }});
  // Over plain http the body's hash is signed, so X-Amz-Content-SHA256 depends on the bytes sent.
  // The https case after this one covers the unsigned form.
  c.push_back({"put_object_http_signed_payload", "http://localhost:7490", false, "eu-west-1", false,
               {{"operation", "put_object"},
                {"params", {{"Bucket", "my-bucket"}, {"Key", "notes/a b.txt"}, {"Body", "hello world"},
                            {"ContentType", "text/plain"}, {"Metadata", {{"owner", "me  and   you"}}},
                            {"Tagging", "a=1&b=2"}, {"ACL", "public-read"}, {"CacheControl", "no-cache"}}}},
               [](const S3Client& s3) {
                 PutObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "notes/a b.txt";
                 r.body = std::make_shared<net::MemoryBody>("hello world");
                 r.attributes.content_type = "text/plain";
                 // The runs of spaces are deliberate. Signature Version 4 folds them to single
                 // spaces in the text that is signed, here "me and you", and a client that skipped
                 // the folding would get another signature.
                 r.attributes.metadata["owner"] = "me  and   you";
                 r.attributes.cache_control = "no-cache";
                 r.tagging = "a=1&b=2";
                 r.acl = "public-read";
                 // Authorization lists the names of the signed headers and covers their values, so
                 // a header that only one side sends changes the signature. The MD5 must be that
                 // of the very same body text.
                 r.content_md5 = md5_base64("hello world");
                 return done(s3.put_object(r));
               }});
  // The counterpart over https, where the content hash header holds a fixed marker in place of a
  // hash of the body. The test compares that header by name, so a switch to hashing shows up
  // directly.
  c.push_back({"put_object_https_unsigned_payload", "https://s3.example.com", true, "eu-west-1", false,
               {{"operation", "put_object"}, {"params", {{"Bucket", "my-bucket"}, {"Key", "x"}, {"Body", "hello"}}}},
               [](const S3Client& s3) {
                 PutObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "x";
                 r.body = std::make_shared<net::MemoryBody>("hello");
                 r.content_md5 = md5_base64("hello");
                 return done(s3.put_object(r));
               }});
  // The subresource is a query name without a value. split_url() keeps each piece as written, so
  // "acl" and "acl=" would not count as equal.
  c.push_back({"get_object_acl_subresource", "http://127.0.0.1:7490", true, "us-east-1", false,
               {{"operation", "get_object_acl"}, {"params", {{"Bucket", "my-bucket"}, {"Key", "a b"}}}},
               [](const S3Client& s3) { return done(s3.get_object_acl({"my-bucket", "a b", std::nullopt})); }});
  // Another query name without a value, this time on a request that starts an upload, with the
  // bucket in the host name and a space in the key.
  c.push_back({"create_multipart_upload_virtual_https", "https://s3.example.com", false, "us-east-1", false,
               {{"operation", "create_multipart_upload"},
                {"params", {{"Bucket", "my-bucket"}, {"Key", "big file.bin"}, {"ContentType", "application/octet-stream"}}}},
               [](const S3Client& s3) {
                 CreateMultipartUploadRequest r;
                 r.bucket = "my-bucket";
                 r.key = "big file.bin";
                 r.attributes.content_type = "application/octet-stream";
                 return done(s3.create_multipart_upload(r));
               }});
  // The upload ID is a query value here, so its "/" and "+" must be encoded while "~" stays. A
  // slash is left bare only in the path.
  c.push_back({"upload_part_query", "http://127.0.0.1:7490", true, "us-east-1", false,
               {{"operation", "upload_part"},
                {"params", {{"Bucket", "my-bucket"}, {"Key", "big"}, {"PartNumber", 3}, {"UploadId", "2~abc/def+ghi"},
                            {"Body", "part body"}}}},
               [](const S3Client& s3) {
                 UploadPartRequest r;
                 r.bucket = "my-bucket";
                 r.key = "big";
                 r.part_number = 3;
                 r.upload_id = "2~abc/def+ghi";
                 r.body = std::make_shared<net::MemoryBody>("part body");
                 r.content_md5 = md5_base64("part body");
                 return done(s3.upload_part(r));
               }});
  // "null" is S3's own ID for a version stored without versioning. It has to be sent as ordinary
  // text and not be taken for a missing version.
  c.push_back({"delete_object_version", "http://127.0.0.1:7490", true, "us-east-1", false,
               {{"operation", "delete_object"}, {"params", {{"Bucket", "my-bucket"}, {"Key", "old/file"}, {"VersionId", "null"}}}},
               [](const S3Client& s3) {
                 DeleteObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "old/file";
                 r.version_id = "null";
                 return done(s3.delete_object(r));
               }});
  // The response overrides become query parameters of the link and are covered by its signature.
  // The expiry is given twice, as 3600 for botocore and as 3600s below, and the two must agree.
  c.push_back({"presign_pdf_overrides_path", "http://127.0.0.1:7490", true, "us-east-1", false,
               {{"operation", "presign_get_object"},
                {"expires", 3600},
                {"params", {{"Bucket", "my-bucket"}, {"Key", "docs/x y.pdf"}, {"ResponseContentDisposition", "inline"},
                            {"ResponseContentType", "application/pdf"}}}},
               [](const S3Client& s3) {
                 PresignGetObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "docs/x y.pdf";
                 r.overrides.content_disposition = "inline";
                 r.overrides.content_type = "application/pdf";
                 r.expires_in = 3600s;
                 return s3.presign_get_object(r);
               }});
  // Here the token travels in the query instead of a header, so it must be percent-encoded and
  // signed with the rest. The expiry of 604800 s is exactly seven days, the longest a link may
  // last.
  c.push_back({"presign_unicode_token_virtual_https", "https://s3.example.com", false, "eu-north-1", true,
               {{"operation", "presign_get_object"},
                {"expires", 604800},
                {"params", {{"Bucket", "media-store"}, {"Key", "r\xc3\xa9sum\xc3\xa9 2024.pdf"},
                            {"ResponseContentDisposition", "inline"}}}},
               [](const S3Client& s3) {
                 PresignGetObjectRequest r;
                 r.bucket = "media-store";
                 // A hex escape takes in as many hex digits as follow it. It ends properly here
                 // because "s" is not one; a letter from a to f in that place would be swallowed.
                 r.key = "r\xc3\xa9sum\xc3\xa9 2024.pdf";
                 r.overrides.content_disposition = "inline";
                 r.expires_in = 604800s;
                 return s3.presign_get_object(r);
               }});
  // The override value holds a semicolon, an equals sign, spaces and quotation marks, all of which
  // need encoding inside the query, and the key again has a double slash.
  c.push_back({"presign_attachment_virtual_localhost", "http://localhost:7490", false, "us-east-1", false,
               {{"operation", "presign_get_object"},
                {"expires", 60},
                {"params", {{"Bucket", "my-bucket"}, {"Key", "a+b~c//d"},
                            {"ResponseContentDisposition", "attachment; filename=\"a b.txt\""}}}},
               [](const S3Client& s3) {
                 PresignGetObjectRequest r;
                 r.bucket = "my-bucket";
                 r.key = "a+b~c//d";
                 r.overrides.content_disposition = "attachment; filename=\"a b.txt\"";
                 r.expires_in = 60s;
                 return s3.presign_get_object(r);
               }});
  return c;
}

/// botocore's answers for every case, or the reason they cannot be had.
std::expected<json, std::string> botocore_answers(const std::vector<SignatureCase>& all) {
  // The shell returns a nonzero status both when the interpreter is absent and when the import
  // fails, so one test covers the two.
  if (std::system((std::string(kPython) + " -c 'import botocore' 2>/dev/null").c_str()) != 0) {
    return std::unexpected("python3-botocore is not installed (scripts/setup installs it)");
  }
  json input = json::array();
  for (const auto& c : all) {
    // `one` is a copy, so the connection fields added below do not end up in the case's own
    // `operation`.
    json one = c.operation;
    one["endpoint"] = c.endpoint;
    one["style"] = c.path_style ? "path" : "virtual";
    one["region"] = c.region;
    one["access_key"] = kSigAccessKey;
    one["secret_key"] = kSigSecretKey;
    // Follows the same flag as the client's credentials in the test; a token on one side only
    // would make the signatures differ.
    if (c.with_token) one["session_token"] = kSigToken;
    // The same moment as kFrozen, written in the form of X-Amz-Date. Change the two together,
    // since the date goes into every signature.
    one["time"] = "20240501T123000Z";
    input.push_back(std::move(one));
  }
  // Must outlive the child process, which reads cases.json from it. The pipe is declared later and
  // is therefore closed first, and pclose waits for the child before the directory goes.
  testing::TempDir dir;
  testing::write_text(dir / "cases.json", input.dump());
  const std::string command = std::string(kPython) + " " + QUELT_SOURCE_DIR + "/tests/s3/botocore_reference.py < " +
                              (dir / "cases.json").string();
  // The deleter runs pclose on every way out of the function. A null result from popen is not
  // passed to it.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::unexpected("could not run python");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  // The last argument turns exceptions off, so unreadable output gives a discarded value. The
  // count must match as well, because the test pairs answers with cases by index; a script that
  // stopped early is reported here along with its output.
  auto parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded() || parsed.size() != all.size()) return std::unexpected("botocore gave no usable answer: " + out);
  return parsed;
}

/// The URL before "?" and its query pieces ("name=value", as encoded) in sorted order.
std::pair<std::string, std::vector<std::string>> split_url(const std::string& url) {
  // Sorting makes the comparison blind to parameter order, which the signature does not depend on.
  // For example "h/k?b=2&a=1" gives "h/k" with "a=1" and "b=2".
  const auto q = url.find('?');
  std::vector<std::string> pieces;
  if (q != std::string::npos) {
    std::string rest = url.substr(q + 1);
    std::size_t start = 0;
    // The "<=" keeps an empty last piece: for "a=1&" the second round starts at the end of the
    // text and adds "". A stray "&" or a bare "?" therefore makes two URLs differ instead of going
    // unnoticed.
    while (start <= rest.size()) {
      const auto amp = rest.find('&', start);
      pieces.push_back(rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    std::sort(pieces.begin(), pieces.end());
  }
  // Without a "?" the position is npos, and substr then returns the whole URL.
  return {url.substr(0, q), pieces};
}

// Header names are compared without regard to case, since the two sides may spell them
// differently. The cast matters because std::tolower is undefined for negative char values.
std::string json_header(const json& headers, std::string_view name) {
  for (const auto& [k, v] : headers.items()) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v.get<std::string>();
    }
  }
  return "<absent>";
}

// Uses the same "<absent>" text as json_header(), so a header that neither side sends compares
// equal, while one sent by a single side does not.
std::string our_header(const net::Headers& headers, std::string_view name) {
  auto v = net::find_header(headers, name);
  return v ? std::string(*v) : "<absent>";
}

TEST(Signature, MatchesBotocoreByteForByte) {
  const auto all = cases();
  // One Python run answers all cases, which saves starting an interpreter for each.
  const auto reference = botocore_answers(all);
  if (!reference) {
    // Where the reference is required its absence is a failure; elsewhere the test is skipped with
    // the reason.
    if (testing::servers_required()) FAIL() << reference.error();
    GTEST_SKIP() << reference.error();
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    const json& expected = (*reference)[i];
    SCOPED_TRACE(c.name);
    // A new transport for each case, so last() can only be the request of this case.
    auto transport = std::make_shared<testing::RecordingTransport>();
    ClientConfig config{c.endpoint, c.region, c.path_style,
                        {kSigAccessKey, kSigSecretKey, c.with_token ? std::optional<std::string>(kSigToken) : std::nullopt}};
    // The fixed clock takes the place of the current time, without which no two runs would give
    // the same signature.
    auto client = S3Client::create(config, transport, std::make_shared<FixedClock>(kFrozen));
    ASSERT_TRUE(client.has_value());
    auto outcome = c.run(**client);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().detailed_text();

    // A presign case has its result in the returned link and sends no request, so it must leave
    // the loop before the transport is asked for one.
    if (c.operation["operation"] == "presign_get_object") {
      EXPECT_EQ(split_url(*outcome), split_url(expected["url"].get<std::string>()));
      continue;
    }
    const auto sent = transport->last();
    EXPECT_EQ(net::method_name(sent.method), expected["method"].get<std::string>());
    EXPECT_EQ(split_url(sent.url), split_url(expected["url"].get<std::string>()));
    // Authorization carries the signature over method, path, query, signed headers and payload
    // hash, so a difference in any of them shows here even though only four headers are compared.
    for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Content-SHA256", "X-Amz-Security-Token"}) {
      EXPECT_EQ(our_header(sent.headers, name), json_header(expected["headers"], name)) << name;
    }
  }
}

TEST(Signature, UriEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text;
    bool keep_slash;
    std::string encoded;
  };
  // Encoding goes byte by byte with uppercase hex: the two characters in the fourth row take two
  // and three bytes and give five triplets. `keep_slash` is what separates a path from a query
  // value, and the fifth row shows that punctuation some encoders spare, such as "*" and "'", is
  // encoded here.
  const Case table[] = {
      {"a b+c~d_e.f-g", true, "a%20b%2Bc~d_e.f-g"},
      {"dir//file", true, "dir//file"},
      {"dir//file", false, "dir%2F%2Ffile"},
      {"\xc3\xa9\xe2\x82\xac", true, "%C3%A9%E2%82%AC"},
      {"*'()!$&,;=:@?#[]%", true, "%2A%27%28%29%21%24%26%2C%3B%3D%3A%40%3F%23%5B%5D%25"},
      {"", true, ""},
  };
  for (const auto& c : table) EXPECT_EQ(uri_encode(c.text, c.keep_slash), c.encoded) << c.text;
}

TEST(Signature, PresignRefusesMoreThanOneWeek) {
  auto client = S3Client::create({"http://127.0.0.1:1", "us-east-1", true, {kSigAccessKey, kSigSecretKey, std::nullopt}},
                                 std::make_shared<testing::RecordingTransport>());
  ASSERT_TRUE(client.has_value());
  PresignGetObjectRequest r;
                 r.bucket = "b";
                 r.key = "k";
  // 604800 is 7 * 24 * 3600 and is still accepted; one second more is refused.
  r.expires_in = 604800s;
  EXPECT_TRUE((*client)->presign_get_object(r).has_value());
  r.expires_in = 604801s;
  auto refused = (*client)->presign_get_object(r);
  ASSERT_FALSE(refused.has_value());
  // The refusal comes while the link is being built, so it is a construction failure and not an
  // answer from a service.
  EXPECT_EQ(refused.error().kind(), S3FailureKind::ConstructionFailure);
}

}  // namespace
}  // namespace quelt::s3
