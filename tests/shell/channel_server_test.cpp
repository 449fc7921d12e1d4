#include "shell/channel_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/task_runtime.hpp"
#include "shell/io_thread.hpp"
#include "support/channel_client.hpp"

namespace quelt::shell {
namespace {

using nlohmann::json;
using testing::EventClient;
using testing::HttpCall;
using testing::HttpReply;
using testing::http_call;
using testing::get_call;
using testing::post_call;
using testing::post_command;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers pages with a fixed body and policy, and records what it was asked.
class ProbePages final : public PageHandler {
 public:
  PageResponse serve(std::string_view target, std::string_view /*accept_encoding*/) const override {
    std::scoped_lock lock(mutex);
    requests.emplace_back(target);
    return PageResponse{
        200, {{"Content-Type", "text/html"}, {"Content-Security-Policy", "default-src 'self'"}}, "<p>page</p>"};
  }
  mutable std::mutex mutex;
  mutable std::vector<std::string> requests;
};

class ChannelServerTest : public ::testing::Test {
 protected:
  void start(ChannelOptions options = {}) {
    server = std::make_unique<ChannelServer>(
        io.context(), [this](InvokeRequest&& request) { return probe(std::move(request)); }, pages, std::move(options));
    server->start();
    port = server->port();
    token = server->token();
  }

  // The commands of the probe: "echo" answers its arguments, "fail" a message, "texts" the kept
  // texts of `set_texts` as they stand and "joined" the same array as one text, "later" answers
  // from a task thread after a while; every other name is unknown.
  bool probe(InvokeRequest&& request) {
    ++calls;
    if (request.command == "echo") {
      request.reply(InvokeAnswer::success(request.args.dump()));
    } else if (request.command == "fail") {
      request.reply(InvokeAnswer::failure("It went wrong"));
    } else if (request.command == "texts" || request.command == "joined") {
      JsonTextList answer;
      {
        std::scoped_lock lock(texts_mutex);
        answer = texts;
      }
      request.reply(request.command == "texts" ? InvokeAnswer::success(std::move(answer))
                                               : InvokeAnswer::success(answer.joined()));
    } else if (request.command == "later") {
      const auto io_thread = std::this_thread::get_id();
      runtime.spawn([this, io_thread, reply = std::move(request.reply)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        replied_elsewhere = std::this_thread::get_id() != io_thread;
        reply(InvokeAnswer::success("\"late\""));
      });
    } else {
      return false;
    }
    return true;
  }

  Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

  // Event sockets the server has registered: each page's hello went round through a back-end
  // listener, and every page has taken the hellos of the others.
  std::vector<std::unique_ptr<EventClient>> connect_pages(std::size_t count) {
    std::vector<std::unique_ptr<EventClient>> clients;
    for (std::size_t i = 0; i < count; ++i) clients.push_back(std::make_unique<EventClient>(port, auth()));
    std::mutex m;
    std::condition_variable cv;
    std::size_t seen = 0;
    const auto id = server->listeners().listen("test-hello", [&](const json&) {
      std::scoped_lock lock(m);
      ++seen;
      cv.notify_all();
    });
    for (std::size_t i = 0; i < count; ++i) {
      clients[i]->send(R"({"event":"test-hello","payload":null})");
      std::unique_lock lock(m);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen == i + 1; }));
    }
    server->listeners().unlisten(id);
    for (const auto& client : clients) {
      for (std::size_t i = 1; i < count; ++i) EXPECT_EQ(client->receive(), R"({"event":"test-hello","payload":null})");
    }
    return clients;
  }

  // Declared in this order so that tasks end before the server and the io thread go away.
  IoThread io;
  TaskRuntime runtime{2};
  std::shared_ptr<ProbePages> pages = std::make_shared<ProbePages>();
  std::unique_ptr<ChannelServer> server;
  std::uint16_t port = 0;
  std::string token;
  std::atomic<int> calls{0};
  std::atomic<bool> replied_elsewhere{false};
  void set_texts(JsonTextList list) {
    std::scoped_lock lock(texts_mutex);
    texts = std::move(list);
  }
  // What "texts" answers: an array of element texts kept elsewhere.
  std::mutex texts_mutex;
  JsonTextList texts;
};

TEST_F(ChannelServerTest, RefusesWithoutRunningAnything) {
  start();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name;
    HttpCall call;
  };
  const auto post = [](Headers headers, std::string target = "/ipc/echo") {
    return post_call(std::move(target), std::move(headers), "{}");
  };
  const std::vector<Case> cases = {
      {"no token", post({})},
      {"wrong token", post({{"Authorization", "Bearer " + std::string(64, '0')}})},
      {"token of another scheme", post({{"Authorization", "Basic " + token}})},
      // A browser hands the cookies of 127.0.0.1 to every port, so none may stand for the token.
      {"the token as a cookie", post({{"Cookie", "quelt_token_" + std::to_string(port) + "=" + token}})},
      {"the token as a cookie named token", post({{"Cookie", "token=" + token}})},
      {"query token on a command", post({}, "/ipc/echo?token=" + token)},
      {"foreign host", [&] { auto c = post(auth()); c.host = "evil.example:" + std::to_string(port); return c; }()},
      {"other port in host", [&] { auto c = post(auth()); c.host = "127.0.0.1:1"; return c; }()},
      {"no host", [&] { auto c = post(auth()); c.omit_host = true; return c; }()},
      {"foreign origin", [&] { auto c = post(auth()); c.headers.emplace_back("Origin", "http://evil.example"); return c; }()},
      {"null origin", [&] { auto c = post(auth()); c.headers.emplace_back("Origin", "null"); return c; }()},
      {"page from foreign origin", get_call("/", {{"Origin", "http://evil.example"}})},
      {"page under foreign host", [&] {
         auto c = get_call("/");
         c.host = "evil.example:" + std::to_string(port);
         return c;
       }()},
      {"page posted without token", post_call("/", {}, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = http_call(port, c.call);
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(reply.body.starts_with("Forbidden: ")) << reply.body;
    EXPECT_EQ(reply.header("set-cookie"), "");
  }
  struct Upgrade {
    std::string name;
    Headers headers;
    std::string target;
  };
  const std::vector<Upgrade> upgrades = {
      {"no token", {}, "/ipc/events"},
      {"foreign origin", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, "/ipc/events"},
      {"foreign origin, query token", {{"Origin", "http://evil.example"}}, "/ipc/events?token=" + token},
      {"wrong query token", {}, "/ipc/events?token=" + std::string(64, '0')},
      {"the token as a cookie", {{"Cookie", "quelt_token_" + std::to_string(port) + "=" + token}}, "/ipc/events"},
  };
  for (const auto& u : upgrades) EXPECT_EQ(testing::event_upgrade_status(port, u.headers, u.target), 403) << u.name;
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(pages->requests.empty());
}

TEST_F(ChannelServerTest, AnswersCommandsWithTheirStatusAndBody) {
  start();
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"echo", R"({"bucketName":"b","n":1})", 200, R"({"bucketName":"b","n":1})"},
      {"echo", "", 200, "{}"},
      {"fail", "{}", 400, R"("It went wrong")"},
      {"nope", "{}", 404, R"("Command nope not found")"},
      {"echo ", "{}", 404, R"("Command echo  not found")"},
      {"echo", "[1]", 400, R"("The request body must be a JSON object of arguments")"},
      {"echo", "\"text\"", 400, R"("The request body must be a JSON object of arguments")"},
      {"echo", "{\"a\":", 400, R"("The request body is not valid JSON")"},
      {"echo", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", 400,
       R"("The request body nests deeper than 128 levels")"},
  };
  int expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body.substr(0, 20));
    HttpCall call = post_call("/ipc/" + c.command, auth(), c.body);
    if (c.command.back() == ' ') call.target = "/ipc/echo%20";
    const HttpReply reply = http_call(port, call);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.command.back() == ' ' ? R"("Command echo%20 not found")" : c.answer);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    if (c.status != 400 || c.command == "fail") ++expected_calls;
  }
  // Bodies that are not argument objects never reach the handler.
  EXPECT_EQ(calls.load(), expected_calls);

  const HttpReply get = http_call(port, get_call("/ipc/echo", auth()));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("allow"), "POST");
}

// Everything the channel sends for a request, read until the server closes the connection:
// `requests` are written at once, the last asking for the close.
std::string raw_exchange(std::uint16_t port, const std::string& requests) {
  boost::asio::io_context io_context;
  boost::asio::ip::tcp::socket socket(io_context);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(requests));
  std::string received;
  std::array<char, 65536> chunk{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    received.append(chunk.data(), n);
    if (ec == boost::asio::error::eof) return received;
    if (ec) throw std::runtime_error("reading the answer failed: " + ec.message());
  }
}

// An answer of element texts is sent from its pieces: whatever their number and sizes (none,
// one, many writes of many pieces, one piece far larger than a socket buffer or a write, pieces
// of every length so that writes end inside them), the bytes on the wire (status line, every
// header with Content-Length, body) are those of the same answer made as one text, on a
// kept-alive connection and on the last answer before a close.
TEST_F(ChannelServerTest, AnArrayOfKeptTextsGoesOutAsTheSameBytesAsOneText) {
  start();
  const auto text = [](std::string value) { return std::make_shared<const std::string>(std::move(value)); };
  std::vector<JsonTextList> lists(5);
  lists[1].items = {text("{\"a\":1}")};
  for (int i = 0; i < 5'000; ++i) lists[2].items.push_back(text(fmt::format(R"({{"id":"{}","n":[{}]}})", i, i % 7)));
  lists[3].items = {text("1"), text("\"" + std::string(3'000'000, 'x') + "\""), text("null")};
  for (int i = 0; i < 20'000; ++i) lists[4].items.push_back(text(std::to_string(i) + std::string(i % 97, '0')));
  const auto requests = [this](std::string_view command) {
    const std::string head = fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                         "Content-Length: 2\r\n",
                                         command, port, token);
    return head + "\r\n{}" + head + "Connection: close\r\n\r\n{}";
  };
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(fmt::format("list {}", i));
    set_texts(lists[i]);
    std::string body = "[";
    for (std::size_t j = 0; j < lists[i].items.size(); ++j) body += (j ? "," : "") + *lists[i].items[j];
    body += "]";

    const std::string from_pieces = raw_exchange(port, requests("texts"));
    const std::string from_text = raw_exchange(port, requests("joined"));
    EXPECT_TRUE(from_pieces == from_text) << from_pieces.substr(0, 300) << "\n--\n" << from_text.substr(0, 300);
    // Both answers: 200, the array's exact length and text.
    const std::string length = fmt::format("Content-Length: {}\r\n", body.size());
    std::size_t at = 0;
    for (int answer = 0; answer < 2; ++answer) {
      ASSERT_EQ(from_pieces.compare(at, 15, "HTTP/1.1 200 OK"), 0) << from_pieces.substr(at, 100);
      const std::size_t head_end = from_pieces.find("\r\n\r\n", at);
      ASSERT_NE(head_end, std::string::npos);
      const std::string head = from_pieces.substr(at, head_end + 4 - at);
      EXPECT_NE(head.find(length), std::string::npos) << head;
      EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
      EXPECT_TRUE(from_pieces.compare(head_end + 4, body.size(), body) == 0);
      at = head_end + 4 + body.size();
    }
    EXPECT_EQ(at, from_pieces.size());
  }
}

TEST_F(ChannelServerTest, TaskAnswerFromAnotherThreadReachesItsConnection) {
  start();
  // Two at once: each answer goes back to its own call, and the channel stays free meanwhile.
  std::thread other([&] { EXPECT_EQ(post_command(port, token, "later").body, "\"late\""); });
  const HttpReply reply = post_command(port, token, "later");
  const HttpReply quick = post_command(port, token, "echo", R"({"x":true})");
  other.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"late\"");
  EXPECT_EQ(quick.body, R"({"x":true})");
  EXPECT_TRUE(replied_elsewhere.load());
}

TEST_F(ChannelServerTest, LimitsTheRequestSize) {
  constexpr std::size_t kLimit = 1024;
  ChannelOptions options;
  options.max_body_bytes = kLimit;
  start(options);
  const std::string fits = R"({"s":")" + std::string(kLimit - 8, 'a') + R"("})";
  ASSERT_LE(fits.size(), kLimit);
  EXPECT_EQ(post_command(port, token, "echo", fits).status, 200);

  const std::string too_big = R"({"s":")" + std::string(kLimit, 'a') + R"("})";
  const HttpReply refused = post_command(port, token, "echo", too_big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(calls.load(), 1);

  // Without a token the answer is the refusal, and it reaches the client although the body it
  // still sends is never read.
  const std::string huge(std::size_t{8} * 1024 * 1024, 'a');
  for (const auto& headers : {Headers{}, auth()}) {
    const HttpReply reply = http_call(port, post_call("/ipc/echo", headers, huge));
    EXPECT_EQ(reply.status, headers.empty() ? 403 : 413);
    EXPECT_TRUE(reply.sent_fully) << "the connection was reset under the client";
  }
  EXPECT_EQ(calls.load(), 1);

  // A page load needs no token, so it takes no body either: one is refused unread.
  HttpCall page_with_body = get_call("/");
  page_with_body.body = huge;
  const HttpReply page_reply = http_call(port, page_with_body);
  EXPECT_EQ(page_reply.status, 413);
  EXPECT_TRUE(page_reply.sent_fully) << "the connection was reset under the client";

  HttpCall huge_head = get_call("/", auth());
  huge_head.headers.emplace_back("X-Filler", std::string(kMaxRequestHeaderBytes, 'x'));
  EXPECT_EQ(http_call(port, huge_head).status, 431);
}

TEST_F(ChannelServerTest, PagesNeedNoTokenAndTheLaunchAddressIsServedAsItStands) {
  start();
  // The launch address is not redirected: the page is served, and takes the token itself.
  const HttpReply launch = http_call(port, get_call("/bucket?token=" + token + "&tab=2"));
  EXPECT_EQ(launch.status, 200);
  EXPECT_EQ(launch.body, "<p>page</p>");
  EXPECT_EQ(launch.header("location"), "");
  EXPECT_EQ(launch.header("content-security-policy"), "default-src 'self'");
  EXPECT_EQ(launch.header("content-type"), "text/html");
  EXPECT_EQ(launch.header("referrer-policy"), "no-referrer");
  // The page handler never sees the token.
  ASSERT_EQ(pages->requests.size(), 1u);
  EXPECT_EQ(pages->requests[0], "/bucket?tab=2");

  const std::vector<std::string> pages_without_token = {"/", "/?token=" + std::string(64, '0'), "/__quelt__/shell.js"};
  for (const auto& target : pages_without_token) {
    const HttpReply page = http_call(port, get_call(target));
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer") << target;
  }
  const HttpReply head = http_call(port, get_call("/", {}, "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "11");
  EXPECT_EQ(head.body, "");

  // The page's own requests: the Origin of either loopback name with the token as the header.
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    HttpCall command = post_call("/ipc/echo", auth(), "{}");
    command.host = name + ":" + std::to_string(port);
    command.headers.emplace_back("Origin", "http://" + name + ":" + std::to_string(port));
    EXPECT_EQ(http_call(port, command).status, 200) << name;
  }
  EXPECT_EQ(http_call(port, post_call("/", auth(), "")).status, 405);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ChannelServerTest, NoAnswerSetsACookie) {
  start();
  struct Case {
    std::string name;
    HttpCall call;
    int status;
  };
  const std::vector<Case> cases = {
      {"launch address", get_call("/?token=" + token), 200},
      {"page", get_call("/index.html", auth()), 200},
      {"page head", get_call("/", {}, "HEAD"), 200},
      {"command", post_call("/ipc/echo", auth(), "{}"), 200},
      {"failed command", post_call("/ipc/fail", auth(), "{}"), 400},
      {"unknown command", post_call("/ipc/nope", auth(), "{}"), 404},
      {"refusal", post_call("/ipc/echo", {}, "{}"), 403},
      {"command read with GET", get_call("/ipc/echo", auth()), 405},
      {"event path without upgrade", get_call("/ipc/events?token=" + token), 426},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http_call(port, c.call);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u) << c.name;
  }
}

TEST_F(ChannelServerTest, EventSocketTakesTheTokenFromItsQuery) {
  start();
  std::mutex m;
  std::condition_variable cv;
  int heard = 0;
  server->listeners().listen("hello", [&](const json&) {
    std::scoped_lock lock(m);
    ++heard;
    cv.notify_all();
  });
  // A message read from a socket shows that the server has registered it.
  const auto say_hello = [&](EventClient& client, int payload) {
    client.send(fmt::format(R"({{"event":"hello","payload":{}}})", payload));
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return heard == payload; });
  };
  // What a browser page does: no headers of its own, the token in the query, its Origin.
  EventClient page(port, {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "/ipc/events?token=" + token);
  ASSERT_TRUE(say_hello(page, 1));
  EventClient by_header(port, auth());
  ASSERT_TRUE(say_hello(by_header, 2));

  EXPECT_EQ(page.receive(), R"({"event":"hello","payload":2})");
  server->emit_to_pages("back", 3);
  EXPECT_EQ(page.receive(), R"({"event":"back","payload":3})");
  EXPECT_EQ(by_header.receive(), R"({"event":"back","payload":3})");
}

TEST_F(ChannelServerTest, PagesWithoutWebFilesAreNotFoundUnderAStrictPolicy) {
  pages = nullptr;
  start();
  const HttpReply reply = http_call(port, get_call("/"));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.header("content-security-policy"), kDefaultContentSecurityPolicy);
  EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
}

TEST_F(ChannelServerTest, BackEndEventsReachEveryPage) {
  start();
  const auto clients = connect_pages(2);
  server->emit_to_pages("transfer-progress", json{{"jobId", "j1"}, {"bytes", 42}});
  for (const auto& client : clients) {
    EXPECT_EQ(client->receive(), R"({"event":"transfer-progress","payload":{"bytes":42,"jobId":"j1"}})");
  }
  // Emitting from another thread is as good.
  std::thread([&] { server->emit_to_pages("sync-changed", nullptr); }).join();
  EXPECT_EQ(clients[0]->receive(), R"({"event":"sync-changed","payload":null})");
}

// A page opens its socket and at once sends a command whose work sends an event: the event is
// sent as soon as the upgrade is answered, so the socket must take it from then on.
TEST_F(ChannelServerTest, AnEventSentAsSoonAsTheUpgradeIsAnsweredReachesThePage) {
  start();
  for (int round = 0; round < 50; ++round) {
    EventClient client(port, auth());
    server->emit_to_pages("sync-changed", json(round));
    ASSERT_EQ(client.receive(), fmt::format(R"({{"event":"sync-changed","payload":{}}})", round)) << "round " << round;
  }
}

TEST_F(ChannelServerTest, PageMessagesReachListenersAndTheOtherPages) {
  start();
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> received;
  server->listeners().listen("ui-ready", [&](const json& payload) {
    std::scoped_lock lock(m);
    received.push_back(payload);
    cv.notify_all();
  });
  const auto clients = connect_pages(2);
  EventClient* sender = clients[0].get();
  EventClient* other = clients[1].get();

  sender->send("not json");
  sender->send(R"({"payload":1})");
  sender->send(R"({"event":"ui-ready","payload":[1,"two"]})");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<json>{json::array({1, "two"})});
  }
  EXPECT_EQ(other->receive(), R"({"event":"ui-ready","payload":[1,"two"]})");
  // The sender does not get its own message back: the next one it sees is the marker.
  server->emit_to_pages("marker", 1);
  EXPECT_EQ(sender->receive(), R"({"event":"marker","payload":1})");
}

TEST_F(ChannelServerTest, RefusesHeadsThatCouldBeReadTwoWaysAndRunsNothing) {
  start();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  // An authenticated command hidden in a body that a lenient reading would take as the next request.
  const std::string hidden = "POST /ipc/echo HTTP/1.1\r\nHost: " + own + "\r\n" + bearer + "Content-Length: 2\r\n\r\n{}";
  const auto post = [&](const std::string& headers, const std::string& body) {
    return "POST /ipc/echo HTTP/1.1\r\n" + headers + "\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a second host", post("Host: " + own + "\r\nHost: evil.example\r\n" + bearer + "Content-Length: 2\r\n", "{}"), 400},
      {"the same host twice", post("Host: " + own + "\r\nHost: " + own + "\r\n" + bearer + "Content-Length: 2\r\n", "{}"),
       400},
      {"a second origin", post("Host: " + own + "\r\nOrigin: http://" + own + "\r\nOrigin: http://evil.example\r\n" +
                                   bearer + "Content-Length: 2\r\n",
                               "{}"),
       400},
      {"chunked, identity", post("Host: " + own + "\r\n" + bearer + "Transfer-Encoding: chunked, identity\r\n", hidden),
       501},
      {"xchunked", post("Host: " + own + "\r\n" + bearer + "Transfer-Encoding: xchunked\r\n", hidden), 501},
      {"gzip", post("Host: " + own + "\r\n" + bearer + "Transfer-Encoding: gzip\r\n", hidden), 501},
      {"a malformed list", post("Host: " + own + "\r\n" + bearer + "Transfer-Encoding: chunked,,\r\n", hidden), 400},
      {"coding and length",
       post("Host: " + own + "\r\n" + bearer + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", "{}" + hidden), 400},
      {"a second host without a token", post("Host: " + own + "\r\nHost: evil.example\r\nContent-Length: 2\r\n", "{}"),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = testing::raw_http_call(port, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("connection"), "close");
  }
  EXPECT_EQ(calls.load(), 0);
  // Plain chunked bodies are read as before.
  const HttpReply chunked = testing::raw_http_call(
      port, post("Host: " + own + "\r\n" + bearer + "Transfer-Encoding: chunked\r\n", "7\r\n{\"a\":1}\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, R"({"a":1})");
}

TEST_F(ChannelServerTest, RefusesPageMessagesNestedTooDeep) {
  start();
  std::atomic<int> delivered{0};
  server->listeners().listen("deep", [&](const json&) { ++delivered; });
  const auto clients = connect_pages(2);
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string at_limit = std::string(127, '[') + std::string(127, ']');
  clients[0]->send(R"({"event":"deep","payload":)" + deep + "}");
  clients[0]->send(R"({"event":"deep","payload":)" + std::string(128, '[') + std::string(128, ']') + "}");
  // The page goes on: its next messages are taken, the payload at the limit whole.
  clients[0]->send(R"({"event":"deep","payload":)" + at_limit + "}");
  const auto next = clients[1]->receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, R"({"event":"deep","payload":)" + at_limit + "}");
  EXPECT_EQ(delivered.load(), 1);
}

TEST_F(ChannelServerTest, DisconnectsAPageThatFallsBehindByTheQueuedBytes) {
  start();
  const auto clients = connect_pages(2);
  EventClient* reader = clients[0].get();
  EventClient* idle = clients[1].get();
  constexpr std::size_t kEventBytes = std::size_t{4} * 1024 * 1024;
  // Far more than the queue's bound plus what the sockets buffer; each event alone fits it.
  const std::size_t events = 4 * kMaxQueuedEventBytes / kEventBytes;
  const std::string payload(kEventBytes, 'e');
  // The reader keeps up with the events; the idle page never reads.
  for (std::size_t i = 0; i < events; ++i) {
    server->emit_to_pages("big", payload);
    const auto message = reader->receive();
    ASSERT_TRUE(message) << i;
    EXPECT_EQ(message->size(), kEventBytes + std::string(R"({"event":"big","payload":""})").size());
  }
  std::size_t taken = 0;
  while (idle->receive(std::chrono::seconds(10))) ++taken;
  EXPECT_TRUE(idle->closed());
  EXPECT_LT(taken, events);
  // The reader stays connected.
  server->emit_to_pages("after", 1);
  EXPECT_EQ(reader->receive(), R"({"event":"after","payload":1})");
}

TEST_F(ChannelServerTest, ClosesConnectionsBeyondTheCap) {
  start();
  namespace net = boost::asio;
  net::io_context io_client;
  const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(std::make_unique<net::ip::tcp::socket>(io_client));
    idle.back()->connect(endpoint);
  }
  // The connection beyond the cap is closed at once, without an answer.
  net::ip::tcp::socket extra(io_client);
  extra.connect(endpoint);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  boost::system::error_code ec;
  net::write(extra, net::buffer(request), ec);
  std::array<char, 64> byte{};
  const std::size_t got = extra.read_some(net::buffer(byte), ec);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();

  // Once some end, new connections are served again.
  for (std::size_t i = 0; i < 8; ++i) idle[i]->close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    try {
      status = http_call(port, get_call("/", auth())).status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ChannelServerTest, StopClosesTheChannel) {
  start();
  const auto clients = connect_pages(1);
  EventClient* events = clients[0].get();
  server->stop();
  EXPECT_EQ(events->receive(std::chrono::seconds(5)), std::nullopt);
  EXPECT_THROW(http_call(port, get_call("/", auth())), std::exception);
  server->stop();  // idempotent
}

}  // namespace
}  // namespace quelt::shell
