/*
 * Opens a SQL Server connection over a non-blocking socket, signs in and returns the rows of
 * statements as text, with the TDS messages built and parsed by hand. `open` asks the Browser for
 * a port if an instance is named, then `login_once` connects, exchanges the pre-login, wraps the
 * stream in TLS if agreed and sends the login; `run` sends a batch on that connection. Both read a
 * whole message before `parse_answer` walks its tokens. `State` carries the socket, the framing,
 * and the deadline and cancel signal that socket waits obey, so these must be set before any
 * transfer.
 */
#include "engines/sqlserver/tds.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/text.hpp"

namespace quelt::engines {
namespace {

using Clock = std::chrono::steady_clock;

// Packet types.
constexpr std::uint8_t kSqlBatch = 0x01;
constexpr std::uint8_t kTabularResult = 0x04;
constexpr std::uint8_t kLogin7 = 0x10;
constexpr std::uint8_t kPrelogin = 0x12;
// A bit of the status byte, the second byte of the packet header: it is set on the last packet of
// a message and tested with a mask on reading.
constexpr std::uint8_t kEndOfMessage = 0x01;
// Type, status, length (big-endian, header included), two bytes sent as 0, packet number and a
// last 0 byte.
constexpr std::size_t kHeaderBytes = 8;

// Tokens of the answers.
constexpr std::uint8_t kTokenColMetadata = 0x81;
constexpr std::uint8_t kTokenTabName = 0xA4;
constexpr std::uint8_t kTokenColInfo = 0xA5;
constexpr std::uint8_t kTokenOrder = 0xA9;
constexpr std::uint8_t kTokenError = 0xAA;
constexpr std::uint8_t kTokenInfo = 0xAB;
constexpr std::uint8_t kTokenReturnStatus = 0x79;
constexpr std::uint8_t kTokenLoginAck = 0xAD;
constexpr std::uint8_t kTokenFeatureExtAck = 0xAE;
constexpr std::uint8_t kTokenRow = 0xD1;
constexpr std::uint8_t kTokenNbcRow = 0xD2;
constexpr std::uint8_t kTokenEnvChange = 0xE3;
constexpr std::uint8_t kTokenSessionState = 0xE4;
constexpr std::uint8_t kTokenSspi = 0xED;
constexpr std::uint8_t kTokenDone = 0xFD;
constexpr std::uint8_t kTokenDoneProc = 0xFE;
constexpr std::uint8_t kTokenDoneInProc = 0xFF;
// The kind of environment change that names another server to sign in to; the other kinds are
// skipped.
constexpr std::uint8_t kEnvRouting = 20;

constexpr std::string_view kUnreadableAnswer = "the server's answer could not be read";

TdsError tds_io_error(std::string message) { return TdsError{TdsError::Kind::Io, std::move(message), 0, {}}; }
TdsError tls_error(std::string message) { return TdsError{TdsError::Kind::Tls, std::move(message), 0, {}}; }
TdsError protocol_error(std::string_view message = kUnreadableAnswer) {
  return TdsError{TdsError::Kind::Protocol, std::string(message), 0, {}};
}
// Takes the errno value as an argument, so a caller must read it before a call such as `close` can
// overwrite it.
TdsError errno_error(int err) { return tds_io_error(std::error_code(err, std::generic_category()).message()); }

// Empties the thread's OpenSSL error queue and joins its entries with "; ". Draining it matters,
// because a leftover entry would show up in the text of a later failure and can sway
// `SSL_get_error`.
std::string openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text.empty() ? std::string("the TLS handshake failed") : text;
}

// Packet headers and the pre-login option table are big-endian, while the login and batch bodies
// are little-endian: 0x1234 goes out as 12 34 here and as 34 12 from `put_u16le`.
void put_u16be(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put_u16le(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::string utf16le_bytes(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) put_u16le(out, static_cast<std::uint16_t>(c));
  return out;
}

// A bounds-checked reader of a token stream.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] bool done() const { return pos_ >= bytes_.size(); }
  // Once false it stays false. Reads after a failure yield zeros, so a parser may read several
  // fields and check once at the end.
  bool ok() const { return ok_; }
  // Indexing is valid even past the end, because a failed `take(1)` still returns one zero byte.
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u_le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u_le(4)); }
  std::uint64_t u64() { return u_le(8); }
  std::string_view bytes(std::size_t n) { return take(n); }
  void skip(std::size_t n) { (void)take(n); }
  // A text of 1- or 2-byte character count in UTF-16.
  std::string b_varchar() { return utf16le_to_utf8(take(std::size_t{u8()} * 2)); }
  std::string us_varchar() { return utf16le_to_utf8(take(std::size_t{u16()} * 2)); }

 private:
  // Assembles little-endian bytes: 34 12 gives 0x1234. The shift would exceed the result beyond 8
  // bytes, so `n` is at most 8.
  std::uint64_t u_le(std::size_t n) {
    const std::string_view b = take(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    return v;
  }
  // Hands out a view into the input, without a copy, so the input must outlive it. A request past
  // the end moves to the end, which also makes `done` true, and returns at most 8 zero bytes; a
  // caller that asked for more gets a shorter view than `n`.
  std::string_view take(std::size_t n) {
    static constexpr char kZeros[8] = {};
    // `pos_` never passes the size, so the subtraction cannot wrap, whereas `pos_ + n` could
    // overflow for a huge length sent by the server.
    if (!ok_ || bytes_.size() - pos_ < n) {
      ok_ = false;
      pos_ = bytes_.size();
      return std::string_view(kZeros, std::min<std::size_t>(n, sizeof kZeros));
    }
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The column kinds the reader needs to skip or read a value.
enum class ValueKind { Fixed, ByteLen, UShortLen, Plp, LongLen, Variant };

// What `read_type_info` learned from the metadata and `read_value` needs for each row: how the
// length is encoded, and whether the bytes are text, in UTF-16 (`wide`) or in single bytes.
struct Column {
  std::uint8_t type = 0;
  ValueKind kind = ValueKind::Fixed;
  std::size_t fixed_size = 0;
  bool text = false;
  bool wide = false;
};

// The byte count of types whose values carry no length of their own. 0 is a real answer for 0x1F,
// so only `nullopt` means that the type is not one of these.
std::optional<std::size_t> fixed_size_of(std::uint8_t type) {
  switch (type) {
    case 0x1F:
      return 0;
    case 0x30:
    case 0x32:
      return 1;
    case 0x34:
      return 2;
    case 0x38:
    case 0x3A:
    case 0x3B:
    case 0x7A:
      return 4;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x7F:
      return 8;
    default:
      return std::nullopt;
  }
}

// TYPE_INFO of one column; false for a type the reader does not know.
bool read_type_info(Reader& r, Column& column) {
  // Has to consume exactly the bytes the type describes, since the column's name and the next
  // column follow directly. Details such as precision and scale are skipped because those values
  // are never turned into text.
  column.type = r.u8();
  const std::uint8_t t = column.type;
  if (auto size = fixed_size_of(t)) {
    column.kind = ValueKind::Fixed;
    column.fixed_size = *size;
    return true;
  }
  switch (t) {
    case 0x24: case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F:  // GUID, INTN, BITN, FLTN, MONEYN, DATETIMN
    case 0x25: case 0x2D:                                                // VARBINARY, BINARY (legacy)
      column.kind = ValueKind::ByteLen;
      r.skip(1);
      return true;
    case 0x27: case 0x2F:  // VARCHAR, CHAR (legacy)
      column.kind = ValueKind::ByteLen;
      column.text = true;
      r.skip(1);
      return true;
    case 0x6A: case 0x6C:  // DECIMALN, NUMERICN
      column.kind = ValueKind::ByteLen;
      r.skip(3);
      return true;
    case 0x28:  // DATEN
      column.kind = ValueKind::ByteLen;
      return true;
    case 0x29: case 0x2A: case 0x2B:  // TIMEN, DATETIME2N, DATETIMEOFFSETN
      column.kind = ValueKind::ByteLen;
      r.skip(1);
      return true;
    case 0xA5: case 0xAD:  // BIGVARBINARY, BIGBINARY
    case 0xA7: case 0xAF:  // BIGVARCHAR, BIGCHAR
    case 0xE7: case 0xEF: {  // NVARCHAR, NCHAR
      const std::uint16_t max = r.u16();
      const bool chars = t == 0xA7 || t == 0xAF || t == 0xE7 || t == 0xEF;
      if (chars) r.skip(5);  // collation
      // A maximum of 0xFFFF marks the "(max)" types, whose values arrive in chunks; other maximums
      // mean a 2-byte length before each value.
      column.kind = max == 0xFFFF ? ValueKind::Plp : ValueKind::UShortLen;
      column.text = chars;
      column.wide = t == 0xE7 || t == 0xEF;
      return true;
    }
    case 0xF1: {  // XML
      // A non-zero flag says that a schema is named: database, owner and collection follow, the
      // last with a 2-byte length.
      if (r.u8() != 0) {
        (void)r.b_varchar();
        (void)r.b_varchar();
        (void)r.us_varchar();
      }
      column.kind = ValueKind::Plp;
      return true;
    }
    case 0x22: case 0x23: case 0x63: {  // IMAGE, TEXT, NTEXT
      r.skip(4);
      // The 5 bytes are the collation, which IMAGE lacks because it holds no characters.
      if (t != 0x22) r.skip(5);
      // The table name comes in parts, each a text of its own, so their number has to be read
      // before they can be passed over.
      const std::uint8_t parts = r.u8();
      for (std::uint8_t i = 0; i < parts; ++i) (void)r.us_varchar();
      column.kind = ValueKind::LongLen;
      column.text = t != 0x22;
      column.wide = t == 0x63;
      return true;
    }
    case 0x62:  // SSVARIANT
      r.skip(4);
      column.kind = ValueKind::Variant;
      return true;
    default:
      return false;
  }
}

// One value as text ("" for NULL and for columns that are not text).
std::string read_value(Reader& r, const Column& column) {
  // The bytes of a value are consumed even when its text is not wanted, or the next column would
  // be read from the wrong place.
  std::string_view raw;
  bool null = false;
  switch (column.kind) {
    case ValueKind::Fixed:
      r.skip(column.fixed_size);
      return {};
    case ValueKind::ByteLen: {
      const std::uint8_t n = r.u8();
      raw = r.bytes(n);
      null = n == 0 && !column.text;
      break;
    }
    case ValueKind::UShortLen: {
      const std::uint16_t n = r.u16();
      // 0xFFFF stands for NULL and has no bytes after it, whereas 0 is an empty value. Both come
      // out as "", so a caller cannot tell them apart.
      if (n == 0xFFFF) return {};
      raw = r.bytes(n);
      break;
    }
    case ValueKind::Plp: {
      const std::uint64_t total = r.u64();
      // All ones is NULL, and no chunks follow. Any other total is ignored, because the chunks
      // themselves show where the value ends.
      if (total == 0xFFFFFFFFFFFFFFFFULL) return {};
      std::string joined;
      for (;;) {
        const std::uint32_t chunk = r.u32();
        // A chunk of length 0 ends the value. A truncated answer ends the loop too, as a failed
        // read gives 0.
        if (chunk == 0 || !r.ok()) break;
        joined += r.bytes(chunk);
      }
      if (!column.text) return {};
      // Decoding waits until the chunks are joined, because a character may be split between two
      // of them.
      return column.wide ? utf16le_to_utf8(joined) : to_utf8_lossy(joined);
    }
    case ValueKind::LongLen: {
      const std::uint8_t pointer = r.u8();
      if (pointer == 0) return {};
      // After the text pointer comes an 8-byte timestamp, then the 4-byte length of the data. A
      // pointer length of 0 was NULL, with none of these present.
      r.skip(pointer + 8);
      raw = r.bytes(r.u32());
      break;
    }
    case ValueKind::Variant:
      // A variant gives "" even when it holds text. A query that wants such a value, for example
      // from SERVERPROPERTY, has to cast it to nvarchar.
      r.skip(r.u32());
      return {};
  }
  if (null || !column.text) return {};
  return column.wide ? utf16le_to_utf8(raw) : to_utf8_lossy(raw);
}

// What an answer's token stream held.
struct Answer {
  // Rows of the first result set only; `parse_answer` reads those of later sets to get past them
  // and drops them.
  TdsRows rows;
  bool login_ack = false;
  std::optional<std::pair<std::string, std::uint16_t>> routing;
  std::vector<std::pair<std::int32_t, std::string>> errors;
};

// Walks the tokens until the bytes run out. There is no way to resynchronise: a token or column
// type it does not know fails the whole answer, since its length is unknown too. Server errors are
// not a failure here; they are collected in `errors` for the caller to check. Empty input gives an
// empty `Answer`, which `login_once` refuses for want of a login acknowledgement.
std::expected<Answer, TdsError> parse_answer(std::string_view bytes) {
  Answer answer;
  Reader r(bytes);
  std::vector<Column> columns;
  int result_sets = 0;
  while (!r.done() && r.ok()) {
    const std::uint8_t token = r.u8();
    switch (token) {
      case kTokenColMetadata: {
        const std::uint16_t count = r.u16();
        columns.clear();
        // 0xFFFF means that no metadata is given. It leaves `columns` empty and does not count as
        // a result set.
        if (count == 0xFFFF) break;
        ++result_sets;
        for (std::uint16_t i = 0; i < count && r.ok(); ++i) {
          Column column;
          r.skip(4 + 2);  // user type, flags
          if (!read_type_info(r, column)) return std::unexpected(protocol_error("the server answered with a column type this program cannot read"));
          (void)r.b_varchar();
          columns.push_back(column);
        }
        break;
      }
      case kTokenRow:
      case kTokenNbcRow: {
        std::vector<bool> nulls(columns.size(), false);
        if (token == kTokenNbcRow) {
          // One bit per column, rounded up to whole bytes: 9 columns take (9 + 7) / 8 = 2 bytes.
          const std::string_view bitmap = r.bytes((columns.size() + 7) / 8);
          // The second condition covers a truncated bitmap, for which the reader may return fewer
          // bytes than asked.
          for (std::size_t i = 0; i < columns.size() && i / 8 < bitmap.size(); ++i) {
            // The lowest bit comes first: column index 9 is bit 1 of byte 1.
            nulls[i] = (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1;
          }
        }
        std::vector<std::string> row;
        // A column marked in the bitmap has no bytes in the row, so it must not be read at all. In
        // a plain row `nulls` is all false and NULL shows in the value's own length.
        for (std::size_t i = 0; i < columns.size(); ++i) row.push_back(nulls[i] ? std::string() : read_value(r, columns[i]));
        if (result_sets == 1) answer.rows.push_back(std::move(row));
        break;
      }
      case kTokenError:
      case kTokenInfo: {
        const std::uint16_t length = r.u16();
        // A reader of its own keeps to the token's length: the fields after the message need no
        // parsing, and a malformed body cannot move the outer position.
        Reader body(r.bytes(length));
        const auto number = static_cast<std::int32_t>(body.u32());
        body.skip(2);  // state, class
        std::string message = body.us_varchar();
        // Informational messages have the same layout but are dropped, so they do not make a
        // statement fail.
        if (token == kTokenError) answer.errors.emplace_back(number, std::string(trim_unicode_whitespace(message)));
        break;
      }
      case kTokenLoginAck:
        answer.login_ack = true;
        r.skip(r.u16());
        break;
      case kTokenEnvChange: {
        const std::uint16_t length = r.u16();
        Reader body(r.bytes(length));
        // Only `body` is read from here on, so the other kinds of change are already passed over
        // as a whole.
        if (body.u8() == kEnvRouting) {
          body.skip(2);  // routing data length
          if (body.u8() == 0) {  // TCP
            const std::uint16_t port = body.u16();
            std::string server = body.us_varchar();
            // A routing entry cut short is ignored rather than followed with a port of 0 or half a
            // name.
            if (body.ok()) answer.routing.emplace(std::move(server), port);
          }
        }
        break;
      }
      case kTokenColInfo:
      case kTokenTabName:
      case kTokenOrder:
      case kTokenSspi:
        r.skip(r.u16());
        break;
      case kTokenSessionState:
        r.skip(r.u32());
        break;
      case kTokenReturnStatus:
        r.skip(4);
        break;
      case kTokenFeatureExtAck:
        // Entries of an id, a 4-byte length and data, ended by the id 0xFF. Without the `ok` check
        // a truncated list would loop forever on zero ids.
        while (r.ok()) {
          if (r.u8() == 0xFF) break;
          r.skip(r.u32());
        }
        break;
      case kTokenDone:
      case kTokenDoneProc:
      case kTokenDoneInProc:
        // Status, current command and an 8-byte row count. The count has this width from TDS 7.2
        // on, which fits the version asked for in the login.
        r.skip(2 + 2 + 8);
        break;
      default:
        return std::unexpected(protocol_error());
    }
  }
  // A truncated answer is refused as a whole, even if complete rows were read before the break.
  if (!r.ok()) return std::unexpected(protocol_error());
  return answer;
}

// Needs at least one entry in `errors`. The first supplies the message and number, and the full
// list travels along for callers that look for a certain number.
TdsError server_error(const Answer& answer) {
  TdsError error{TdsError::Kind::Server, answer.errors.front().second, answer.errors.front().first, answer.errors};
  return error;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// Waits for `events` on `fd` until the deadline, looking at the cancel signal between slices.
std::expected<void, TdsError> wait_fd(int fd, short events, Clock::time_point deadline, const std::stop_token& cancel) {
  for (;;) {
    // Looked at before the deadline, so a cancelled call reports the cancellation even if its time
    // is up as well.
    if (cancel.stop_requested()) return std::unexpected(TdsError{TdsError::Kind::Cancelled, "cancelled", 0, {}});
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(TdsError{TdsError::Kind::TimedOut, "no answer in time", 0, {}});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    // The cast to milliseconds rounds down, so with 0.4 ms left the time-out would be 0 and the
    // loop would spin; the extra millisecond prevents that. The slice bounds how long a cancel
    // request can go unnoticed.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kTdsPollSlice).count()) + 1);
    if (rc < 0 && errno != EINTR) return std::unexpected(errno_error(errno));
    // Errors and hang-ups wake `poll` too, so success means only that the next socket call will
    // not block; that call reports the actual failure.
    if (rc > 0) return {};
  }
}

// Owns what `getaddrinfo` allocated. Use a fresh one for each `resolve`, which overwrites `list`
// without freeing it.
struct AddressList {
  addrinfo* list = nullptr;
  ~AddressList() {
    if (list) freeaddrinfo(list);
  }
};

std::expected<void, TdsError> resolve(const std::string& host, std::uint16_t port, int socktype, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list);
  if (rc != 0 || out.list == nullptr) return std::unexpected(tds_io_error("could not resolve to any address"));
  return {};
}

}  // namespace

// ---- text ------------------------------------------------------------------------------------

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  for (const char32_t cp : utf8_code_points(text)) {
    if (cp >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair. For U+1F600, v is 0xF600: the top bits
      // 0x3D give 0xD83D and the low ten bits 0x200 give 0xDE00.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  // Steps by whole 2-byte units; an odd byte at the end is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Reverses the split: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of `i` passes over the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // Only the high half is replaced. The unit after it is not skipped and gets decoded in the
        // next round.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Swaps the halves of each byte and XORs it with 0xA5, as the login layout demands: "a" is 61 00
// in UTF-16, which becomes B3 A5. The byte count stays the same. No key is involved, so this is an
// encoding and not encryption.
std::string tds_obscure_password(std::u16string_view password) {
  std::string out = utf16le_bytes(password);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>((((b & 0x0F) << 4) | (b >> 4)) ^ 0xA5);
  }
  return out;
}

// ---- the connection --------------------------------------------------------------------------

struct TdsClient::State {
  // Decides the path of the bytes. Only `Tls` goes through OpenSSL's read and write; during
  // `Handshake` the packets are still plain on the socket and carry the TLS records as their
  // payload.
  enum class Framing { Plain, Handshake, Tls };
  // Owned and closed by the destructor; -1 means no socket.
  int fd = -1;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* network_in = nullptr;   // owned by ssl: what the socket gave, for TLS to read
  BIO* network_out = nullptr;  // owned by ssl: what TLS wrote, for the socket
  Framing framing = Framing::Plain;
  std::string plain_in;  // socket bytes not yet read as plain packets
  // Runs on across messages and wraps from 255 to 0, as the header has one byte for it.
  std::uint8_t packet_id = 1;
  // The limit of the current operation, not of the connection: `login_once` sets it first and each
  // `run` replaces it together with `cancel`.
  Clock::time_point deadline;
  std::stop_token cancel;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  std::expected<void, TdsError> raw_send(std::string_view bytes) {
    while (!bytes.empty()) {
      // `MSG_NOSIGNAL` turns a write to a closed connection into an error; otherwise SIGPIPE would
      // by default end the process. The kernel may take only part of the bytes, hence the loop.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto waited = wait_fd(fd, POLLOUT, deadline, cancel); !waited) return waited;
        continue;
      }
      return std::unexpected(errno_error(errno));
    }
    return {};
  }

  // Returns whatever has arrived, at least one byte, which may be less or more than one packet. An
  // orderly close by the server is an error here, because callers read only when they expect data.
  std::expected<std::string, TdsError> raw_recv() {
    for (;;) {
      std::array<char, 16384> buffer{};
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) return std::string(buffer.data(), static_cast<std::size_t>(n));
      if (n == 0) return std::unexpected(tds_io_error("the server closed the connection"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error(errno));
      if (auto waited = wait_fd(fd, POLLIN, deadline, cancel); !waited) return std::unexpected(waited.error());
    }
  }

  // OpenSSL writes to memory only, so nothing reaches the server until this moves it to the
  // socket. During the handshake the records are wrapped in pre-login packets; afterwards they go
  // out bare.
  std::expected<void, TdsError> flush_tls_output(bool wrap_in_prelogin) {
    std::string pending;
    std::array<char, 16384> buffer{};
    for (int n; (n = BIO_read(network_out, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (pending.empty()) return {};
    if (!wrap_in_prelogin) return raw_send(pending);
    return send_packets(kPrelogin, pending, true);
  }

  // Plain bytes of the connection, decrypted when TLS carries it.
  std::expected<std::string, TdsError> read_exact(std::size_t count) {
    std::string out;
    while (out.size() < count) {
      if (framing == Framing::Tls) {
        std::array<char, 16384> buffer{};
        const int want = static_cast<int>(std::min(buffer.size(), count - out.size()));
        const int n = SSL_read(ssl.get(), buffer.data(), want);
        if (n > 0) {
          out.append(buffer.data(), static_cast<std::size_t>(n));
          continue;
        }
        const int reason = SSL_get_error(ssl.get(), n);
        // "Want read" says that the memory buffer holds no complete record yet, so more socket
        // bytes are fed in and the read is tried again. Any other reason ends the read.
        if (reason != SSL_ERROR_WANT_READ) return std::unexpected(tls_error(openssl_errors()));
        auto more = raw_recv();
        if (!more) return std::unexpected(more.error());
        BIO_write(network_in, more->data(), static_cast<int>(more->size()));
        continue;
      }
      if (plain_in.empty()) {
        auto more = raw_recv();
        if (!more) return std::unexpected(more.error());
        plain_in = std::move(*more);
      }
      const std::size_t n = std::min(plain_in.size(), count - out.size());
      // Surplus bytes stay in `plain_in`, as one receive can hold the start of the next packet.
      out.append(plain_in, 0, n);
      plain_in.erase(0, n);
    }
    return out;
  }

  std::expected<void, TdsError> write_plain(std::string_view bytes) {
    if (framing != Framing::Tls) return raw_send(bytes);
    while (!bytes.empty()) {
      // Writing to a memory buffer does not wait for the socket, so a result of 0 or less is
      // treated as a real failure and not as a reason to retry.
      const int n = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return std::unexpected(tls_error(openssl_errors()));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (auto sent = flush_tls_output(false); !sent) return sent;
    }
    return {};
  }

  // Sends `payload` as packets of `type`; `raw` sends them outside TLS (the handshake's).
  std::expected<void, TdsError> send_packets(std::uint8_t type, std::string_view payload, bool raw = false) {
    const std::size_t room = kTdsPacketSize - kHeaderBytes;
    // Runs at least once, so an empty payload still sends a header that ends the message.
    do {
      const std::string_view part = payload.substr(0, room);
      // Must come before the header is built: the end flag depends on whether anything is left
      // after this part. A payload one byte over `room` goes out as a full packet without the flag
      // and a 1-byte packet with it.
      payload.remove_prefix(part.size());
      std::string packet;
      packet.push_back(static_cast<char>(type));
      packet.push_back(static_cast<char>(payload.empty() ? kEndOfMessage : 0));
      put_u16be(packet, static_cast<std::uint16_t>(part.size() + kHeaderBytes));
      put_u16be(packet, 0);
      packet.push_back(static_cast<char>(packet_id++));
      packet.push_back(0);
      packet += part;
      auto sent = raw ? raw_send(packet) : write_plain(packet);
      if (!sent) return sent;
    } while (!payload.empty());
    return {};
  }

  // One whole message: the payloads of its packets up to the one that ends it.
  std::expected<std::pair<std::uint8_t, std::string>, TdsError> read_message() {
    std::string payload;
    std::uint8_t type = 0;
    for (;;) {
      auto header = read_exact(kHeaderBytes);
      if (!header) return std::unexpected(header.error());
      type = static_cast<std::uint8_t>((*header)[0]);
      const std::uint8_t status = static_cast<std::uint8_t>((*header)[1]);
      const std::size_t length = (static_cast<unsigned char>((*header)[2]) << 8) | static_cast<unsigned char>((*header)[3]);
      // The length includes the header, so a smaller value would make the subtraction below wrap
      // to a huge count. Exactly 8 is valid and means an empty body.
      if (length < kHeaderBytes) return std::unexpected(protocol_error());
      auto body = read_exact(length - kHeaderBytes);
      if (!body) return std::unexpected(body.error());
      payload += *body;
      // Checked per packet, so memory grows past the limit by no more than one packet body, at
      // most 65,527 bytes.
      if (payload.size() > kMaxTdsAnswerBytes) return std::unexpected(protocol_error("the server's answer is too large"));
      if (status & kEndOfMessage) return std::pair{type, std::move(payload)};
    }
  }

  std::expected<void, TdsError> tls_handshake(const TdsConfig& config) {
    // Runs the handshake in memory: each round sends what OpenSSL produced as pre-login packets,
    // then feeds it the payload of the server's next message. The pre-login answer must have been
    // read before, or it would be taken for handshake data.
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected(tls_error(openssl_errors()));
    // TDS 7.x carries TLS inside its pre-login packets, which servers speak up to TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    if (config.trust_certificate) {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    } else {
      // With verification on, the chain must lead to a root in `ca_file` and, by `SSL_set1_host`
      // below, the certificate must name the configured host.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      if (SSL_CTX_load_verify_locations(ctx.get(), config.ca_file.c_str(), nullptr) != 1) {
        return std::unexpected(tls_error(fmt::format("the trusted roots in {} could not be read", config.ca_file.string())));
      }
    }
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) return std::unexpected(tls_error(openssl_errors()));
    network_in = BIO_new(BIO_s_mem());
    network_out = BIO_new(BIO_s_mem());
    // Hands both buffers over to `ssl`, which frees them; the raw pointers are valid only as long
    // as it lives.
    SSL_set_bio(ssl.get(), network_in, network_out);
    SSL_set_tlsext_host_name(ssl.get(), config.host.c_str());
    if (!config.trust_certificate) SSL_set1_host(ssl.get(), config.host.c_str());
    SSL_set_connect_state(ssl.get());
    framing = Framing::Handshake;
    for (;;) {
      const int rc = SSL_do_handshake(ssl.get());
      // Sent before the result is examined, so that an alert produced by a failing step still
      // reaches the server.
      if (auto sent = flush_tls_output(true); !sent) return sent;
      if (rc == 1) break;
      if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) {
        const long verdict = SSL_get_verify_result(ssl.get());
        // The certificate verdict is preferred because it names the cause, such as an expired
        // certificate, more clearly than the error queue.
        if (verdict != X509_V_OK) return std::unexpected(tls_error(X509_verify_cert_error_string(verdict)));
        return std::unexpected(tls_error(openssl_errors()));
      }
      auto message = read_message();
      if (!message) return std::unexpected(message.error());
      BIO_write(network_in, message->second.data(), static_cast<int>(message->second.size()));
    }
    // Switched only now: up to this point `read_message` had to take packets straight from the
    // socket.
    framing = Framing::Tls;
    return {};
  }

  // Drops TLS after the login when the server encrypts the login alone.
  void end_tls() {
    // Needs the login to be sent already and its reply not yet read. Freeing `ssl` also frees the
    // two buffers, whose pointers are left dangling; plain framing does not touch them.
    framing = Framing::Plain;
    ssl.reset();
    ctx.reset();
  }
};

namespace {

std::string prelogin_payload(TdsEncryption encryption) {
  // VERSION, ENCRYPTION, THREADID, MARS, then the terminator; data after the 5-byte option rows.
  const std::array<std::pair<std::uint8_t, std::uint16_t>, 4> options = {
      std::pair<std::uint8_t, std::uint16_t>{0x00, 6}, {0x01, 1}, {0x03, 4}, {0x04, 1}};
  std::string head;
  std::string data;
  // Data starts after 4 rows of 5 bytes and the terminator, at 21. That puts the version at 21,
  // the encryption at 27, the thread id at 28 and MARS at 32, 33 bytes in all. A new option needs
  // a row in `options` and a case that appends exactly the length declared there.
  const std::uint16_t base = static_cast<std::uint16_t>(options.size() * 5 + 1);
  for (const auto& [token, length] : options) {
    head.push_back(static_cast<char>(token));
    put_u16be(head, static_cast<std::uint16_t>(base + data.size()));
    put_u16be(head, length);
    switch (token) {
      case 0x00:
        // The explicit length is needed because the text contains zero bytes, at which a plain
        // literal would end.
        data += std::string("\x10\x00\x00\x00\x00\x00", 6);
        break;
      case 0x01:
        data.push_back(static_cast<char>(encryption));
        break;
      case 0x03:
        put_u32le(data, static_cast<std::uint32_t>(::getpid()));
        break;
      default:
        data.push_back(0);
        break;
    }
  }
  head.push_back(static_cast<char>(0xFF));
  return head + data;
}

// Searches the option rows for the encryption byte. `nullopt` covers a missing option, an offset
// outside the payload and a value above 3, and `login_once` treats it as an unreadable answer.
std::optional<TdsEncryption> server_encryption(std::string_view payload) {
  Reader r(payload);
  while (r.ok()) {
    const std::uint8_t token = r.u8();
    if (token == 0xFF) break;
    // The option table is big-endian, unlike the `Reader`'s `u16`. The high byte is read in its
    // own statement because C++ does not fix the order of two reads within one `|` expression.
    const std::uint8_t offset_high = r.u8();
    const std::uint16_t offset = static_cast<std::uint16_t>((offset_high << 8) | r.u8());
    const std::uint8_t length_high = r.u8();
    const std::uint16_t length = static_cast<std::uint16_t>((length_high << 8) | r.u8());
    if (token == 0x01 && length >= 1 && offset < payload.size()) {
      const auto value = static_cast<std::uint8_t>(payload[offset]);
      if (value <= 3) return static_cast<TdsEncryption>(value);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string login7_payload(const TdsConfig& config) {
  const std::u16string host = utf8_to_utf16(computer_host_name());
  const std::u16string user = utf8_to_utf16(config.user);
  const std::u16string password = utf8_to_utf16(config.password);
  const std::u16string application = utf8_to_utf16(config.application);
  const std::u16string server = utf8_to_utf16(config.host);
  const std::u16string library = u"Quelt Secure Data";
  const std::u16string database = utf8_to_utf16(config.database);
  // The bytes before the variable data: 36 in `fixed` and 58 in `offsets` (12 entries of 4, the
  // 6-byte client id and the 4-byte long SSPI length). It must change with any field added or
  // removed.
  constexpr std::uint16_t kFixed = 94;
  std::string fixed;
  std::string data;
  // The variable part's offsets and lengths (in characters), in the order of the layout.
  std::string offsets;
  // Notes where a field starts, counted from the start of the payload, before its bytes are
  // appended. Lengths are in UTF-16 units, not bytes: a host name of 5 units starts at 94 and puts
  // the user at 104. An empty field still takes an entry, as the server finds fields by position.
  const auto add = [&](std::string bytes, std::size_t characters) {
    put_u16le(offsets, static_cast<std::uint16_t>(kFixed + data.size()));
    put_u16le(offsets, static_cast<std::uint16_t>(characters));
    data += bytes;
  };
  add(utf16le_bytes(host), host.size());
  add(utf16le_bytes(user), user.size());
  add(tds_obscure_password(password), password.size());
  add(utf16le_bytes(application), application.size());
  add(utf16le_bytes(server), server.size());
  add({}, 0);  // extension
  add(utf16le_bytes(library), library.size());
  add({}, 0);  // language
  add(utf16le_bytes(database), database.size());
  offsets += std::string(6, '\0');  // client id
  add({}, 0);                       // SSPI
  add({}, 0);                       // attach file
  add({}, 0);                       // change password
  put_u32le(offsets, 0);            // long SSPI

  // Written after the variable data because it states the total length, this field included.
  put_u32le(fixed, static_cast<std::uint32_t>(kFixed + data.size()));
  put_u32le(fixed, 0x74000004);  // TDS 7.4
  put_u32le(fixed, static_cast<std::uint32_t>(kTdsPacketSize));
  put_u32le(fixed, 0x07000000);  // client version
  put_u32le(fixed, static_cast<std::uint32_t>(::getpid()));
  put_u32le(fixed, 0);     // connection id
  fixed.push_back('\xE0');  // USE_DB, INIT_DB_FATAL, SET_LANG
  fixed.push_back('\x03');  // INIT_LANG_FATAL, ODBC
  fixed.push_back('\x00');
  fixed.push_back('\x00');
  put_u32le(fixed, 0);      // time zone
  put_u32le(fixed, 0x0409);  // LCID
  return fixed + offsets + data;
}

std::string batch_payload(std::string_view statement) {
  std::string payload;
  // 22 is this 4-byte field plus the one header of 18 bytes: its length (4), type (2), transaction
  // descriptor (8) and count of outstanding requests (4). A descriptor of 0 means that no
  // transaction is open.
  put_u32le(payload, 22);  // ALL_HEADERS: total length
  put_u32le(payload, 18);  // transaction descriptor header
  put_u16le(payload, 2);
  put_u64le(payload, 0);
  put_u32le(payload, 1);
  return payload + utf16le_bytes(utf8_to_utf16(statement));
}

std::expected<int, TdsError> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                         const std::stop_token& cancel) {
  AddressList addresses;
  if (auto resolved = resolve(host, port, SOCK_STREAM, addresses); !resolved) return std::unexpected(resolved.error());
  // Keeps the failure of the latest address, which is reported if none of them connects.
  TdsError last = tds_io_error("could not resolve to any address");
  for (const addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno_error(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto waited = wait_fd(fd, POLLOUT, deadline, cancel); !waited) {
        ::close(fd);
        // A time-out or cancellation ends the search, since the addresses share one deadline;
        // other failures move on to the next address.
        if (waited.error().kind != TdsError::Kind::Io) return std::unexpected(waited.error());
        last = waited.error();
        continue;
      }
      // A writable socket only says that the attempt is over. Whether it succeeded is in
      // `SO_ERROR`.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ::close(fd);
        last = errno_error(err);
        continue;
      }
      rc = 0;
    }
    if (rc != 0) {
      // Read before `close`, which may change errno.
      last = errno_error(errno);
      ::close(fd);
      continue;
    }
    // Sends small packets at once instead of letting the kernel hold them back to merge them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Passes to the caller, who has to close it.
    return fd;
  }
  return std::unexpected(last);
}

// One connection to host and port with the pre-login, TLS and login; the routing it was
// answered, if any.
std::expected<std::unique_ptr<TdsClient::State>, TdsError> login_once(
    const TdsConfig& config, const std::string& host, std::uint16_t port, Clock::time_point deadline,
    const std::stop_token& cancel, std::optional<std::pair<std::string, std::uint16_t>>& routing) {
  auto fd = connect_tcp(host, port, deadline, cancel);
  if (!fd) return std::unexpected(fd.error());
  auto state = std::make_unique<TdsClient::State>();
  // From here on `state` owns the socket, so each early return below closes it.
  state->fd = *fd;
  state->deadline = deadline;
  state->cancel = cancel;

  if (auto sent = state->send_packets(kPrelogin, prelogin_payload(config.encryption)); !sent) {
    return std::unexpected(sent.error());
  }
  auto answer = state->read_message();
  if (!answer) return std::unexpected(answer.error());
  if (answer->first != kTabularResult) return std::unexpected(protocol_error());
  const auto offered = server_encryption(answer->second);
  if (!offered) return std::unexpected(protocol_error());

  bool tls = false;
  bool login_only = false;
  switch (config.encryption) {
    case TdsEncryption::NotSupported:
      if (*offered == TdsEncryption::Required) {
        // An I/O failure and not one of TLS: the cause is the absence of encryption, so another
        // attempt without it would not help.
        return std::unexpected(tds_io_error("the server requires encryption, which this connection does not use"));
      }
      break;
    case TdsEncryption::On:
    case TdsEncryption::Off:
      // Reported as a TLS failure, the kind after which the "prefer" mode goes on to try without
      // encryption.
      if (*offered == TdsEncryption::NotSupported) return std::unexpected(tls_error("the server does not support encryption"));
      tls = true;
      // A server that answers "off" still takes the login encrypted but talks plainly afterwards.
      // Any other accepted answer keeps TLS for the whole connection.
      login_only = *offered == TdsEncryption::Off;
      break;
    case TdsEncryption::Required:
      // "Off" is refused too, because it would leave everything after the login unencrypted.
      if (*offered == TdsEncryption::NotSupported || *offered == TdsEncryption::Off) {
        return std::unexpected(tls_error("the server does not support encryption"));
      }
      tls = true;
      break;
  }
  if (tls) {
    if (auto shaken = state->tls_handshake(config); !shaken) return std::unexpected(shaken.error());
  }
  TdsConfig named = config;
  // The login names the server actually connected to, which differs from the configured one after
  // a routing answer.
  named.host = host;
  if (auto sent = state->send_packets(kLogin7, login7_payload(named)); !sent) return std::unexpected(sent.error());
  // Between sending and reading: the login has to leave through TLS, and the reply comes back
  // plain.
  if (login_only) state->end_tls();
  auto reply = state->read_message();
  if (!reply) return std::unexpected(reply.error());
  auto parsed = parse_answer(reply->second);
  if (!parsed) return std::unexpected(parsed.error());
  // Checked before the acknowledgement, so a refused login shows the server's own reason instead
  // of the general text.
  if (!parsed->errors.empty()) return std::unexpected(server_error(*parsed));
  if (!parsed->login_ack) return std::unexpected(protocol_error("the server did not accept the login"));
  routing = parsed->routing;
  return state;
}

}  // namespace

TdsClient::TdsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where `State` is complete, because destroying a `unique_ptr` needs the full type.
TdsClient::TdsClient(TdsClient&&) noexcept = default;
TdsClient& TdsClient::operator=(TdsClient&&) noexcept = default;
TdsClient::~TdsClient() = default;

// False for a moved-from client and also when only the login was encrypted, as `end_tls` has set
// the framing back.
bool TdsClient::encrypted() const noexcept { return state_ && state_->framing == State::Framing::Tls; }

std::expected<TdsClient, TdsError> TdsClient::open(const TdsConfig& config, Clock::time_point deadline,
                                                   std::stop_token cancel) {
  std::uint16_t port = config.port;
  // A named instance takes precedence: the port found through the Browser replaces the configured
  // one.
  if (config.instance) {
    auto found = browse_instance_port(config.host, config.browser_port, *config.instance, deadline, cancel);
    if (!found) return std::unexpected(found.error());
    port = *found;
  }
  std::optional<std::pair<std::string, std::uint16_t>> routing;
  auto state = login_once(config, config.host, port, deadline, cancel, routing);
  if (!state) return std::unexpected(state.error());
  if (routing) {
    // Only one redirection is followed; a routing answer of the second server lands in `again` and
    // is ignored. The first connection stays open until the second sign-in has ended.
    std::optional<std::pair<std::string, std::uint16_t>> again;
    state = login_once(config, routing->first, routing->second, deadline, cancel, again);
    if (!state) return std::unexpected(state.error());
  }
  return TdsClient(std::move(*state));
}

std::expected<TdsRows, TdsError> TdsClient::run(std::string_view statement, Clock::time_point deadline,
                                                std::stop_token cancel) {
  // Replaces the limits left by the sign-in or the previous statement. Requires a client that was
  // not moved from. Statements go one at a time, and after a failed send or read the stream may
  // stand in the middle of a message, so the client should then be dropped.
  state_->deadline = deadline;
  state_->cancel = std::move(cancel);
  if (auto sent = state_->send_packets(kSqlBatch, batch_payload(statement)); !sent) return std::unexpected(sent.error());
  auto reply = state_->read_message();
  if (!reply) return std::unexpected(reply.error());
  auto parsed = parse_answer(reply->second);
  if (!parsed) return std::unexpected(parsed.error());
  // One error fails the statement, and rows received before it are discarded.
  if (!parsed->errors.empty()) return std::unexpected(server_error(*parsed));
  return std::move(parsed->rows);
}

std::expected<std::uint16_t, TdsError> browse_instance_port(const std::string& host, std::uint16_t browser_port,
                                                            std::string_view instance, Clock::time_point deadline,
                                                            std::stop_token cancel) {
  AddressList addresses;
  if (auto resolved = resolve(host, browser_port, SOCK_DGRAM, addresses); !resolved) {
    return std::unexpected(resolved.error());
  }
  // Only the first address is asked, with a single datagram; `resolve` guarantees that the list is
  // not empty.
  const addrinfo* a = addresses.list;
  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return std::unexpected(errno_error(errno));
  // Closes the socket on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The request is the byte 04, the instance name and a closing zero byte.
  std::string request = "\x04";
  request += instance;
  request.push_back('\0');
  if (::sendto(fd, request.data(), request.size(), 0, a->ai_addr, a->ai_addrlen) < 0) {
    return std::unexpected(errno_error(errno));
  }
  for (;;) {
    if (auto waited = wait_fd(fd, POLLIN, deadline, cancel); !waited) return std::unexpected(waited.error());
    // Large enough for any UDP datagram. One `recv` takes exactly one datagram, and a shorter
    // buffer would lose the rest of it.
    std::array<char, 65536> buffer{};
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_error(errno));
    }
    // The answer starts with 05 and a 2-byte length. The length is not used, because the
    // datagram's own size already bounds the text.
    if (n < 3 || buffer[0] != 0x05) return std::unexpected(protocol_error("the SQL Server Browser's answer could not be read"));
    // "ServerName;H;InstanceName;I;IsClustered;No;Version;V;tcp;PORT;;"
    const std::string text(buffer.data() + 3, static_cast<std::size_t>(n) - 3);
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const auto semi = text.find(';', start);
      // Without another semicolon `semi` is `npos` and `substr` takes the rest. "tcp;1433;;" gives
      // "tcp", "1433" and two empty fields.
      fields.push_back(text.substr(start, semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // Fields are pairs of name and value, so a name is looked for at even positions only; a value
    // that happens to read "tcp" is not mistaken for one.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      // Names compare without regard to ASCII case. An answer about another instance ends the
      // search before its port is reached, which leads to the error below.
      if (ascii_lower(fields[i]) == "instancename" && ascii_lower(fields[i + 1]) != ascii_lower(std::string(instance))) {
        break;
      }
      if (fields[i] == "tcp") {
        int port = 0;
        for (const char c : fields[i + 1]) {
          if (c < '0' || c > '9') return std::unexpected(protocol_error("the SQL Server Browser named no TCP port"));
          port = port * 10 + (c - '0');
          // Stops while the number is still small, so a long run of digits cannot overflow the
          // `int`. Such a value, like 0 or an empty field, then fails the range check.
          if (port > 65535) break;
        }
        if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
      }
    }
    return std::unexpected(tds_io_error(fmt::format("the SQL Server Browser named no TCP port of instance {}", instance)));
  }
}

}  // namespace quelt::engines
