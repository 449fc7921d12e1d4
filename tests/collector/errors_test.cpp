// The collector's failure texts.
#include "collector/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quelt::collector {
namespace {

// Checks how a failed call or connection is turned into the words a user reads. Status codes, host
// and port pairs and nested exceptions go in as literal values, and the resulting text is compared
// character for character. Where the result is an AppError, its kind must be Sync as well. The
// tests share no state, so they can run in any order.
TEST(CollectorStatusError, EachCodeHasItsWording) {
  struct Case {
    StatusCode code;
    std::string message;
    std::string what;
    std::string text;
  };
  // The rows fall into four groups. From NotFound to Unauthenticated the trimmed message stands
  // alone, and a blank one such as " \t" gives way to the action with "was refused." after it.
  // Cancelled drops both action and message. Unavailable puts the trimmed message in parentheses,
  // which stay even when it is empty. The remaining codes, Ok among them, give the action,
  // "failed:" and the message.
  const std::vector<Case> cases = {
      {StatusCode::NotFound, "  no such job \n", "Reading the server", "no such job"},
      {StatusCode::NotFound, " \t", "Checking the server", "Checking the server was refused."},
      {StatusCode::InvalidArgument, "bad size", "Starting on the server", "bad size"},
      {StatusCode::InvalidArgument, "", "Starting on the server", "Starting on the server was refused."},
      {StatusCode::PermissionDenied, "not paired", "Reading the server", "not paired"},
      {StatusCode::PermissionDenied, "", "Reading the server", "Reading the server was refused."},
      {StatusCode::ResourceExhausted, "disk full", "Starting on the server", "disk full"},
      {StatusCode::ResourceExhausted, "", "Starting on the server", "Starting on the server was refused."},
      {StatusCode::FailedPrecondition, "busy", "Changing the settings", "busy"},
      {StatusCode::FailedPrecondition, "", "Changing the settings", "Changing the settings was refused."},
      {StatusCode::Unauthenticated, "who?", "Reading the server", "who?"},
      {StatusCode::Unauthenticated, "", "Reading the server", "Reading the server was refused."},
      {StatusCode::Cancelled, "by peer", "Reading sda", "Cancelled."},
      {StatusCode::Unavailable, " broken pipe ", "Reading the server",
       "Reading the server: the collector stopped answering (broken pipe)."},
      {StatusCode::Unavailable, "", "Reading the server", "Reading the server: the collector stopped answering ()."},
      {StatusCode::Ok, "odd", "Finishing on the server", "Finishing on the server failed: odd"},
      {StatusCode::Unknown, "Service was not ready: refused", "Reading the server",
       "Reading the server failed: Service was not ready: refused"},
      {StatusCode::DeadlineExceeded, "late", "Reading sda", "Reading sda failed: late"},
      {StatusCode::AlreadyExists, "x", "Starting on the server", "Starting on the server failed: x"},
      {StatusCode::Aborted, "x", "Reading sda", "Reading sda failed: x"},
      {StatusCode::OutOfRange, "too big", "Reading sda", "Reading sda failed: too big"},
      {StatusCode::Unimplemented, "", "Checking the server", "Checking the server failed: "},
      {StatusCode::Internal, "failed to decode Protobuf message: buffer underflow", "Reading the server",
       "Reading the server failed: failed to decode Protobuf message: buffer underflow"},
      {StatusCode::DataLoss, "x", "Reading sda", "Reading sda failed: x"},
  };
  for (const auto& [code, message, what, text] : cases) {
    const AppError error = collector_status_error(what, Status{code, message});
    EXPECT_EQ(error.kind(), AppError::Kind::Sync);
    EXPECT_EQ(error.display(), text) << static_cast<int>(code);
  }
}

TEST(CollectorAddress, BracketsAnIpv6HostOnly) {
  // White space and brackets around the host are stripped first, and one pair is put back only for
  // an IPv6 host: " [[fe80::1]] " ends as "[fe80::1]:19644", while "[server.example]" loses its
  // brackets for good. An empty host and the ports 0 and 65535 pass through without an error.
  const std::vector<std::tuple<std::string, std::uint16_t, std::string>> cases = {
      {"fe80::1", 19644, "[fe80::1]:19644"},
      {"[fe80::1]", 19644, "[fe80::1]:19644"},
      {" [[fe80::1]] ", 19644, "[fe80::1]:19644"},
      {"10.0.0.5", 19644, "10.0.0.5:19644"},
      {" server.example\t", 1, "server.example:1"},
      {"[server.example]", 0, "server.example:0"},
      {"", 65535, ":65535"},
  };
  for (const auto& [host, port, address] : cases) EXPECT_EQ(collector_address(host, port), address) << host;
}

TEST(CollectorUnreachable, NamesTheAddressTheReasonAndThePort) {
  // The host goes in bare and comes out bracketed, whereas the reason is quoted unchanged inside
  // the parentheses. That is why the address appears twice in the expected text.
  const AppError error = collector_unreachable_error("fe80::1", 19644, "[fe80::1]:19644 did not answer");
  EXPECT_EQ(error.kind(), AppError::Kind::Sync);
  EXPECT_EQ(error.display(),
            "Quelt Secure Data cannot reach the collector at [fe80::1]:19644 ([fe80::1]:19644 did not answer). Check "
            "that it runs on the server (quelt-data-collector status) and that TCP port 19644 is open to this computer "
            "in the server's firewall or the cloud security group.");
}

TEST(InnermostErrorText, TakesTheDeepestSourceAlone) {
  // Runs a function that throws and reads the text inside the handler, while the caught exception
  // is still alive.
  auto chain = [](auto&& make) {
    try {
      make();
    } catch (const std::exception& e) {
      return innermost_error_text(e);
    }
    // Matches none of the expected texts, so a function that fails to throw fails its comparison.
    return std::string("nothing thrown");
  };
  EXPECT_EQ(chain([] { throw std::runtime_error("alone"); }), "alone");
  // Three levels, connection refused inside "tls" inside "channel". std::throw_with_nested
  // captures the exception being handled, so each outer layer has to be thrown from within a catch
  // block.
  EXPECT_EQ(chain([] {
              try {
                try {
                  throw std::system_error(std::make_error_code(std::errc::connection_refused));
                } catch (...) {
                  std::throw_with_nested(std::runtime_error("tls"));
                }
              } catch (...) {
                std::throw_with_nested(std::runtime_error("channel"));
              }
            }),
            std::system_error(std::make_error_code(std::errc::connection_refused)).what());
  // The deepest value is an int, which carries no text to read, so the search stops at the last
  // std::exception above it.
  EXPECT_EQ(chain([] {
              try {
                throw 42;
              } catch (...) {
                std::throw_with_nested(std::runtime_error("outer"));
              }
            }),
            "outer");
  // An error made by make_sync_error must be found under the wrapper just like a standard
  // exception.
  EXPECT_EQ(chain([] {
              try {
                throw make_sync_error("10.0.0.5:19644 did not answer");
              } catch (...) {
                std::throw_with_nested(std::runtime_error("connect"));
              }
            }),
            "10.0.0.5:19644 did not answer");
}

}  // namespace
}  // namespace quelt::collector
