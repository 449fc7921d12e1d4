// The error model: what each failure reads as, and that no secret reaches any of its texts.

#include "s3/failure.hpp"

#include <gtest/gtest.h>

#include "s3/client.hpp"
#include "s3/describe.hpp"
#include "support/recording_transport.hpp"

namespace quelt::s3 {
namespace {

// Runs an S3Client over a RecordingTransport that hands back a prepared answer, so each test picks
// the status, headers and body and then examines the S3Failure made from them. The answer has to
// be set before the call that consumes it, and the transport afterwards shows what was sent. The
// credentials here are distinctive strings, so that a text can be searched for them. The tests
// move from the texts of one failure to how whole answers are sorted into kinds.
constexpr const char* kAccessKey = "AKIAQUELTEXAMPLE";
constexpr const char* kSecretKey = "very-secret-key/with+chars";
constexpr const char* kToken = "session-token-value";
// The upload below sends this literal as its customer key, and the failure text is then searched
// for the same literal.
constexpr const char* kCustomerKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// The result of create is dereferenced unchecked, so the endpoint and credentials must be ones
// that create accepts. Nothing has to listen at the address, because the given transport does the
// answering. A test that wants to look at the sent requests keeps its own shared_ptr to the
// transport.
std::shared_ptr<S3Client> client_with(std::shared_ptr<testing::RecordingTransport> transport) {
  auto client = S3Client::create({"http://127.0.0.1:9", "us-east-1", true, {kAccessKey, kSecretKey, kToken}},
                                 std::move(transport));
  return *client;
}

HeadObjectRequest head(std::string bucket, std::string key) {
  HeadObjectRequest r;
  r.bucket = std::move(bucket);
  r.key = std::move(key);
  return r;
}

// An absent message leaves the Message element out, while an empty one writes an empty element, so
// both forms can be tested. The values go in unescaped and must not contain markup characters.
std::string error_xml(std::string_view code, std::optional<std::string_view> message) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + std::string(code) + "</Code>";
  if (message) xml += "<Message>" + std::string(*message) + "</Message>";
  return xml + "<RequestId>tx00-1</RequestId><HostId>host-1</HostId></Error>";
}

TEST(S3Failure, KindTexts) {
  EXPECT_EQ(failure_kind_text(S3FailureKind::ConstructionFailure), "failed to construct request");
  EXPECT_EQ(failure_kind_text(S3FailureKind::TimedOut), "request has timed out");
  EXPECT_EQ(failure_kind_text(S3FailureKind::DispatchFailure), "dispatch failure");
  EXPECT_EQ(failure_kind_text(S3FailureKind::ResponseError), "response error");
  EXPECT_EQ(failure_kind_text(S3FailureKind::ServiceError), "service error");
}

TEST(S3Failure, ServiceAnswersReadAsCodeAndMessage) {
  struct Case {
    int status;
    std::string body;
    // An answer without any code (nullopt) and one whose Code element is empty ("") are different
    // results, although both read as "S3Error" in the text.
    std::optional<std::string> code;
    std::string text;
  };
  // The text is the code, or "S3Error" without a usable one, then the message, or "Request failed"
  // without one. An empty body yields a code for 404 but not for 500, and an HTML body yields none
  // either.
  const Case table[] = {
      {404, error_xml("NoSuchKey", "The key does not exist"), "NoSuchKey", "NoSuchKey: The key does not exist"},
      // Ceph RGW sends an empty Message.
      {403, error_xml("AccessDenied", ""), "AccessDenied", "AccessDenied: Request failed"},
      {400, error_xml("", std::nullopt), "", "S3Error: Request failed"},
      // A HEAD answer has no body.
      {404, "", "NotFound", "NotFound: Request failed"},
      {500, "", std::nullopt, "S3Error: Request failed"},
      {503, "<html>busy</html>", std::nullopt, "S3Error: Request failed"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    auto transport = std::make_shared<testing::RecordingTransport>();
    // The header carries a different id from the tx00-1 inside error_xml, so the request_id check
    // below proves that the header wins over the body. For the rows with an empty body it is the
    // only source.
    transport->answer({c.status, {{"x-amz-request-id", "tx00-9"}}, c.body});
    auto result = client_with(transport)->head_object(head("b", "k"));
    ASSERT_FALSE(result.has_value());
    const S3Failure& f = result.error();
    EXPECT_EQ(f.kind(), S3FailureKind::ServiceError);
    EXPECT_EQ(f.kind_text(), "service error");
    EXPECT_EQ(f.http_status(), c.status);
    // Both sides become optional strings, which keeps an absent code from comparing equal to an
    // empty one.
    EXPECT_EQ(f.code() ? std::optional<std::string>(*f.code()) : std::nullopt, c.code);
    EXPECT_EQ(f.error_text(), c.text);
    EXPECT_EQ(describe_put_object_error(f), c.text);
    EXPECT_EQ(describe_get_acl_error(f), c.text);
    EXPECT_EQ(describe_get_tagging_error(f), c.text);
    EXPECT_EQ(f.service()->request_id, "tx00-9");
    // Only the start is fixed; what stands inside the parenthesis may change without breaking this
    // test.
    EXPECT_TRUE(f.detailed_text().starts_with("service error: " + c.text + " (")) << f.detailed_text();
  }
}

TEST(S3Failure, OtherFailuresReadAsTheirKind) {
  // Built directly, without any answer, so there is no HTTP status to report. The cause text shows
  // up only in detailed_text, and the short texts stop at the kind.
  const S3Failure f(S3FailureKind::DispatchFailure, "GetObject", {"Could not connect to server"});
  EXPECT_EQ(f.error_text(), "dispatch failure");
  EXPECT_EQ(describe_put_object_error(f), "dispatch failure");
  EXPECT_FALSE(f.http_status().has_value());
  EXPECT_TRUE(f.detailed_text().starts_with("dispatch failure: Could not connect to server (")) << f.detailed_text();
}

TEST(S3Failure, NoSecretReachesAnyText) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  transport->answer({403, {}, error_xml("SignatureDoesNotMatch", "")});
  PutObjectRequest r;
  r.bucket = "b";
  r.key = "k";
  r.customer_key = CustomerKey{"AES256", kCustomerKey, ""};
  auto result = client_with(transport)->put_object(r);
  ASSERT_FALSE(result.has_value());

  const auto sent = transport->last();
  const std::string authorization(*net::find_header(sent.headers, "Authorization"));
  // The signature is read back from the request that was sent. Ten is the length of "Signature=",
  // and taking the rest of the string works because the signature is the last part of the header.
  const std::string signature = authorization.substr(authorization.find("Signature=") + 10);
  const std::string detailed = result.error().detailed_text();
  for (const std::string& secret : {std::string(kSecretKey), std::string(kToken), std::string(kCustomerKey), signature}) {
    EXPECT_EQ(detailed.find(secret), std::string::npos) << secret << " in " << detailed;
  }
  // Finding no secret would also succeed if the headers were left out altogether, so this checks
  // that the header is still named, with its value replaced.
  EXPECT_NE(detailed.find("Authorization: ** redacted **"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("SignatureDoesNotMatch"), std::string::npos);

  // Each signing parameter keeps its name and loses its value up to the next ampersand, while the
  // ordinary response-content-type parameter has to come through unchanged.
  const std::string url =
      "https://h/b/k?X-Amz-Credential=AK%2F2024&X-Amz-Signature=abc&X-Amz-Security-Token=tok&response-content-type=a";
  EXPECT_EQ(redact_url(url),
            "https://h/b/k?X-Amz-Credential=** redacted **&X-Amz-Signature=** redacted **&X-Amz-Security-Token=** "
            "redacted **&response-content-type=a");
}

TEST(S3Failure, AclFailuresMapToTheirSentences) {
  struct Case {
    int status;
    std::string code;
    std::string text;
  };
  // Two codes have sentences of their own. Others fall back to the general text, so NoSuchKey with
  // an empty message becomes "NoSuchKey: Request failed".
  const Case table[] = {
      {501, "NotImplemented",
       "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with ACLs "
       "disabled."},
      {403, "AccessDenied", "Your credentials do not allow viewing or changing ACL permissions for this object."},
      {404, "NoSuchKey", "NoSuchKey: Request failed"},
  };
  for (const auto& c : table) {
    auto transport = std::make_shared<testing::RecordingTransport>();
    transport->answer({c.status, {}, error_xml(c.code, "")});
    auto result = client_with(transport)->put_object_acl(PutObjectAclRequest{"b", "k", std::nullopt, "private", {}});
    ASSERT_FALSE(result.has_value());
    const AppError e = acl_error_to_app_error(result.error());
    EXPECT_EQ(e.kind(), AppError::Kind::S3Error);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(S3Failure, ErrorInsideSuccessfulCopyAnswerIsAServiceError) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  // S3 can answer a copy with status 200 and still put an Error document in the body, so the
  // status alone does not prove success. The failure keeps the 200 it came with.
  transport->answer({200, {}, error_xml("InternalError", "We encountered an internal error")});
  CopyObjectRequest r;
  r.bucket = "b";
  r.key = "k";
  r.copy_source = "src/k";
  auto result = client_with(transport)->copy_object(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "InternalError");
  EXPECT_EQ(result.error().http_status(), 200);
}

TEST(S3Failure, UnreadableAnswerIsAResponseError) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  // Both elements are left open, so the document cannot be parsed. Nothing in it is an error sent
  // by the service, hence ResponseError and not ServiceError.
  transport->answer({200, {}, "<ListBucketResult><Contents>"});
  auto result = client_with(transport)->list_objects_v2(ListObjectsV2Request{"b", {}, {}, {}, {}, {}, {}, {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), S3FailureKind::ResponseError);
}

TEST(S3Failure, RequestsThatCannotBeBuiltSendNothing) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  auto client = client_with(transport);
  // No answer is prepared for these three calls, since an empty bucket, an empty key and a delete
  // request with only its bucket filled in must each be refused before the transport is used.
  EXPECT_EQ(client->head_object(head("", "k")).error().kind(), S3FailureKind::ConstructionFailure);
  EXPECT_EQ(client->get_object_acl(ObjectAclRequest{"b", "", std::nullopt}).error().kind(), S3FailureKind::ConstructionFailure);
  EXPECT_EQ(client->delete_objects(DeleteObjectsRequest{"b", {}, {}, {}}).error().kind(), S3FailureKind::ConstructionFailure);
  // The error kind alone would not show that nothing went out; the empty record does.
  EXPECT_TRUE(transport->requests().empty());
  // The endpoint is checked when the client is created: another scheme than HTTP and a path after
  // the host are both refused there.
  EXPECT_FALSE(S3Client::create({"ftp://host", "r", true, {}}).has_value());
  EXPECT_FALSE(S3Client::create({"https://host/path", "r", true, {}}).has_value());
}

}  // namespace
}  // namespace quelt::s3
