// Requests to servers that accept and then stay silent, through the real program: they end with the
// time-out texts, they never hold back the commands that need no network, and SIGTERM ends the
// program at once however many of them are in flight. The test build of the program with shorter
// default request limits runs them, except where the stop is timed against the program itself.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_server.hpp"
#include "support/program.hpp"
#include "wait_program/wait_hooks.hpp"

namespace quelt::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "S3 error: request has timed out";

Json profile_for(const FaultServer& server, const std::string& name) {
  return {{"name", name},
          {"credential_type",
           {{"type", "CustomEndpoint"},
            {"endpoint_url", server.endpoint()},
            {"access_key_id", "AKSILENT"},
            {"secret_access_key", "silent-secret"}}},
          {"region", "us-east-1"},
          {"path_style", true},
          {"is_default", false}};
}

void never_answer(FaultServer::Connection& c) {
  if (c.read_request()) c.stall(60s);
}

void stall_the_body(FaultServer::Connection& c) {
  if (!c.read_request()) return;
  c.write(
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: "
      "4096\r\n\r\n<?xml version=\"1.0\"?>");
  c.stall(60s);
}

std::map<std::string, std::string> hooked_limits(std::chrono::milliseconds limit) {
  return {{kRequestLimitVariable, std::to_string(limit.count())}};
}

/// The program with one active profile on `server`; its id.
std::string activate(const TestProgram& program, const FaultServer& server, const std::string& name) {
  const std::string id = program.call_ok("add_profile", {{"profile", profile_for(server, name)}}).at("id");
  program.call_ok("set_active_profile", {{"id", id}});
  return id;
}

/// Posts `count` calls of `command` from threads of their own, counting those that answered.
class StuckCalls {
 public:
  StuckCalls(const TestProgram& program, int count, const std::string& command, Json args) {
    for (int i = 0; i < count; ++i) {
      calls_.push_back(std::async(std::launch::async, [this, &program, command, args] {
        CommandReply reply;
        try {
          reply = program.call(command, args);
        } catch (const std::exception&) {
          // No answer: the program ended, or the client's own limit passed.
          reply.status = -1;
        }
        ++answered_;
        return reply;
      }));
    }
  }
  ~StuckCalls() {
    for (auto& c : calls_) {
      if (c.valid()) c.wait();
    }
  }
  [[nodiscard]] int answered() const { return answered_.load(); }
  std::vector<CommandReply> replies() {
    std::vector<CommandReply> out;
    for (auto& c : calls_) out.push_back(c.get());
    return out;
  }

 private:
  std::atomic<int> answered_{0};
  std::vector<std::future<CommandReply>> calls_;
};

bool await_connections(const FaultServer& server, int count) {
  const auto deadline = Clock::now() + 30s;
  while (server.connections() < count && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return server.connections() >= count;
}

/// More than the task runtime's core threads (twice the cores).
int more_than_the_core() { return 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 4; }

TEST(StuckRequests, SilentServersGetTheTimeOutTexts) {
  FaultServer silent(never_answer);
  FaultServer stalled(stall_the_body);
  TestProgram program(kWaitTestExecutable, hooked_limits(1500ms));
  program.start();
  for (const FaultServer* server : {&silent, &stalled}) {
    SCOPED_TRACE(server == &silent ? "no answer at all" : "a head, then a stalled body");
    const std::string id = activate(program, *server, server == &silent ? "Silent" : "Stalled");

    const Json tested = program.call_ok("test_connection", {{"profile", profile_for(*server, "Form")}});
    EXPECT_EQ(tested, Json::parse(
                          R"({"success": false, "message": "Connection failed: Unknown: No message",
                                       "region": null, "bucket_count": null})"));
    EXPECT_EQ(program.call("list_buckets").error(), kTimedOut);
    EXPECT_EQ(program.call("list_buckets_with_regions").error(), kTimedOut);
    // The first page times out, then so does the region question; the first failure is shown.
    EXPECT_EQ(program.call("list_objects", {{"bucketName", "bucket"}, {"expectedProfileId", id}}).error(), kTimedOut);
  }
}

TEST(StuckRequests, TheyLeaveTheCommandsWithoutNetworkFree) {
  FaultServer silent(never_answer);
  TestProgram program(kWaitTestExecutable, hooked_limits(5000ms));
  program.start();
  activate(program, silent, "Silent");
  const int stuck = more_than_the_core();

  StuckCalls calls(program, stuck, "list_buckets", Json::object());
  ASSERT_TRUE(await_connections(silent, stuck)) << silent.connections() << " of " << stuck << " requests were sent";
  // Each stuck call holds its task for 5 s; these must not wait for them.
  const Json profiles = program.call_ok("list_profiles");
  const Json active = program.call_ok("get_active_profile");
  const Json log_info = program.call_ok("get_log_file_info");
  EXPECT_EQ(calls.answered(), 0) << "the commands without network waited for the stuck ones";
  EXPECT_EQ(profiles.size(), 1u);
  EXPECT_EQ(active.at("name"), "Silent");
  EXPECT_TRUE(log_info.is_object());

  for (const auto& reply : calls.replies()) EXPECT_EQ(reply.error(), kTimedOut) << reply.body;
}

TEST(StuckRequests, SigtermEndsTheProgramAtOnce) {
  FaultServer silent(never_answer);
  // The program's own limits (minutes): only the stop can end these requests in time.
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string id = activate(program, silent, "Silent");
  const int each = more_than_the_core() / 2 + 1;

  StuckCalls buckets(program, each, "list_buckets", Json::object());
  StuckCalls objects(program, each, "list_objects", {{"bucketName", "bucket"}, {"expectedProfileId", id}});
  StuckCalls tests(program, 2, "test_connection", {{"profile", profile_for(silent, "Form")}});
  ASSERT_TRUE(await_connections(silent, 2 * each + 2));

  const auto signalled = Clock::now();
  const auto code = program.terminate(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  ASSERT_TRUE(code.has_value()) << "the program still ran 20 s after SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(took, 10s);
  std::printf("SIGTERM with %d stuck requests: the program ended after %lld ms\n", 2 * each + 2,
              static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace quelt::testing
