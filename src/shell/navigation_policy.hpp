#pragma once
// Where the web view may go. The view shows only the pages of its own origin (the command
// channel's address); everything else the page or a preview inside it tries to open is taken out
// of the view and, when it is a web or mail link, given to the desktop's handler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::shell {

/// The origin of a URL: scheme, host and port, lower-cased, with the scheme's default port made
/// explicit.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const Origin&, const Origin&) = default;
};

/// The origin of an absolute http or https URL; for a "blob:" URL the origin of the URL inside
/// it. None for every other URL and for text that is not a well-formed URL (user info, a bad
/// port, a character that has no place in an authority).
std::optional<Origin> origin_of(std::string_view url);

/// Whether `url` may be handed to the desktop's handler: an http, https or mailto URL. Local
/// files, custom schemes and script URLs never are, whoever asks.
bool is_external_link(std::string_view url);

/// `url` cut down to what may go into a log: the origin of a web URL, the scheme of any other.
/// Paths and queries can hold the channel's token or a signed address.
std::string loggable_url(std::string_view url);

/// The moment at which a navigation is judged.
enum class NavigationStage {
  /// A navigation is about to start, in the page or in a frame inside it; the frame is not known
  /// yet.
  Request,
  /// The response that would become the view's page has arrived (the main frame's document).
  MainFrameResponse,
  /// The page asks for a new window (window.open, a link with a target of its own).
  NewWindow,
};

enum class NavigationVerdict {
  Allow,           ///< the view goes ahead
  OpenExternally,  ///< cancelled in the view; the URL goes to the desktop's handler
  Refuse,          ///< cancelled; nothing else happens
};

/// The decision for a navigation to `url` while the view's own origin is `own`.
/// - Request: pages and frames may start loading web content (frames show previews over https
///   and http); mail links go out; every other scheme is refused.
/// - MainFrameResponse: only a document of the own origin becomes the page; a web page of
///   another origin goes out.
/// - NewWindow: no window is ever created; a link of the own origin is loaded in the view
///   (Allow), a web or mail link goes out, anything else is refused.
NavigationVerdict decide_navigation(const Origin& own, std::string_view url, NavigationStage stage);

}  // namespace quelt::shell
