/*
 * Plays the server side of TDS on a loopback port. A single thread accepts connections and serves
 * them one after another: prelogin, login, then SQL batches, each answered with the tokens that
 * options_.batches returns. The static builders make token streams and send_reply() frames them as
 * a packet. What clients offered and asked is recorded under mutex_, so a test can read it while
 * the thread runs.
 */
#include "support/tds_stand_in.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelt::testing {
namespace {

constexpr std::uint8_t kPrelogin = 0x12;
constexpr std::uint8_t kLogin7 = 0x10;
constexpr std::uint8_t kSqlBatch = 0x01;

// Numbers inside tokens are little-endian, unlike the length in a packet's header.
void put_u16le(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// UTF-16LE of an ASCII or UTF-8 text of the basic plane.
std::string utf16(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    // Masks join the payload bits of a UTF-8 sequence: C3 A9 gives 0xE9, written as E9 00. A lead
    // byte whose sequence is cut off by the end of the text is taken as a character by itself.
    if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      n = 2;
    }
    put_u16le(out, static_cast<std::uint16_t>(cp));
    i += n;
  }
  return out;
}
// Each 16-bit unit becomes one to three UTF-8 bytes: AC 20 is 0x20AC and gives E2 82 AC. An odd
// last byte is dropped.
std::string from_utf16(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t cp =
        static_cast<unsigned char>(bytes[i]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// recv may return part of what was asked, so this loops until all is there; false means the peer
// closed or the read failed.
bool read_exact(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One message: the packets up to the one marked as the last.
bool read_message(int fd, std::uint8_t& type, std::string& payload) {
  payload.clear();
  for (;;) {
    char header[8];
    if (!read_exact(fd, header, 8)) return false;
    type = static_cast<std::uint8_t>(header[0]);
    // The length is big-endian and counts the 8 header bytes too: 00 2F is 47, which leaves 39 of
    // payload. A value below 8 would wrap in the subtraction.
    const std::size_t length = (static_cast<std::uint8_t>(header[2]) << 8) | static_cast<std::uint8_t>(header[3]);
    if (length < 8) return false;
    std::string part(length - 8, '\0');
    if (!read_exact(fd, part.data(), part.size())) return false;
    payload += part;
    if (static_cast<std::uint8_t>(header[1]) & 0x01) return true;
  }
}

void send_reply(int fd, const std::string& payload) {
  // Type 4 is a server's reply and status 1 marks the last packet. The whole reply goes in one
  // packet with a 16-bit length, so a payload may have at most 65,527 bytes.
  std::string packet{'\x04', '\x01'};
  const auto length = static_cast<std::uint16_t>(payload.size() + 8);
  packet.push_back(static_cast<char>(length >> 8));
  packet.push_back(static_cast<char>(length & 0xFF));
  // The explicit length is needed because the text starts with a zero byte, which would end a
  // plain C string.
  packet += std::string("\0\0\x01\0", 4);
  packet += payload;
  ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
}

// The prelogin starts with entries of 5 bytes (option, offset, length), ended by 0xFF. Option 1 is
// encryption, and its offset counts from the payload's start. Returns -1 when the option is absent
// or points outside the payload.
int offered_encryption(const std::string& payload) {
  for (std::size_t i = 0; i + 5 <= payload.size() && static_cast<std::uint8_t>(payload[i]) != 0xFF; i += 5) {
    if (payload[i] == 0x01) {
      const std::size_t offset =
          (static_cast<std::uint8_t>(payload[i + 1]) << 8) | static_cast<std::uint8_t>(payload[i + 2]);
      return offset < payload.size() ? static_cast<std::uint8_t>(payload[offset]) : -1;
    }
  }
  return -1;
}

}  // namespace

std::string TdsStandIn::error_token(std::int32_t number, std::string_view text) {
  const std::string message = utf16(text);
  std::string body;
  put_u32le(body, static_cast<std::uint32_t>(number));
  body += '\x01';  // state
  body += '\x10';  // class
  // Counts UTF-16 units, not bytes: "Hi" is 2 here but takes 4 bytes.
  put_u16le(body, static_cast<std::uint16_t>(message.size() / 2));
  body += message;
  body += '\x00';  // server name
  body += '\x00';  // procedure name
  // The line number, 4 bytes wide since TDS 7.2.
  put_u32le(body, 1);
  std::string token{'\xAA'};
  put_u16le(token, static_cast<std::uint16_t>(body.size()));
  return token + body;
}

std::string TdsStandIn::done_token(bool error) {
  std::string token{'\xFD'};
  // Status bit 0x0002 reports an error; the command and an 8-byte row count follow, both zero.
  put_u16le(token, error ? 0x0002 : 0x0000);
  put_u16le(token, 0);
  token += std::string(8, '\0');
  return token;
}

std::string TdsStandIn::rows_tokens(const std::vector<std::string>& columns,
                                    const std::vector<std::vector<std::string>>& rows) {
  std::string out{'\x81'};
  put_u16le(out, static_cast<std::uint16_t>(columns.size()));
  for (const auto& name : columns) {
    put_u32le(out, 0);       // user type
    put_u16le(out, 0x0001);  // nullable
    out += '\xE7';           // NVARCHAR
    // The column's greatest length in bytes, so 256 UTF-16 units.
    put_u16le(out, 512);
    out += std::string("\x09\x04\xD0\x00\x34", 5);  // collation
    const std::string wide = utf16(name);
    // A name's length is one byte counting UTF-16 units, while a value's below is two bytes
    // counting bytes: "ab" has 2 as a name and 4 as a value.
    out += static_cast<char>(wide.size() / 2);
    out += wide;
  }
  for (const auto& row : rows) {
    out += '\xD1';
    // A row carries no count of its values, so it must have one for each column. An empty string
    // goes out with length 0, which is not NULL.
    for (const auto& value : row) {
      const std::string wide = utf16(value);
      put_u16le(out, static_cast<std::uint16_t>(wide.size()));
      out += wide;
    }
  }
  return out + done_token();
}

TdsStandIn::TdsStandIn(Options options) : options_(std::move(options)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 8);
  // The port was left 0, so the system chose a free one; this asks which.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket listens and the port is known, so a test can connect as soon as
  // the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

TdsStandIn::~TdsStandIn() {
  // Set before the shutdowns, so the loops they wake find it and end. The descriptors are closed
  // only after the join; otherwise the thread could use a number that had been given to another
  // file.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    for (const int c : clients_) ::shutdown(c, SHUT_RDWR);
  }
  thread_.join();
  ::close(fd_);
  for (const int c : clients_) ::close(c);
}

std::vector<int> TdsStandIn::offered() {
  std::lock_guard lock(mutex_);
  return offered_;
}

std::vector<std::string> TdsStandIn::statements() {
  std::lock_guard lock(mutex_);
  return statements_;
}

void TdsStandIn::serve() {
  while (!stop_) {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    {
      std::lock_guard lock(mutex_);
      // clients_ owns the descriptor: the connection stays open after serve_client() returns,
      // until the destructor closes it. A silent server keeps it too but never answers.
      clients_.push_back(client);
    }
    if (!options_.silent) serve_client(client);
  }
}

void TdsStandIn::serve_client(int client) {
  std::uint8_t type = 0;
  std::string payload;
  if (!read_message(client, type, payload) || type != kPrelogin) return;
  {
    std::lock_guard lock(mutex_);
    offered_.push_back(offered_encryption(payload));
  }
  // VERSION and ENCRYPTION ("not supported"), then the terminator.
  std::string answer{'\x00', '\x00', '\x0B', '\x00', '\x06', '\x01', '\x00', '\x11', '\x00', '\x01', '\xFF'};
  // Offsets count from the payload's start. The table takes 5 + 5 + 1 = 11 bytes, so the version's
  // six bytes start at 0x0B and the encryption byte at 0x11, which is 17.
  answer += std::string("\x10\x00\x03\xE8\x00\x00", 6);
  answer.push_back('\x02');
  send_reply(client, answer);
  if (!read_message(client, type, payload) || type != kLogin7) return;  // a TLS hello ends it
  if (!options_.accept_login) {
    send_reply(client, error_token(18456, "Login failed for user 'sa'.") + done_token(true));
    return;
  }
  std::string ack{'\xAD'};
  std::string body{'\x01'};  // interface
  body += std::string("\x74\x00\x00\x04", 4);  // TDS 7.4
  const std::string program = utf16("Stand-in");
  body += static_cast<char>(program.size() / 2);
  body += program;
  body += std::string("\x10\x00\x03\xE8", 4);
  // The token's length covers what follows it, so the body is built first.
  put_u16le(ack, static_cast<std::uint16_t>(body.size()));
  send_reply(client, ack + body + done_token());
  while (!stop_ && read_message(client, type, payload)) {
    if (type != kSqlBatch || payload.size() < 4) return;
    // A batch starts with a header block whose little-endian length includes itself; the statement
    // follows. With 22 there, the text starts at byte 22. The min keeps substr from throwing when
    // the length exceeds the payload.
    const std::size_t headers = static_cast<unsigned char>(payload[0]) | (static_cast<unsigned char>(payload[1]) << 8);
    const std::string statement = from_utf16(std::string_view(payload).substr(std::min(headers, payload.size())));
    {
      std::lock_guard lock(mutex_);
      statements_.push_back(statement);
    }
    // Without a callback, every batch succeeds with no rows.
    const Answer reply = options_.batches ? options_.batches(statement) : Answer{done_token(), false};
    if (reply.hang) {
      char byte = 0;
      // Reads and drops whatever the client sends, a cancel request included, until it disconnects
      // or the destructor shuts the socket down.
      while (!stop_ && ::recv(client, &byte, 1, 0) > 0) {
      }
      return;
    }
    send_reply(client, reply.tokens);
  }
}

}  // namespace quelt::testing
