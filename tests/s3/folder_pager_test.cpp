// The folder pager against a loopback server that serves scripted listing pages: the limits,
// broken continuation tokens, the time limit and what each page request carries.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "s3/folder_pager.hpp"
#include "support/fault_server.hpp"

namespace quelt::s3 {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;

// Scripts a whole listing as a function from request number to Page, and checks what
// list_folder_objects makes of it. PagerServer records each request target, so the number of
// requests shows where the pager stopped. A listing is all or nothing: a bad token, a limit
// passed, a failed page or a timeout gives an error in place of the entries already read. Both
// limits are inclusive, at 100 pages and 100,000 objects.
struct Page {
  int keys = 0;
  bool truncated = false;
  // With nullopt the element is left out, and with "" it is written empty. The pager has to refuse
  // both on a truncated page.
  std::optional<std::string> next_token = std::nullopt;
  std::chrono::milliseconds delay{0};
};

// Answers request number n (from 0) with `script(n)`; keys are named "k<n>-<i>".
class PagerServer {
 public:
  explicit PagerServer(std::function<Page(int)> script)
      : script_(std::move(script)), server_([this](FaultServer::Connection& c) {
          while (auto r = c.read_request()) {
            int n = 0;
            {
              std::lock_guard lock(mutex_);
              // The count before the push is this request's number, so the first is 0. Counting
              // and recording under one lock keeps two connections from getting the same number.
              n = static_cast<int>(targets_.size());
              targets_.push_back(r->target);
            }
            // The script and the delay run after the lock is released, so targets() does not have
            // to wait for a slow page.
            const Page page = script_(n);
            if (page.delay.count() > 0) std::this_thread::sleep_for(page.delay);
            std::string xml = "<ListBucketResult>";
            xml += page.truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
            if (page.next_token) xml += "<NextContinuationToken>" + *page.next_token + "</NextContinuationToken>";
            for (int i = 0; i < page.keys; ++i) {
              xml += "<Contents><Key>k" + std::to_string(n) + "-" + std::to_string(i) + "</Key><Size>1</Size></Contents>";
            }
            xml += "</ListBucketResult>";
            c.answer(200, xml);
          }
        }) {}

  std::string endpoint() const { return server_.endpoint(); }
  // Returns a copy made under the lock, so a test can go through it while the server is still
  // running.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  std::function<Page(int)> script_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  // Declared last so that it is built after the script, the mutex and the list its handler uses,
  // and destroyed before them. Moving it up would let a request reach members that do not exist
  // yet.
  FaultServer server_;
};

std::shared_ptr<S3Client> pager_client_for(const PagerServer& server) {
  return *S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}}, net::make_curl_transport());
}

// Page n hands out token(n), so request n + 1 is the one that carries it.
std::string token(int n) { return "t" + std::to_string(n); }

TEST(FolderPager, ReadsEveryPageInOrderAndSendsNoDelimiter) {
  // Requests 0 and 1 give 3 keys each and request 2 gives the last 2, so there are 8 entries,
  // ending with k2-1.
  PagerServer server([](int n) { return n < 2 ? Page{3, true, token(n)} : Page{2}; });
  auto client = pager_client_for(server);
  auto entries = list_folder_objects(*client, "b", "");
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  ASSERT_EQ(entries->size(), 8u);
  EXPECT_EQ(entries->front().key, "k0-0");
  EXPECT_EQ(entries->back().key, "k2-1");
  const auto targets = server.targets();
  ASSERT_EQ(targets.size(), 3u);
  for (const auto& t : targets) {
    EXPECT_NE(t.find("max-keys=1000"), std::string::npos) << t;
    // The prefix is empty here, and the parameter is still sent.
    EXPECT_NE(t.find("prefix="), std::string::npos) << t;
    // With a delimiter S3 would fold deeper keys into common prefixes, and the objects inside
    // subfolders would not be listed.
    EXPECT_EQ(t.find("delimiter"), std::string::npos) << t;
  }
  // The first request has no token to send, and the third carries t1, the token from page 1, not
  // the older t0.
  EXPECT_EQ(targets[0].find("continuation-token"), std::string::npos);
  EXPECT_NE(targets[2].find("continuation-token=t1"), std::string::npos) << targets[2];
}

TEST(FolderPager, EmptyFolderIsOneRequest) {
  PagerServer server([](int) { return Page{}; });
  auto client = pager_client_for(server);
  auto entries = list_folder_objects(*client, "b", "empty/");
  ASSERT_TRUE(entries.has_value());
  // An empty folder is a successful result with no entries, not an error.
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(server.targets().size(), 1u);
}

TEST(FolderPager, BrokenTokensAndLimitsRefuseTheWholeListing) {
  struct Case {
    const char* name;
    std::function<Page(int)> script;
    std::string display;
    // Shows when the refusal came: a listing already known to be bad must not cost another
    // request.
    std::size_t requests;
  };
  // The repeated token needs two requests, since t0 comes back in answer to t0. In the page case
  // the 100th page is still truncated, and the pager stops without asking for the 101st. In the
  // object case 99 pages of 1,000 and one of 1,001 make 100,001; that last page is not truncated,
  // so only the object limit can refuse it.
  const Case cases[] = {
      {"absent token", [](int) { return Page{1, true, std::nullopt}; },
       "S3 error: Incomplete listing: missing continuation token", 1},
      {"empty token", [](int) { return Page{1, true, ""}; }, "S3 error: Incomplete listing: missing continuation token",
       1},
      {"repeated token", [](int) { return Page{1, true, token(0)}; },
       "S3 error: Incomplete listing: repeated continuation token", 2},
      {"101st page", [](int n) { return Page{1, true, token(n)}; },
       "Configuration error: Folder exceeds 100 listing pages. Select a smaller prefix.", 100},
      {"100,001 objects", [](int n) { return n < 99 ? Page{1000, true, token(n)} : Page{1001}; },
       "Configuration error: Folder exceeds 100,000 objects. Select a smaller prefix.", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because the scripts rely on request numbers that start at 0.
    PagerServer server(c.script);
    auto client = pager_client_for(server);
    auto entries = list_folder_objects(*client, "b", "p/");
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().display(), c.display);
    EXPECT_EQ(server.targets().size(), c.requests);
  }
}

TEST(FolderPager, ExactlyTheObjectLimitOverAHundredFullPagesIsListed) {
  // 100 pages of 1,000 reach both limits at once without passing either. The last page is not
  // truncated, so no further page is needed.
  PagerServer server([](int n) { return n < 99 ? Page{1000, true, token(n)} : Page{1000}; });
  auto client = pager_client_for(server);
  auto entries = list_folder_objects(*client, "b", "");
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  EXPECT_EQ(entries->size(), kMaxFolderObjects);
}

TEST(FolderPager, FailedPageGivesTheFailureKind) {
  // Uses FaultServer directly, because PagerServer answers with status 200 only.
  FaultServer server([](FaultServer::Connection& c) {
    while (c.read_request()) c.answer(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  });
  auto client =
      *S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}}, net::make_curl_transport());
  auto entries = list_folder_objects(*client, "b", "");
  ASSERT_FALSE(entries.has_value());
  // The user sees the kind of failure alone; neither the AccessDenied code nor its message is in
  // the text.
  EXPECT_EQ(entries.error().display(), "S3 error: service error");
}

TEST(FolderPager, TimeLimitCoversAllPagesTogether) {
  // Each page alone is well within the limit; together they are not.
  PagerServer server([](int n) { return Page{1, true, token(n), 150ms}; });
  auto client = pager_client_for(server);
  auto entries = list_folder_with_timeout(*client, "b", "", {}, 500ms);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().display(), "S3 error: Folder listing timed out; nothing was queued or changed.");
  // A limit applied to each page separately would let the pager run on to its 100 pages. The bound
  // is loose so that timing on a slow machine does not matter.
  EXPECT_LT(server.targets().size(), 10u);
}

}  // namespace
}  // namespace quelt::s3
