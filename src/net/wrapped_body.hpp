#pragma once
// A request body that wraps another to count or pace what is sent. A read that is not the
// send (the payload hash a signature needs over plain HTTP) goes to `plain()` instead, so it
// is neither counted nor paced and the send starts from the first byte.

#include "net/http.hpp"

namespace quelt::net {

class WrappedBody : public BodySource {
 public:
  /// The wrapped body itself; rewound by whoever reads it.
  virtual BodySource& plain() = 0;
};

}  // namespace quelt::net
