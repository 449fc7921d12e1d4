#pragma once
// The command channel: HTTP and one WebSocket on the loopback interface, between the pages and
// the back end. It knows no command: requests go to one `InvokeHandler`, pages to one
// `PageHandler`.
//
// Protocol (every request):
//   - Host must be "127.0.0.1:PORT" or "localhost:PORT"; an Origin header, when present, must
//     be "http://127.0.0.1:PORT" or "http://localhost:PORT";
//   - every request but a page load must carry the token as "Authorization: Bearer <token>";
//     the event socket may carry it as the query "?token=<token>" instead, since a browser
//     opens a WebSocket without headers of its own. No cookie counts and none is ever set:
//     browsers would hand a cookie of 127.0.0.1 to every other port too.
//   A request failing any check is answered 403 with a short text, and nothing runs. Before
//   these checks, a head that could be read two ways is answered 400 (a second Host or Origin,
//   Transfer-Encoding beside Content-Length or other than "chunked") or 501 (a transfer coding
//   other than chunked), and nothing runs.
//   - POST /ipc/<command> with the JSON argument object as body (an empty body is the empty
//     object): 200 with the JSON result, 400 with the JSON string of the message, 404 with
//     "Command <name> not found" as JSON string. Every /ipc answer carries Cache-Control:
//     no-store.
//   - GET /ipc/events upgrades to a WebSocket. Each back-end event is one text message
//     {"event": name, "payload": value}; a page sends the same form to reach the back end's
//     listeners and every other page. Every event sent once the upgrade request is read reaches
//     the socket: those sent before the handshake's answer is out wait for it.
//   - any other GET or HEAD is a page load: it needs no token (the packed web files hold no
//     secret) and is answered by the page handler, with its Content-Security-Policy and
//     "Referrer-Policy: no-referrer". The launch address "/?token=<token>" is served as "/":
//     the page takes the token from its own address and sends it as the header from then on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "shell/event_listeners.hpp"
#include "shell/invoke.hpp"
#include "shell/page_handler.hpp"

namespace quelt::shell {

/// The largest request body the channel reads; a longer one is answered 413 unread.
///
/// The largest arguments the commands take are texts: the CSV export's text (at most 32 MiB,
/// which JSON escaping of quotes and line ends can bring to about twice that) and the text
/// editor's `put_object_content`, whose text is at most the preview limit of 100 MiB. Bucket
/// policies (20 KB), URL-import lists (500 entries) and key lists are far smaller. 64 MiB holds
/// the export whole and editor texts of about 60 MiB; a limit that held the largest editor text
/// (over 200 MiB once escaped) would let one request of small values (an array of numbers or
/// of empty objects) grow to several GB once parsed, so the limit stays here and larger texts
/// are refused with 413.
inline constexpr std::size_t kMaxRequestBodyBytes = std::size_t{64} * 1024 * 1024;
/// The largest request head (request line and headers); a longer one is answered 431.
inline constexpr std::size_t kMaxRequestHeaderBytes = std::size_t{32} * 1024;
/// The largest message a page may send over the event socket.
inline constexpr std::size_t kMaxEventMessageBytes = std::size_t{4} * 1024 * 1024;
/// Events queued for a page that does not read them; one more closes its socket.
inline constexpr std::size_t kMaxQueuedEvents = 4096;
/// Bytes of events queued for a page that does not read them; a message beyond them closes its
/// socket (a single message is always queued, whatever its size).
inline constexpr std::size_t kMaxQueuedEventBytes = std::size_t{16} * 1024 * 1024;
/// Arrays and objects in an argument body or a page's event message may nest this deep; a
/// deeper one is refused unread.
inline constexpr std::size_t kMaxArgumentDepth = 128;
/// Connections open at once (requests and event sockets); one more is closed as soon as it is
/// accepted. Far above what the window and a few browser tabs use, far below the default
/// limit of 1,024 file handles.
inline constexpr std::size_t kMaxConnections = 256;

/// The path of the event socket.
inline constexpr std::string_view kEventsPath = "/ipc/events";
/// The prefix of command paths.
inline constexpr std::string_view kCommandPathPrefix = "/ipc/";

/// How a channel listens.
struct ChannelOptions {
  /// The loopback port; 0 takes a free one.
  std::uint16_t port = 0;
  /// The token requests must carry; empty takes a fresh random one.
  std::string token;
  /// The body limit; `kMaxRequestBodyBytes` unless a test needs a smaller one.
  std::size_t max_body_bytes = kMaxRequestBodyBytes;
};

namespace detail {
struct ChannelCore;
}

/// The channel's server. Its work runs on the given io_context, which must run on one thread
/// (see `IoThread`) from `start` until `stop`. The invoke handler is called on that thread;
/// the reply it receives may be called from any thread, once. Large argument bodies and page
/// messages are parsed on two threads of the server's own, so the io thread stays free.
class ChannelServer {
 public:
  ChannelServer(boost::asio::io_context& io, InvokeHandler handler, std::shared_ptr<const PageHandler> pages,
                ChannelOptions options = {});
  /// Stops the server (see `stop`).
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  /// Binds 127.0.0.1 and starts accepting. Throws `AppError` (IoError) when the port cannot be
  /// bound, naming the address and the system's reason.
  void start();
  /// Stops accepting, closes every connection and releases the handler; answers of commands
  /// still running are dropped. Waits for the io thread to do it (a few seconds at most).
  /// Idempotent.
  void stop();

  /// The bound port (after `start`).
  std::uint16_t port() const;
  /// The token every request must carry.
  const std::string& token() const;
  /// "http://127.0.0.1:PORT".
  std::string origin() const;
  /// The address to open in a browser: "http://127.0.0.1:PORT/?token=TOKEN".
  std::string launch_url() const;

  /// Sends an event to every connected page. Thread-safe; returns at once.
  void emit_to_pages(std::string_view event, const nlohmann::json& payload);
  /// The back end's listeners of events sent by pages. They are called on the io thread and
  /// must not block.
  EventListeners& listeners();

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace quelt::shell
