/*
 * Answers HTTP requests on the loopback from a function the test supplies. The connection handler
 * reads a request, stores it under a mutex, calls the script and writes the reply, either as an
 * ordinary answer or as a hand-built HEAD response. The predicates further down sort requests by
 * method, query and headers, and they serve both sides: a script uses them to choose a reply, a
 * test to count what arrived. The ready-made replies hold the XML for the successful steps of a
 * copy. Scripts run inside the connection handler, so whatever they capture must outlive the
 * server.
 */
#pragma once
// A scripted S3 service on the loopback fault server, for what the real gateway will not do on
// demand: objects that claim more than 5 GiB, ACLs refused as not implemented, failing parts,
// buckets in another region, a source that changes between inspection and copy. Every request
// is recorded; the script answers each one.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "net/curl_transport.hpp"
#include "s3/client_manager.hpp"
#include "support/fault_server.hpp"
#include "support/profiles.hpp"

namespace quelt::testing {

// Replies are built by position as status, body, headers and head_length, so changing the field
// order would break the initializers here and in the tests.
struct FakeReply {
  int status = 200;
  std::string body;
  /// Extra header lines, each ending in "\r\n".
  std::string headers;
  /// A HEAD answer: `Content-Length` is taken from here (none sent when empty) and no body follows.
  std::optional<std::string> head_length;
};

inline FakeReply s3_error_reply(int status, std::string_view code) {
  return {status, fmt::format("<Error><Code>{}</Code><Message></Message></Error>", code), "", std::nullopt};
}

class FakeS3 {
 public:
  using Request = FaultServer::Request;
  using Script = std::function<FakeReply(const Request&)>;

  explicit FakeS3(Script script)
      : script_(std::move(script)), server_([this](FaultServer::Connection& c) {
          // One connection may carry many requests; the loop ends when no further request can be
          // read.
          while (auto r = c.read_request()) {
            {
              // The request is stored before the script runs, so it is on record by the time the
              // client sees the answer. The lock ends with this block, which lets a script call
              // requests() without deadlocking on the mutex.
              std::lock_guard lock(mutex_);
              requests_.push_back(*r);
            }
            const FakeReply reply = script_(*r);
            if (reply.head_length) {
              // The length is a bare claim: 6442450944 is announced without a byte of body behind
              // it. An engaged but empty string sends no Content-Length, while nullopt selects the
              // ordinary answer instead.
              const std::string length =
                  reply.head_length->empty() ? std::string() : "Content-Length: " + *reply.head_length + "\r\n";
              // The length and the extra headers bring their own line ends, so the last line break
              // here is the blank line that closes the header block.
              c.write(fmt::format("HTTP/1.1 {} X\r\n{}{}\r\n", reply.status, length, reply.headers));
            } else {
              c.answer(reply.status, reply.body, reply.headers);
            }
          }
        }) {}

  [[nodiscard]] std::string endpoint() const { return server_.endpoint(); }

  // Hands out a copy made under the lock, so a test can go through it while the server is still
  // recording.
  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  /// The recorded requests that `match` accepts.
  [[nodiscard]] std::vector<Request> requests_where(const std::function<bool(const Request&)>& match) const {
    std::vector<Request> out;
    for (auto& r : requests()) {
      if (match(r)) out.push_back(r);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  /// A profile of this service in us-east-1.
  [[nodiscard]] records::Profile profile() const { return custom_profile(endpoint(), "fake", 1'700'000'000, "us-east-1"); }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  // Declared last so that the script, the mutex and the list exist before the handler can use
  // them, and so that the server is destroyed before they are.
  FaultServer server_;
};

// ---- request classification ---------------------------------------------------------------

inline bool has_query(const FaultServer::Request& r, std::string_view part) {
  // The search starts at the question mark, so an object key that contains acl or delete does not
  // count. Within the query it is a plain substring match.
  const auto q = r.target.find('?');
  return q != std::string::npos && r.target.find(part, q) != std::string::npos;
}
// Without a question mark find returns npos, and substr then yields the whole target.
inline std::string path_of(const FaultServer::Request& r) { return r.target.substr(0, r.target.find('?')); }

inline bool is_head(const FaultServer::Request& r) { return r.method == "HEAD"; }
inline bool is_get_acl(const FaultServer::Request& r) { return r.method == "GET" && has_query(r, "acl"); }
inline bool is_get_tagging(const FaultServer::Request& r) { return r.method == "GET" && has_query(r, "tagging"); }
// The word uploads does not occur in uploadId=, which keeps the start of an upload apart from its
// completion, also a POST.
inline bool is_create_upload(const FaultServer::Request& r) { return r.method == "POST" && has_query(r, "uploads"); }
inline bool is_part_copy(const FaultServer::Request& r) { return r.method == "PUT" && has_query(r, "partNumber="); }
inline bool is_complete(const FaultServer::Request& r) { return r.method == "POST" && has_query(r, "uploadId="); }
inline bool is_abort(const FaultServer::Request& r) { return r.method == "DELETE" && has_query(r, "uploadId="); }
// A part copy names a copy source too, so it is excluded by its part number; an ordinary PUT is
// excluded because it has no source header.
inline bool is_copy(const FaultServer::Request& r) {
  return r.method == "PUT" && !has_query(r, "partNumber=") && !r.header("x-amz-copy-source").empty();
}
inline bool is_location(const FaultServer::Request& r) { return r.method == "GET" && has_query(r, "location"); }
inline bool is_batch_delete(const FaultServer::Request& r) { return r.method == "POST" && has_query(r, "delete"); }
// Aborting an upload is a DELETE as well and must not be counted as removing an object.
inline bool is_single_delete(const FaultServer::Request& r) { return r.method == "DELETE" && !has_query(r, "uploadId="); }

// ---- answers --------------------------------------------------------------------------------

inline constexpr std::string_view kOwnerAcl =
    "<AccessControlPolicy><Owner><ID>owner</ID></Owner><AccessControlList>"
    "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">"
    "<ID>owner</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
    "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\">"
    "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>"
    "</AccessControlList></AccessControlPolicy>";

// The ACL has two grants, full control for the owner and read for everyone, so a copy that
// preserves it has to send two different grant headers.
inline FakeReply acl_reply() { return {200, std::string(kOwnerAcl), "", std::nullopt}; }
// The space in the tag value is there to be encoded: a multipart copy must send it as
// project=a%20b.
inline FakeReply tagging_reply() {
  return {200, "<Tagging><TagSet><Tag><Key>project</Key><Value>a b</Value></Tag></TagSet></Tagging>", "", std::nullopt};
}
inline FakeReply copy_result_reply() {
  return {200, "<CopyObjectResult><ETag>\"copied\"</ETag><LastModified>2024-05-01T12:30:00.000Z</LastModified>"
               "</CopyObjectResult>",
          "", std::nullopt};
}
inline FakeReply create_upload_reply() {
  return {200, "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>", "",
          std::nullopt};
}
// Each part has an ETag of its own, so the completion body shows whether ETags and part numbers
// were paired correctly.
inline FakeReply part_copy_reply(int number) {
  return {200, fmt::format("<CopyPartResult><ETag>\"part-{}\"</ETag></CopyPartResult>", number), "", std::nullopt};
}
inline FakeReply complete_reply() {
  return {200, "<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>", "",
          std::nullopt};
}

/// The part number of an UploadPartCopy target.
inline int part_number_of(const FaultServer::Request& r) {
  // The 11 is the length of partNumber= and stoi stops at the first non-digit, so
  // partNumber=3&uploadId=up-1 gives 3. Call this on part copies alone, since the text must be
  // present.
  const auto at = r.target.find("partNumber=");
  return std::stoi(r.target.substr(at + 11));
}

}  // namespace quelt::testing
