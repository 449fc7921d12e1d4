// The collector channel against the stand-in collector on loopback: real TCP, mutual TLS 1.3,
// HTTP/2 and gRPC framing, zstd both ways, every RPC shape, the message limit, deadlines, cancel,
// the keep-alive and the failures of the connection set-up.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stop_token>
#include <thread>

#include "collector/channel.hpp"
#include "collector/identity.hpp"
#include "collector/pairing.hpp"
#include "standin.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

using namespace std::chrono_literals;
using testing::StandinCollector;

// Made on the first call and kept to the end of the process, so the tests of one run present the
// same certificate and the reference stays valid.
const ClientIdentity& identity() {
  static const ClientIdentity made = *generate_identity("Quelt Secure Data");
  return made;
}
std::string our_fingerprint() { return cert_fingerprint(identity().certificate); }

CollectorClient connect(const StandinCollector& standin, const ChannelTimings& timings = {}) {
  auto opened = open_collector_channel("127.0.0.1", standin.port(), identity(), Fingerprint{standin.fingerprint()},
                                       timings);
  if (!opened) throw std::runtime_error("the channel did not open: " + opened.error().text);
  return opened->client;
}

// The trust switch and its value go in front, so a caller's own switches start at index 2. The
// message limit test counts on this when it changes a switch in place.
std::vector<std::string> trusted(std::vector<std::string> more = {}) {
  more.insert(more.begin(), {"--trust", our_fingerprint()});
  return more;
}

class CollectorChannel : public ::testing::Test {
 protected:
  void SetUp() override { QUELT_REQUIRE_STANDIN(); }
};

TEST_F(CollectorChannel, PinnedConnectionCarriesZstdRequestsWithTheGrpcHeaders) {
  StandinCollector standin(trusted({"--hostname", "web01"}));
  // The recorded fingerprint matches whatever its letter case.
  std::string upper = standin.fingerprint();
  // The cast to unsigned char is needed because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto opened = open_collector_channel("127.0.0.1", standin.port(), identity(), Fingerprint{upper});
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->fingerprint, standin.fingerprint());

  auto info = opened->client.info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->hostname, "web01");
  ASSERT_TRUE(info->config);
  EXPECT_EQ(info->config->port, standin.port());

  auto call = standin.wait_for("call", "Info");
  ASSERT_TRUE(call);
  const auto& headers = (*call)["headers"];
  EXPECT_EQ(headers[":method"], "POST");
  // The scheme reads http although the connection runs over TLS, and the authority is a fixed name
  // instead of the address that was dialled.
  EXPECT_EQ(headers[":scheme"], "http");
  EXPECT_EQ(headers[":authority"], "quelt-data-collector");
  EXPECT_EQ(headers[":path"], "/zivadozid.collector.v1.Collector/Info");
  EXPECT_EQ(headers["content-type"], "application/grpc");
  EXPECT_EQ(headers["te"], "trailers");
  EXPECT_EQ(headers["grpc-encoding"], "zstd");
  EXPECT_EQ(headers["grpc-accept-encoding"], "zstd");
  EXPECT_EQ((*call)["compressed"], 1);
  EXPECT_EQ((*call)["client"], our_fingerprint());
}

TEST_F(CollectorChannel, AnotherCertificateIsRefusedAndRecorded) {
  StandinCollector standin(trusted());
  auto opened = open_collector_channel("127.0.0.1", standin.port(), identity(), Fingerprint{std::string(64, 'a')});
  ASSERT_FALSE(opened);
  // The error carries the fingerprint the server really showed, which lets a caller tell a
  // different certificate from a server that gave none.
  EXPECT_EQ(opened.error().fingerprint, standin.fingerprint());
  EXPECT_NE(opened.error().text.find("certificate verify failed"), std::string::npos) << opened.error().text;
}

TEST_F(CollectorChannel, PairsByCodeAndIsThenTrusted) {
  StandinCollector standin({});
  auto code = parse_pairing_code(standin.code());
  ASSERT_TRUE(code);
  // The parsed code serves twice: here it takes the place of the recorded fingerprint as the pin,
  // and further down its secret goes into the pairing call.
  auto opened = open_collector_channel("127.0.0.1", standin.port(), identity(), *code);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->fingerprint, standin.fingerprint());
  const auto& client = opened->client;

  // Not yet paired: the collector refuses the call.
  auto refused = client.info();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::Unauthenticated);

  // A wrong secret must not spoil the code or the connection: the next call, over the same client,
  // has to succeed with the right one.
  auto wrong = client.pair(PairRequest{"00000000", "Quelt Secure Data on test"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, StatusCode::PermissionDenied);

  auto paired = client.pair(PairRequest{code->secret, "Quelt Secure Data on test"});
  ASSERT_TRUE(paired) << paired.error().message;
  ASSERT_TRUE(paired->info);
  EXPECT_EQ(paired->info->hostname, "standin-host");
  // The client that was refused above is now answered without opening a new channel.
  EXPECT_TRUE(client.info());

  // Removing this client answers the clients left, and the collector refuses it again.
  auto left = client.remove_client(ClientRef{our_fingerprint()});
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_TRUE(left->clients.empty());
  EXPECT_EQ(client.info().error().code, StatusCode::Unauthenticated);
}

// A disk of mixed content: random runs, zero runs longer than the stand-in's blocks, and a tail
// that ends inside a block.
std::string mixed_disk(std::size_t blocks, std::size_t block) {
  // The fixed seed gives the same disk on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::string disk;
  for (std::size_t i = 0; i < blocks; ++i) {
    // Blocks 1, 4, 7 and so on are zeros. Of 24 blocks that makes 8 of zeros and 16 of random
    // bytes.
    if (i % 3 == 1) {
      disk.append(block, '\0');
    } else {
      std::string part(block, '\0');
      for (auto& c : part) c = static_cast<char>(random());
      disk += part;
    }
  }
  disk.append(1234, 'x');
  return disk;
}

class EveryRpc : public CollectorChannel, public ::testing::WithParamInterface<bool> {};

TEST_P(EveryRpc, AnswersEachShapeOverCopiesOfOneClient) {
  quelt::testing::TempDir folder;
  const std::string disk = mixed_disk(24, 256 * 1024);
  quelt::testing::write_text(folder / "sda.img", disk);
  std::vector<std::string> switches =
      trusted({"--disk", "sda=" + (folder / "sda.img").string(), "--chunk-bytes", std::to_string(256 * 1024)});
  if (GetParam()) switches.push_back("--compress-replies");
  // The settings below name a fixed port; the two variants run side by side, so neither moves
  // there (the move itself is the collector commands' test).
  switches.push_back("--ignore-port-move");
  StandinCollector standin(switches);
  const CollectorClient client = connect(standin);

  Config config;
  config.port = 19644;
  config.listen = "10.0.0.5";
  config.limits = Limits{25, 1 << 30, 5};
  auto answered = client.set_config(config);
  ASSERT_TRUE(answered) << answered.error().message;
  // Comparing the whole reply with what was sent shows that the settings survive the way out and
  // back.
  EXPECT_EQ(*answered, config);

  const ImageRequest request{{"sda"}, "10G", {"/tmp", ""}};
  auto checked = client.check(request);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->ok);
  auto seen_check = standin.wait_for("call", "Check");
  ASSERT_TRUE(seen_check);
  EXPECT_EQ((*seen_check)["request"]["snapshot_size"], "10G");

  auto job = client.start_image(request);
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_EQ(job->disks.size(), 1u);
  EXPECT_EQ(job->disks[0].size, disk.size());

  // A copy of the client watches the job while this one reads the disk: two streams at once.
  std::vector<Job> watched;
  Status watch_end;
  // The thread owns its copies of the client and the job id but writes to the two locals by
  // reference, so this thread may read those only after the join.
  std::thread watcher([copy = client, id = job->id, &watched, &watch_end] {
    auto stream = copy.watch(JobRef{id});
    for (;;) {
      auto next = stream.next();
      // A stream's next() has three outcomes: an error when the stream failed, an empty value when
      // it ended, and otherwise a message. Only a failure writes watch_end, so a clean end leaves
      // the default status, which is expected to be Ok.
      if (!next) {
        watch_end = next.error();
        return;
      }
      if (!*next) return;
      watched.push_back(**next);
    }
  });

  auto reading = client.read_disk(DiskRef{job->id, "sda"});
  std::string rebuilt;
  std::size_t messages = 0;
  for (;;) {
    auto chunk = reading.next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    // Each message must start exactly where the last one stopped, which rules out gaps, overlaps
    // and a changed order.
    ASSERT_EQ((*chunk)->offset, rebuilt.size());
    rebuilt += (*chunk)->data;
    // A message stands for its data followed by a count of zero bytes; both move the offset the
    // next message has to carry.
    rebuilt.append((*chunk)->zeros, '\0');
    ++messages;
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over six megabytes
  // each, on a mismatch.
  EXPECT_TRUE(rebuilt == disk) << "the disk came back different";
  // One message for each block would make 25 with the tail, so a count below 24 shows that zero
  // blocks did not take a message each.
  EXPECT_LT(messages, 24u) << "zero runs should travel as counts";
  // The end of a stream stays its end.
  auto again = reading.next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  auto finished = client.finish(JobRef{job->id});
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(finished->state, "done");
  EXPECT_EQ(finished->notes, std::vector<std::string>{"stand-in: snapshots removed"});
  // The join has to come after the finish call: the watcher returns only once its stream ends, and
  // the last state it is to see is the finished job's.
  watcher.join();
  EXPECT_EQ(watch_end.code, StatusCode::Ok) << watch_end.message;
  ASSERT_FALSE(watched.empty());
  EXPECT_EQ(watched.back().state, "done");

  // The job is already done at this point; what counts here is that the Cancel call and its reply
  // get through.
  auto cancelled = client.cancel(JobRef{job->id});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "cancelled");
  auto unknown = client.cancel(JobRef{"no-such-job"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, StatusCode::NotFound);
}

// The generated names end in Plain or Zstd, so a failure tells which variant broke.
INSTANTIATE_TEST_SUITE_P(Replies, EveryRpc, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Zstd" : "Plain"; });

TEST_F(CollectorChannel, ReplyOfExactlyTheLimitIsReadAndOneByteMoreRefused) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zstd" : "plain");
    // The switch sets the size of the whole Info reply. The hostname is the filler, and the check
    // below leaves less than 300 bytes for everything else.
    std::vector<std::string> switches = trusted({"--info-size", std::to_string(kMaxMessageBytes)});
    if (compressed) switches.push_back("--compress-replies");
    StandinCollector at_limit(switches);
    auto read = connect(at_limit).info();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_GT(read->hostname.size(), kMaxMessageBytes - 300);

    // Index 3 is the size: 0 and 1 hold the trust switch and its fingerprint, 2 holds the size
    // switch.
    switches[3] = std::to_string(kMaxMessageBytes + 1);
    StandinCollector over(switches);
    const auto client = connect(over);
    auto refused = client.info();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, StatusCode::OutOfRange);
    // The message names the size that was refused, one more than the limit of 8388608 bytes (8
    // MiB). The same number is expected with zstd, so it is the unpacked size that counts.
    EXPECT_NE(refused.error().message.find("8388609"), std::string::npos) << refused.error().message;
    // The connection stays good for the next call.
    auto next = client.check(ImageRequest{});
    EXPECT_TRUE(next) << next.error().message;
  }
}

TEST_F(CollectorChannel, RequestOverTheLimitIsRefusedBeforeSending) {
  StandinCollector standin(trusted());
  Config huge;
  // The path alone fills the limit; the field's tag and length in front of it take the encoded
  // message over.
  huge.work_dir.assign(kMaxMessageBytes, 'w');
  auto refused = connect(standin).set_config(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::OutOfRange);
}

struct StatusCase {
  const char* name;
  std::vector<std::string> switches;
  StatusCode code;
  std::string message;
};

class ReplyStatus : public CollectorChannel, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReplyStatus, BecomesTheCallsStatus) {
  StandinCollector standin(trusted(GetParam().switches));
  auto answer = connect(standin).check(ImageRequest{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, GetParam().code);
  // Only the start is compared, so a case can leave out a tail that varies, such as the details
  // after "failed to decode Protobuf message: ". A message shorter than expected fails the
  // comparison, since substr then returns all of it.
  EXPECT_EQ(answer.error().message.substr(0, GetParam().message.size()), GetParam().message);
}

// A failure switch reads method=code:message, with ":after" to send a message first. The numbers
// are gRPC's: 9, 14 and 13 come back as the codes beside them, while 99 is not defined and becomes
// Unknown. gRPC percent-encodes status messages, so "50%25 done" must arrive as "50% done".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyStatus,
    ::testing::Values(
        StatusCase{"HeadersOnly", {"--fail", "Check=9:the disk is busy"}, StatusCode::FailedPrecondition, "the disk is busy"},
        StatusCase{"TrailersAfterAMessage", {"--fail", "Check=14:went away:after"}, StatusCode::Unavailable, "went away"},
        StatusCase{"EncodedMessage", {"--fail", "Check=13:50%25 done"}, StatusCode::Internal, "50% done"},
        StatusCase{"OkWithoutMessage", {"--empty", "Check"}, StatusCode::Internal, "Missing response message."},
        StatusCase{"Undecodable", {"--garbage", "Check"}, StatusCode::Internal, "failed to decode Protobuf message: "},
        StatusCase{"UnknownCode", {"--fail", "Check=99:odd"}, StatusCode::Unknown, "odd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectorChannel, UnaryDeadlineEndsACallTheCollectorNeverAnswers) {
  StandinCollector standin(trusted({"--hang", "Finish"}));
  const auto client = connect(standin);
  const auto started = std::chrono::steady_clock::now();
  auto answer = client.finish(JobRef{"job"}, CallOptions{{}, 1500ms});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, StatusCode::DeadlineExceeded);
  // The limit of 1500 ms is worded in whole seconds and comes out as 2, so the text never names
  // less time than was allowed.
  EXPECT_EQ(answer.error().message, "the collector did not answer within 2 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  // Ending the call resets only its own HTTP/2 stream, which is what leaves the connection usable
  // for the call after it.
  EXPECT_TRUE(standin.wait_for("reset", "Finish")) << "the stream was not reset";
  // The connection itself is fine: the next call is answered.
  EXPECT_TRUE(client.info());
}

TEST_F(CollectorChannel, CancelEndsAWaitingCallAndAStreamMidWay) {
  quelt::testing::TempDir folder;
  // 192 blocks make a disk of about 48 MiB, so the read is still far from its end when it is
  // cancelled after three messages.
  quelt::testing::write_text(folder / "sda.img", mixed_disk(192, 256 * 1024));
  StandinCollector standin(trusted(
      {"--hang", "Finish", "--disk", "sda=" + (folder / "sda.img").string(), "--chunk-bytes", "262144"}));
  const auto client = connect(standin);

  std::stop_source stop;
  std::thread canceller([&] {
    standin.wait_for("call", "Finish");
    stop.request_stop();
  });
  // No time limit is given, so the stop request has to end this call.
  auto answer = client.finish(JobRef{"job"}, CallOptions{stop.get_token(), {}});
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, StatusCode::Cancelled);

  auto job = client.start_image(ImageRequest{{"sda"}, "", {}});
  ASSERT_TRUE(job);
  // A stop source cannot be reset: a token from the first one would cancel the read before it
  // began.
  std::stop_source stop_reading;
  auto reading = client.read_disk(DiskRef{job->id, "sda"}, CallOptions{stop_reading.get_token(), {}});
  for (int i = 0; i < 3; ++i) {
    auto chunk = reading.next();
    ASSERT_TRUE(chunk && *chunk);
  }
  stop_reading.request_stop();
  auto after = reading.next();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, StatusCode::Cancelled);
  EXPECT_TRUE(standin.wait_for("reset", "ReadDisk"));
  // The window the unread messages held is given back: the disk reads whole again.
  auto again = client.read_disk(DiskRef{job->id, "sda"});
  std::size_t bytes = 0;
  for (;;) {
    auto chunk = again.next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    bytes += (*chunk)->data.size() + (*chunk)->zeros;
  }
  // 192 blocks of 262,144 bytes and the tail of 1234 make 50,332,882 bytes.
  EXPECT_EQ(bytes, 192u * 256 * 1024 + 1234);
}

TEST_F(CollectorChannel, KeepAliveClosesAConnectionToASilentCollectorAndACallReconnects) {
  StandinCollector standin(trusted({"--hang", "Watch"}));
  ChannelTimings timings;
  // Short timings keep the test quick: a ping after half a second of quiet and one second for its
  // answer.
  timings.keepalive_interval = 500ms;
  timings.keepalive_timeout = 1s;
  const auto client = connect(standin, timings);
  // A stream without a deadline: only the keep-alive can end it.
  auto watching = client.watch(JobRef{"job"});
  ASSERT_TRUE(standin.wait_for("call", "Watch"));
  standin.pause();
  auto ended = watching.next();
  // Resumed before the checks, because a failing ASSERT leaves the test at once and would skip it.
  standin.resume();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, StatusCode::Unavailable);
  EXPECT_EQ(ended.error().message, "the collector did not answer a keep-alive ping within 1 second");
  // The next call connects again through the same address and pin.
  auto info = client.info();
  EXPECT_TRUE(info) << info.error().message;
}

TEST_F(CollectorChannel, CollectorRefusingTheClientCertificateFailsTheOpening) {
  // Without this switch an unknown client gets its channel and is refused call by call, as in the
  // pairing test; with it the refusal already falls in the TLS handshake.
  StandinCollector standin({"--reject-unknown-clients"});
  auto opened = open_collector_channel("127.0.0.1", standin.port(), identity(), Fingerprint{standin.fingerprint()});
  ASSERT_FALSE(opened);
  // The certificate seen is the paired one, so the caller words it as an unreachable collector.
  EXPECT_EQ(opened.error().fingerprint, standin.fingerprint());
  // TLS 1.3 ends the client's handshake before the server judges the certificate: the refusal
  // shows as the server's alert or, when the reset overtakes it, as the reset connection.
  EXPECT_FALSE(opened.error().text.empty());
}

TEST_F(CollectorChannel, IPv6HostConnects) {
  StandinCollector standin(trusted({"--host", "::1"}));
  auto opened = open_collector_channel("[::1]", standin.port(), identity(), Fingerprint{standin.fingerprint()});
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_TRUE(opened->client.info());
}

TEST_F(CollectorChannel, PairedLinkConnectsAndTellsAReinstalledCollectorFromAnUnreachableOne) {
  StandinCollector standin(trusted());
  records::backup::CollectorLink link;
  link.host = "127.0.0.1";
  link.port = standin.port();
  link.fingerprint = standin.fingerprint();
  // A link may hold its fingerprint in upper case; connecting must not depend on the letter case.
  for (auto& c : link.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto client = connect_to_link(link, identity());
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_TRUE(client->info());

  // Reinstalled: the same address shows another certificate.
  link.fingerprint = std::string(64, 'b');
  auto other = connect_to_link(link, identity());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), AppError::Kind::Sync);
  EXPECT_EQ(other.error().text(),
            fmt::format("The server at 127.0.0.1:{} is not the collector paired with Quelt Secure Data (its "
                        "certificate is different). If the collector was reinstalled, pair it again; otherwise do "
                        "not connect.",
                        standin.port()));

  // The paired certificate, but the collector refuses this program: unreachable, with the reason.
  StandinCollector refusing({"--reject-unknown-clients"});
  link.port = refusing.port();
  // The pin has to be set along with the port. With the false one from above still in place, the
  // error would be the one about a different certificate.
  link.fingerprint = refusing.fingerprint();
  auto refused = connect_to_link(link, identity());
  ASSERT_FALSE(refused);
  // Only the text up to the opening bracket is fixed. The reason inside it varies, since the
  // refusal can show as a TLS alert or as a reset connection.
  EXPECT_TRUE(refused.error().text().starts_with(
      fmt::format("Quelt Secure Data cannot reach the collector at 127.0.0.1:{} (", refusing.port())))
      << refused.error().text();
}

// ---- set-up failures without a collector -----------------------------------------------------

// A loopback listener that never accepts; its backlog can be filled so that further connection
// attempts get no answer at all.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // The filling connections stay open until here, because they are what keeps the queue full
  // during a test.
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Connects until the accept queue is full: each connection is waited for until its handshake
  // completes, and the first one that gets no answer shows the queue is full.
  void fill() {
    for (int i = 0; i < 64; ++i) {
      // Non-blocking, so that connect returns at once and the wait for the handshake is bounded by
      // the poll below.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // Stored before the wait, so the destructor also closes the attempt that never gets an
      // answer.
      fillers_.push_back(fd);
      pollfd ready{fd, POLLOUT, 0};
      // A result of 0 means that two seconds passed with no answer, the sign of a full queue.
      // Linux admits one connection even with a backlog of 0, so the first attempt normally
      // succeeds.
      if (::poll(&ready, 1, 2000) == 0) return;
    }
    FAIL() << "the listener's accept queue never filled";
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(CollectorChannelSetUp, ClosedPortGivesTheSystemsText) {
  // A port nothing listens on: bound, learnt and closed again.
  std::uint16_t port = 0;
  { port = SilentListener(1).port(); }
  // The pin can be any text here and in the tests below: they fail before a certificate is there
  // to compare, which is also why the error's fingerprint stays empty.
  auto opened = open_collector_channel("127.0.0.1", port, identity(), Fingerprint{"x"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "Connection refused");
  EXPECT_EQ(opened.error().fingerprint, "");
}

TEST(CollectorChannelSetUp, SilentServerFailsAtTheLimitOfTheStepItHangsIn) {
  // Each case stops the set-up at another step, and the suffix is how the error must name that
  // step.
  struct Case {
    const char* name;
    int backlog;
    bool filled;
    const char* suffix;
  };
  // Accepted by the kernel but never handshaking; never accepted at all (a full backlog).
  for (const auto& [name, backlog, filled, suffix] :
       {Case{"handshake", 16, false, " did not finish the TLS handshake"}, Case{"connect", 0, true, " did not answer"}}) {
    SCOPED_TRACE(name);
    SilentListener listener(backlog);
    if (filled) listener.fill();
    ChannelTimings timings;
    // The only timing the test changes; it has to end the hang in either step.
    timings.connect = 1s;
    auto opened = open_collector_channel("127.0.0.1", listener.port(), identity(), Fingerprint{"x"}, timings);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, fmt::format("127.0.0.1:{}{}", listener.port(), suffix));
  }
}

TEST(CollectorChannelSetUp, UnusableIdentityFailsWithTheTlsText) {
  ClientIdentity broken = identity();
  broken.private_key = "not a key";
  auto opened = open_collector_channel("127.0.0.1", 1, broken, Fingerprint{"x"});
  ASSERT_FALSE(opened);
  // The wording belongs to the TLS library, so the test only asks that there is some.
  EXPECT_FALSE(opened.error().text.empty());
  EXPECT_EQ(opened.error().fingerprint, "");
}

}  // namespace
}  // namespace quelt::collector
