#pragma once
// Storage profiles for tests of the S3 layer.

#include <chrono>
#include <optional>
#include <string>

#include "records/profile.hpp"

namespace quelt::testing {

/// A `CustomEndpoint` profile of `endpoint` with the given id, save time (seconds since the
/// epoch; none: never saved) and region.
inline records::Profile custom_profile(std::string endpoint, std::string id = "p1",
                                       std::optional<long long> saved_at = 1'700'000'000,
                                       std::optional<std::string> region = std::nullopt,
                                       std::string access_key = "AK", std::string secret = "SK") {
  records::Profile p;
  p.id = std::move(id);
  p.name = "Test " + p.id;
  p.credential_type =
      records::credential::CustomEndpoint{std::move(endpoint), std::move(access_key), records::SecretInput(std::move(secret))};
  p.region = std::move(region);
  if (saved_at) p.updated_at = records::UtcTime(std::chrono::seconds(*saved_at));
  return p;
}

}  // namespace quelt::testing
