// The command channel of the real program under the abuse it must withstand: a deeply nested
// event message, argument bodies that are wide or long, running out of file handles, floods of
// refused requests, a page that stops reading its events, and request heads that could be read
// two ways.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/channel_client.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quelt::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::count_lines_with;
using testing::cpu_time;
using testing::resident_kib;

std::string array_of(std::string_view element, std::size_t count) {
  std::string text = "[";
  text.reserve(count * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text + "]";
}

class ChannelHardeningTest : public ::testing::Test {
 protected:
  void start() { program.start(); }
  std::uint16_t port() const { return program.port(); }
  Headers auth() const { return {{"Authorization", "Bearer " + program.token()}}; }
  bool answers() const { return program.call("list_profiles").ok(); }
  // `answers`, with a network failure (a channel that does not answer in time) as false.
  bool answers_in_time() const {
    try {
      return answers();
    } catch (const std::exception&) {
      return false;
    }
  }

  testing::TestProgram program{QUELT_DATA_EXECUTABLE};
};

TEST_F(ChannelHardeningTest, SurvivesAnEventMessageNestedAHundredThousandDeep) {
  start();
  testing::EventClient sender(port(), auth());
  testing::EventClient other(port(), auth());
  const std::size_t depth = 100'000;
  sender.send(R"({"event":"probe","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  sender.send(R"({"event":"probe","payload":"after"})");
  // The other page gets the next message only: the deep one was neither copied nor passed on.
  EXPECT_EQ(other.receive(), R"({"event":"probe","payload":"after"})");
  EXPECT_TRUE(answers());
  EXPECT_TRUE(program.wait_for_text("Refused a page message that nests deeper than 128 levels")) << program.output();
}

TEST_F(ChannelHardeningTest, ParsesWideAndLongBodiesWhileOtherRequestsGoOn) {
  start();
  const long baseline = resident_kib(program.pid());
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      // 600 KB: took minutes when each closing brace rescanned the array.
      {"wide", R"({"a":)" + array_of("{}", 200'000) + "}"},
      // 8 MB: held the one io thread for every other request while it parsed.
      {"long", R"({"a":)" + array_of("{}", 2'700'000) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    int status = 0;
    std::thread big([&] {
      testing::HttpCall call = testing::post_call("/ipc/list_profiles", auth(), c.body);
      call.timeout = 120s;
      try {
        status = testing::http_call(port(), call).status;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      done = true;
    });
    auto slowest = Clock::duration::zero();
    int small_calls = 0;
    while (!done) {
      const auto begun = Clock::now();
      EXPECT_TRUE(answers_in_time());
      slowest = std::max(slowest, Clock::now() - begun);
      ++small_calls;
      std::this_thread::sleep_for(50ms);
    }
    big.join();
    EXPECT_EQ(status, 200);
    EXPECT_GE(small_calls, 1);
    EXPECT_LT(slowest, 5s) << "a normal request waited behind the parse";
  }
  // The memory of the parsed values goes back to the system.
  const auto deadline = Clock::now() + 30s;
  long resident = resident_kib(program.pid());
  while (resident > baseline + 100 * 1024 && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    resident = resident_kib(program.pid());
  }
  EXPECT_LE(resident, baseline + 100 * 1024) << "baseline " << baseline << " KiB";
}

TEST_F(ChannelHardeningTest, EndsPromptlyWhileALongBodyParses) {
  start();
  // 60 MB of numbers: many seconds of parsing in a debug build.
  const std::string body = R"({"a":)" + array_of("1", 30'000'000) + "}";
  std::thread big([&] {
    testing::HttpCall call = testing::post_call("/ipc/list_profiles", auth(), body);
    call.timeout = 120s;
    try {
      testing::http_call(port(), call);
    } catch (const std::exception&) {
      // The program ends under it.
    }
  });
  // Until the body is in and its parse has begun.
  std::this_thread::sleep_for(2s);
  const auto begun = Clock::now();
  program.stop();
  EXPECT_LT(Clock::now() - begun, 10s);
  big.join();
}

TEST_F(ChannelHardeningTest, PausesAcceptingWhenOutOfFileHandlesAndRecovers) {
  constexpr rlim_t kHandles = 64;
  program.set_open_files_limit(kHandles);
  start();
  namespace net = boost::asio;
  net::io_context io;
  const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port());
  std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
  // More than the program has handles: the rest wait in the listen queue.
  for (rlim_t i = 0; i < 2 * kHandles; ++i) {
    idle.push_back(std::make_unique<net::ip::tcp::socket>(io));
    idle.back()->connect(endpoint);
  }
  // Until the program has used up its handles on them.
  ASSERT_TRUE(program.wait_for_text("Accepting a connection failed")) << program.output().substr(0, 2000);
  const auto cpu_before = cpu_time(program.pid());
  const auto wall_before = Clock::now();
  std::string out = program.drain_output(3s);
  const auto cpu_used = cpu_time(program.pid()) - cpu_before;
  const auto wall = std::chrono::duration<double>(Clock::now() - wall_before);
  EXPECT_LT(cpu_used.count(), 0.3 * wall.count()) << "the accept loop spins";
  // One warning per episode without handles: the start-up may still free a handle for a moment
  // (one accept goes through, "again" is logged) before the next episode begins.
  constexpr std::string_view kFailed = "Accepting a connection failed";
  constexpr std::string_view kAgain = "Accepting connections again after";
  EXPECT_EQ(count_lines_with(out, kFailed), count_lines_with(out, kAgain) + 1) << out.substr(0, 2000);
  EXPECT_LT(out.size(), std::size_t{20'000});

  idle.clear();
  const auto deadline = Clock::now() + 20s;
  bool recovered = false;
  while (!recovered && Clock::now() < deadline) {
    try {
      recovered = answers();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(program.wait_for_text(kAgain)) << program.output().substr(0, 2000);
  // The handles of the closed connections come back as the program reads their ends, so a new
  // episode may begin after the recovery; the last one ends in the log only with an accept that
  // goes through, and may still be open.
  out = program.output();
  const auto failed = count_lines_with(out, kFailed);
  const auto again = count_lines_with(out, kAgain);
  EXPECT_TRUE(failed == again || failed == again + 1) << out.substr(0, 2000);
}

TEST_F(ChannelHardeningTest, AFloodOfRefusedRequestsLeavesTheLogReadable) {
  start();
  const std::string log_file = program.call_ok("get_log_file_info").at("log_file_path");
  const auto begun = Clock::now();
  constexpr int kRequests = 400;
  // What a foreign page's blind posts send: no token, long paths. (Page loads need no token, so
  // image loads are answered and not logged at all.)
  const std::string path = "/ipc/" + std::string(30'000, 'x');
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(testing::http_call(port(), testing::post_call(path + std::to_string(i), {}, "{}")).status, 403);
  }
  // One more after a pause says how many were left out.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(testing::http_call(port(), testing::post_call("/ipc/after", {}, "{}")).status, 403);
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  EXPECT_TRUE(program.wait_for_text("more refusals were not logged")) << program.output().substr(0, 2000);
  const std::string out = program.output();
  const std::size_t lines = count_lines_with(out, "Refused a request for");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5 + static_cast<std::size_t>(seconds) + 2) << "in " << seconds << " s";
  EXPECT_NE(out.find("more refusals were not logged"), std::string::npos);
  EXPECT_EQ(out.find(std::string(100, 'x')), std::string::npos) << "the path is logged whole";
  // The lines before the flood are still in the log file.
  EXPECT_NE(testing::read_text(log_file).find("Quelt Secure Data starting up"), std::string::npos);
}

TEST_F(ChannelHardeningTest, DisconnectsAPageThatStopsReadingItsEvents) {
  start();
  testing::EventClient sender(port(), auth());
  testing::EventClient reader(port(), auth());
  testing::EventClient idle(port(), auth());
  const long baseline = resident_kib(program.pid());
  // 80 MiB in all: five times the queue's bound, with room for what the sockets buffer.
  constexpr std::size_t kMessages = 20;
  const std::string message = R"({"event":"big","payload":")" + std::string(4 * 1024 * 1024 - 64, 'e') + "\"}";
  long peak = baseline;
  for (std::size_t i = 0; i < kMessages; ++i) {
    sender.send(message);
    const auto got = reader.receive(30s);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->size(), message.size());
    peak = std::max(peak, resident_kib(program.pid()));
  }
  // Queued by count alone, the idle page's messages took the program 80 MiB above its
  // measured growth of about 50 MB with the byte bound.
  EXPECT_LT(peak - baseline, 100 * 1024) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
  std::size_t taken = 0;
  while (idle.receive(10s)) ++taken;
  EXPECT_TRUE(idle.closed());
  EXPECT_LT(taken, kMessages);
  EXPECT_TRUE(answers());
  EXPECT_TRUE(program.wait_for_text("A page does not read its events")) << program.output();
  EXPECT_EQ(count_lines_with(program.output(), "A page does not read its events"), 1u) << program.output();
}

TEST_F(ChannelHardeningTest, RefusesDuplicateHostsAndOriginsAndOddTransferCodings) {
  start();
  const std::string own = "127.0.0.1:" + std::to_string(port());
  const std::string bearer = "Authorization: Bearer " + program.token() + "\r\n";
  const std::string profile =
      json{{"profile",
            {{"name", "Probe"},
             {"credential_type",
              {{"type", "CustomEndpoint"},
               {"endpoint_url", "https://s3.example.com"},
               {"access_key_id", "AKIDPROBE"},
               {"secret_access_key", "probe-secret"}}},
             {"region", "us-east-1"},
             {"path_style", true},
             {"is_default", false}}}}
          .dump();
  const std::string length = "Content-Length: " + std::to_string(profile.size()) + "\r\n";
  const std::string add = "POST /ipc/add_profile HTTP/1.1\r\n";
  // The same command, sized to be read as a second request by a lenient reading of the first.
  const std::string hidden = add + "Host: " + own + "\r\n" + bearer + length + "\r\n" + profile;
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"ours, then another host", add + "Host: " + own + "\r\nHost: evil.example\r\n" + bearer + length + "\r\n" + profile,
       400},
      {"two origins", add + "Host: " + own + "\r\nOrigin: http://" + own + "\r\nOrigin: http://evil.example\r\n" + bearer +
                          length + "\r\n" + profile,
       400},
      {"chunked, identity", add + "Host: " + own + "\r\n" + bearer + "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden,
       501},
      {"xchunked", add + "Host: " + own + "\r\n" + bearer + "Transfer-Encoding: xchunked\r\n\r\n" + hidden, 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::raw_http_call(port(), c.request).status, c.status);
  }
  EXPECT_EQ(program.call_ok("list_profiles"), json::array());
  // The same command in a plain head is taken.
  EXPECT_EQ(testing::raw_http_call(port(), hidden).status, 200);
  EXPECT_EQ(program.call_ok("list_profiles").size(), 1u);
}

}  // namespace
}  // namespace quelt::shell
