// Folder downloads against a scripted S3 service on the loopback: a listing that repeats its
// continuation token, and one that pages backwards and hands out keys again. Either refuses the
// whole request; nothing is planned and nothing is written.

#include <gtest/gtest.h>

#include "commands/copy_fake_s3.hpp"
#include "commands/folder_transfers.hpp"
#include "s3/client_manager.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

using testing::FakeReply;
using testing::FakeS3;
using Request = testing::FaultServer::Request;
namespace fs = std::filesystem;

// Feeds plan_folder_download scripted listing pages and checks the exact error it throws for each
// broken sequence. faults_page builds the XML of one page, and listing picks the page by the
// continuation token in the request. Each case gets its own server and client manager, while the
// output folder is common to all and must still be absent after each.
std::string faults_page(const std::vector<std::string>& keys, std::optional<std::string> next) {
  std::string xml = "<ListBucketResult>";
  // An empty token still marks the page as truncated, which makes the missing token case; nullopt
  // makes it the last page.
  xml += next ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" + *next + "</NextContinuationToken>"
              : "<IsTruncated>false</IsTruncated>";
  for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
  return xml + "</ListBucketResult>";
}

// Page by continuation token: "" is the first page.
FakeReply listing(const Request& r, const std::map<std::string, std::string>& pages) {
  // Bucket location requests carry no token and would otherwise be given the first listing page.
  if (testing::is_location(r)) {
    return {200, "<LocationConstraint>us-east-1</LocationConstraint>", "", std::nullopt};
  }
  std::string token;
  if (const auto at = r.target.find("continuation-token="); at != std::string::npos) {
    // 19 is the length of "continuation-token=". If no "&" follows, find returns npos and the
    // resulting huge count is cut by substr to the end of the target.
    token = r.target.substr(at + 19, r.target.find('&', at) - at - 19);
  }
  const auto found = pages.find(token);
  return found == pages.end() ? testing::s3_error_reply(400, "Unexpected") : FakeReply{200, found->second, "", std::nullopt};
}

TEST(FolderDownloadFaults, ABrokenListingPlansNothingAndWritesNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> pages;
    std::string error;
  };
  testing::TempDir dir;
  // In the first case "" leads to t1 and t1 leads to t1 again. In the last, p/a comes on both
  // pages, so two objects would be written to out/a.
  const std::vector<Case> cases = {
      {"repeated token",
       {{"", faults_page({"p/a"}, "t1")}, {"t1", faults_page({"p/b"}, "t1")}},
       "S3 error: Retry folder listing failed: Incomplete listing: repeated continuation token"},
      {"missing token", {{"", faults_page({"p/a"}, "")}}, "S3 error: Retry folder listing failed: Incomplete listing: missing continuation token"},
      {"pages backwards",
       {{"", faults_page({"p/a", "p/b"}, "t1")}, {"t1", faults_page({"p/a"}, std::nullopt)}},
       "IO error: Multiple objects would download to " + (dir / "out/a").string()},
  };
  for (const auto& c : cases) {
    FakeS3 server([&](const Request& r) { return listing(r, c.pages); });
    s3::S3ClientManager clients{s3::basic_profile_endpoint_check, net::make_curl_transport()};
    // Only AppError is caught; any other exception escapes and fails the test.
    try {
      (void)plan_folder_download(server.profile(), clients, "b", std::nullopt, "p/", dir / "out");
      ADD_FAILURE() << c.name << ": planned";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
  }
}

}  // namespace
}  // namespace quelt::commands
