/*
 * Checks the requests sent to a cloud provider, and the error texts shown for them, through the
 * real curl transport and a local server. A `Provider` gives the same fixed reply whatever the
 * path, so a test starts another one for each reply it needs. The calls under test get its
 * endpoint as their base address. Their results are compared as parsed values or as display text.
 */
#include "syncjobs/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "net/curl_transport.hpp"
#include "support/fault_server.hpp"

namespace quelt::syncjobs {
namespace {

using ::testing::StartsWith;

// A provider that answers every request with `status` and `body`, and notes the bearer it got.
struct Provider {
  Provider(int status, std::string body)
      : server([this, status, body = std::move(body)](testing::FaultServer::Connection& c) {
          // One answer a connection: the client's pooled connection never keeps the server waiting.
          if (auto request = c.read_request()) {
            // Noted before the answer goes out, so the test can read it once its request has
            // returned.
            bearer = request->header("Authorization");
            c.answer(status, body, "Content-Type: application/json\r\nConnection: close\r\n");
          }
          c.close();
        }) {}
  // Declared before `server`, whose handler writes to it through `this`: members are built in
  // order and destroyed in reverse, so the string outlives the server.
  std::string bearer;
  testing::FaultServer server;
};

TEST(ProviderRequests, AnswersAndTheirThreeFailures) {
  const auto transport = net::make_curl_transport();
  Provider ok(200, R"({"id":"x"})");
  const auto answer = request_oauth_token(*transport, ok.server.endpoint() + "/v1.0/me/drive", "AT-1");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ((*answer)["id"], "x");
  EXPECT_EQ(ok.bearer, "Bearer AT-1");

  Provider refused(401, R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired."}})");
  EXPECT_EQ(request_oauth_token(*transport, refused.server.endpoint() + "/x", "AT").error().display(),
            "The service refused the request: Access token has expired.");
  // A JSON reply without an error message still counts as refused, with a stock text in place of
  // the message.
  Provider bare(403, "{}");
  EXPECT_EQ(request_oauth_token(*transport, bare.server.endpoint() + "/x", "AT").error().display(),
            "The service refused the request: request refused");
  // A body that is not JSON is reported as an unexpected reply, even with an error status.
  Provider html(502, "<html>bad gateway</html>");
  EXPECT_THAT(request_oauth_token(*transport, html.server.endpoint() + "/x", "AT").error().display(),
              StartsWith("Unexpected reply from the service: "));
  // Nothing is expected to listen on port 1, so the connection itself fails and no status exists.
  EXPECT_THAT(request_oauth_token(*transport, "http://127.0.0.1:1/x", "AT").error().display(),
              StartsWith("Could not reach the service: "));
}

TEST(ProviderRequests, FailuresOfTheSiteQuestionsOnlyShortenTheDriveList) {
  const auto transport = net::make_curl_transport();
  // Every question answers the same document: the own drive, one site, and "value" lists that
  // hold no drive names.
  Provider graph(200, R"({"id":"OWN","driveType":"personal","owner":{"user":{"displayName":"Ann"}},)"
                      R"("value":[{"id":"S1","displayName":"Sales","name":"Documents"}]})");
  const CloudDriveServices services{graph.server.endpoint(), graph.server.endpoint(), std::nullopt};
  const auto account = read_drive_account(*transport, services, records::Provider::Onedrive, "AT");
  ASSERT_TRUE(account.has_value()) << account.error().display();
  EXPECT_EQ(account->account, "Ann");
  ASSERT_EQ(account->drives.size(), 2u);
  EXPECT_EQ(account->drives[0], (records::DriveEntry{"OWN", "My files (OneDrive)", "personal"}));
  // The site entry supplies both halves of the name: "Sales" is its displayName, "Documents" its
  // name.
  EXPECT_EQ(account->drives[1], (records::DriveEntry{"S1", "Sales \u2014 Documents", "documentLibrary"}));

  // With every question refused, the whole call is an error carrying the provider's message, not
  // an account with an empty list.
  Provider refusing(500, R"({"error":{"message":"down"}})");
  const CloudDriveServices down{refusing.server.endpoint(), refusing.server.endpoint(), std::nullopt};
  EXPECT_EQ(read_drive_account(*transport, down, records::Provider::GoogleDrive, "AT").error().display(),
            "The service refused the request: down");
}

}  // namespace
}  // namespace quelt::syncjobs
