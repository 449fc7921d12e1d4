/*
 * Judges a request head by four fields, Host, Origin, Transfer-Encoding and Content-Length, and
 * returns the first refusal that applies. Without a Transfer-Encoding field the check ends early.
 * Otherwise each list element goes through one parser, and the codings found are judged only once
 * all lists have parsed, so a malformed list outranks an unknown coding.
 */
#include "shell/http_framing.hpp"

#include <cstddef>
#include <iterator>

#include <boost/beast/core/string.hpp>

#include "base/text.hpp"

namespace quelt::shell {

namespace http = boost::beast::http;

namespace {

constexpr FramingRefusal kSecondHost{http::status::bad_request, "The request has more than one Host header"};
constexpr FramingRefusal kSecondOrigin{http::status::bad_request, "The request has more than one Origin header"};
constexpr FramingRefusal kLengthAndCoding{http::status::bad_request,
                                          "The request has both Transfer-Encoding and Content-Length"};
constexpr FramingRefusal kBadCodingList{http::status::bad_request, "The request's Transfer-Encoding is malformed"};
constexpr FramingRefusal kUnknownCoding{http::status::not_implemented,
                                        "The only transfer coding taken is chunked"};


// RFC 9110 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// A parameter value: a token or a quoted string.
bool is_parameter_value(std::string_view s) {
  if (is_token(s)) return true;
  // The size test comes first because a lone quote would pass as both the opening and the closing
  // one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      // Skips the escaped character, which must lie before the closing quote: in "a\" the
      // backslash takes the last quote, so the value has no end and is refused.
      if (++i + 1 >= s.size()) return false;
    } else if (c == '"' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return true;
}

// The name is a view into the header's value, so it must not outlive the fields it was parsed
// from.
struct Coding {
  std::string_view name;
  bool has_parameters = false;
};

// One element of the list: `token *( OWS ";" OWS token "=" value )`; none when malformed. A
// quoted value holding ";" or "," is refused with the rest: no coding we could take has one.
std::optional<Coding> parse_coding(std::string_view element) {
  Coding coding;
  const auto semicolon = element.find(';');
  coding.name = trim_spaces_and_tabs(element.substr(0, semicolon));
  if (!is_token(coding.name)) return std::nullopt;
  // At the top of each turn the rest is empty or starts with ";", which is what makes dropping one
  // character safe. For "chunked;a=1;b=2" it is ";a=1;b=2", then ";b=2", then empty.
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    const auto next = rest.find(';');
    const std::string_view parameter = trim_spaces_and_tabs(rest.substr(0, next));
    const auto equals = parameter.find('=');
    // Blanks are trimmed around the whole parameter but not around "=", so "a =1" fails, as does
    // the empty parameter a trailing ";" leaves.
    if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals)) ||
        !is_parameter_value(parameter.substr(equals + 1))) {
      return std::nullopt;
    }
    coding.has_parameters = true;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return coding;
}

}  // namespace

std::optional<FramingRefusal> framing_refusal(const http::fields& headers) {
  if (headers.count(http::field::host) > 1) return kSecondHost;
  if (headers.count(http::field::origin) > 1) return kSecondOrigin;
  const auto codings = headers.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return std::nullopt;
  if (headers.count(http::field::content_length) > 0) return kLengthAndCoding;

  // The tallies run across all Transfer-Encoding fields, so two fields of "chunked" each count as
  // two, just like one field of "chunked, chunked".
  std::size_t chunked = 0;
  bool chunked_with_parameters = false;
  bool unknown = false;
  for (auto field = codings.first; field != codings.second; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    for (;;) {
      const auto comma = list.find(',');
      // A trailing comma still leaves one more turn with an empty element, so "chunked," is
      // refused as malformed.
      const auto coding = parse_coding(list.substr(0, comma));
      if (!coding) return kBadCodingList;
      if (boost::beast::iequals(coding->name, "chunked")) {
        ++chunked;
        chunked_with_parameters |= coding->has_parameters;
      } else {
        unknown = true;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Tested before the chunked count: "gzip, chunked, chunked" answers 501, not 400.
  if (unknown) return kUnknownCoding;
  if (chunked > 1 || chunked_with_parameters) return kBadCodingList;
  return std::nullopt;
}

}  // namespace quelt::shell
