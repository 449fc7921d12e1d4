#pragma once
// The nginx test web server that scripts/servers.sh starts (scripts/web-server), as the tests
// see it, and the environment that lets the test build of the program reach it.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/s3_env.hpp"

namespace quelt::testing {

struct WebServerEnv {
  std::string http;   // "http://web.quelt.test:PORT"
  std::string other;  // the second origin
  std::string https;
  std::string ca_file;
  std::string hosts;  // "name=address;..."
  std::filesystem::path root;

  /// What quelt-data-webtest reads: the host table and the test certificate authority.
  [[nodiscard]] std::map<std::string, std::string> program_env() const {
    return {{"QUELT_TEST_WEB_HOSTS", hosts}, {"QUELT_TEST_WEB_CA_FILE", ca_file}};
  }
  /// The loopback port of the plain-http listener.
  [[nodiscard]] std::uint16_t http_port() const {
    return static_cast<std::uint16_t>(std::stoi(http.substr(http.rfind(':') + 1)));
  }
};

inline std::optional<WebServerEnv> web_server_env() {
  const auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  WebServerEnv env{get("WEB_HTTP_URL"), get("WEB_OTHER_URL"), get("WEB_HTTPS_URL"), get("WEB_CA_FILE"),
                   get("WEB_HOSTS"), get("WEB_ROOT")};
  if (env.http.empty() || env.https.empty() || env.root.empty()) return std::nullopt;
  return env;
}

}  // namespace quelt::testing

#define QUELT_LOAD_WEB_ENV(target)                                                          \
  target = ::quelt::testing::web_server_env();                                              \
  if (!target) {                                                                            \
    if (::quelt::testing::servers_required()) FAIL() << "WEB_HTTP_URL is not set";         \
    GTEST_SKIP() << "no web server: WEB_HTTP_URL is not set (scripts/test starts one)";    \
  }
