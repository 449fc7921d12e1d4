#pragma once
// The time limits every S3 request gets for what its caller leaves open, so that no request waits
// for ever on a server that accepts and then stays silent. A caller that sets a limit of its own
// (GetBucketLocation's 10 s, a bucket action's 120 s, ...) keeps it; these only fill the gaps. They
// are generous on purpose: they must never end a request on a slow but working link.

#include <chrono>
#include <optional>

#include "net/http.hpp"

namespace quelt::s3 {

/// Name lookup, TCP and TLS together. A working link connects in well under a second; 30 s leaves
/// room for four SYN retransmissions (1, 3, 7, 15 s) and a slow TLS handshake.
inline constexpr std::chrono::seconds kConnectTimeout{30};
/// From the whole request sent to the head of the answer. Services answer slow operations (copies,
/// multipart completion) with an early head and keep-alive bytes in the body, so two minutes of
/// silence before the head means the server is not working on the request. The same figure as the
/// bucket actions' whole-request limit.
inline constexpr std::chrono::seconds kResponseHeadTimeout{120};
/// No byte moving while a body is sent or read. TCP's own retransmission back-off stays well below
/// a minute on a lossy but working link.
inline constexpr std::chrono::seconds kIdleTimeout{60};

/// The three limits above as one set; no total, since a download may take hours.
inline constexpr net::Timeouts kRequestLimits{kConnectTimeout, kResponseHeadTimeout, kIdleTimeout, std::nullopt};

/// The limits `dispatch` fills in. Defined outside quelt_core: the program's definition
/// (src/program_request_limits.cpp) answers `kRequestLimits`; a test build of the program links
/// shorter ones so that its tests of silent servers need not wait minutes.
const net::Timeouts& default_request_limits();

}  // namespace quelt::s3
