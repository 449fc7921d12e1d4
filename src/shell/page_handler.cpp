#include "shell/page_handler.hpp"

namespace quelt::shell {

PageAnswer NotFoundPageHandler::serve(const PageRequest& /*request*/) const {
  return PageAnswer{
      .status = 404,
      .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
      .body = "Not found",
      .content_security_policy = std::string(kDefaultContentSecurityPolicy),
  };
}

}  // namespace quelt::shell
