#include "shell/http_framing.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quelt::shell {
namespace {

namespace http = boost::beast::http;

TEST(HttpFraming, RefusesHeadsThatCouldBeReadTwoWays) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: read
  };
  const std::vector<Case> cases = {
      {{{"Host", "127.0.0.1:1"}}, 0},
      {{{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}, {"Content-Length", "2"}}, 0},
      {{{"Host", "127.0.0.1:1"}, {"Host", "evil.example"}}, 400},
      {{{"Host", "127.0.0.1:1"}, {"Host", "127.0.0.1:1"}}, 400},
      {{{"Origin", "http://127.0.0.1:1"}, {"Origin", "http://evil.example"}}, 400},
      {{{"Transfer-Encoding", "chunked"}}, 0},
      {{{"Transfer-Encoding", " Chunked\t"}}, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 400},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}}, 400},
      {{{"Transfer-Encoding", "chunked, identity"}}, 501},
      {{{"Transfer-Encoding", "xchunked"}}, 501},
      {{{"Transfer-Encoding", "gzip"}}, 501},
      {{{"Transfer-Encoding", "gzip, chunked"}}, 501},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 501},
      {{{"Transfer-Encoding", "gzip;level=\"9\""}}, 501},
      {{{"Transfer-Encoding", "chunked, chunked"}}, 400},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
      {{{"Transfer-Encoding", "chunked;x=1"}}, 400},
      {{{"Transfer-Encoding", ""}}, 400},
      {{{"Transfer-Encoding", "chunked,"}}, 400},
      {{{"Transfer-Encoding", ", chunked"}}, 400},
      {{{"Transfer-Encoding", "chunked identity"}}, 400},
      {{{"Transfer-Encoding", "chunked;"}}, 400},
      {{{"Transfer-Encoding", "gzip;level"}}, 400},
      {{{"Transfer-Encoding", "\"chunked\""}}, 400},
  };
  for (const auto& c : cases) {
    http::fields fields;
    std::string trace;
    for (const auto& [name, value] : c.headers) {
      fields.insert(name, value);
      trace += name + ": " + value + " | ";
    }
    SCOPED_TRACE(trace);
    const auto refusal = framing_refusal(fields);
    EXPECT_EQ(refusal ? static_cast<int>(refusal->status) : 0, c.status);
    if (refusal) {
      EXPECT_FALSE(refusal->text.empty());
    }
  }
}

}  // namespace
}  // namespace quelt::shell
