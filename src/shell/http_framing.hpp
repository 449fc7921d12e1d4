#pragma once
// The strict reading of a request head that the channel applies before anything else: headers
// that two parties could read two ways (a second Host or Origin, a Transfer-Encoding that is not
// plain chunked, Transfer-Encoding beside Content-Length) refuse the request.

#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

namespace quelt::shell {

/// Why a request head is refused: the status and a short text for the answer.
struct FramingRefusal {
  boost::beast::http::status status;
  std::string_view text;
};

/// The refusal of a request head, or none when it may be read:
///   - a second Host or a second Origin header: 400;
///   - Transfer-Encoding together with Content-Length: 400;
///   - a Transfer-Encoding list that is not a list of codings (an empty element, a character
///     outside a token, a broken parameter): 400;
///   - a coding other than chunked: 501;
///   - chunked more than once, or with parameters: 400.
/// Transfer-Encoding may thus only be "chunked" (any letter case, blanks around it).
std::optional<FramingRefusal> framing_refusal(const boost::beast::http::fields& headers);

}  // namespace quelt::shell
