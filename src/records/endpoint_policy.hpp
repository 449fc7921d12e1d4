#pragma once
// `EndpointPolicy`, the answer of `get_endpoint_policy`: which kinds of profile the interface may
// offer. Compact only.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace quelt::records {

struct EndpointPolicy {
  /// Endpoints that count as the maker's own service.
  std::vector<std::string> quelt_endpoints;
  /// Endpoint preset for new profiles.
  std::string default_endpoint;
  /// Other S3-compatible endpoints may be entered.
  bool custom_endpoints = true;
  /// The AWS credential kinds may be offered.
  bool aws_profiles = false;
  friend bool operator==(const EndpointPolicy&, const EndpointPolicy&) = default;
};
constexpr auto record_layout(std::type_identity<EndpointPolicy>) {
  using E = EndpointPolicy;
  return record<E>("EndpointPolicy", field<&E::quelt_endpoints>("quelt_endpoints"),
                   field<&E::default_endpoint>("default_endpoint"), field<&E::custom_endpoints>("custom_endpoints"),
                   field<&E::aws_profiles>("aws_profiles"));
}

/// The policy of this build around the maker's default endpoint (a setting): that endpoint is
/// the only one of the maker's, custom endpoints are allowed, the AWS kinds are not.
inline EndpointPolicy make_endpoint_policy(std::string default_endpoint) {
  EndpointPolicy policy;
  policy.quelt_endpoints.push_back(default_endpoint);
  policy.default_endpoint = std::move(default_endpoint);
  return policy;
}

}  // namespace quelt::records
