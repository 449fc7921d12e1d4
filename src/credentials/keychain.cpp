/*
 * Pairs each kind of credential store failure with its finished text. The constructor is private,
 * so new failures come from these factories and a kind cannot get another kind's wording.
 */
#include "credentials/keychain.hpp"

#include <fmt/format.h>

namespace quelt::credentials {

KeychainFailure KeychainFailure::platform(std::string_view detail) {
  return {KeychainFailureKind::PlatformFailure, fmt::format("Platform secure storage failure: {}", detail)};
}
// Keep `detail` word for word: the Secret Service connection loop searches this text for the
// vanished-item message to decide whether to try again.
KeychainFailure KeychainFailure::no_access(std::string_view detail) {
  return {KeychainFailureKind::NoStorageAccess, fmt::format("Couldn't access platform secure storage: {}", detail)};
}
KeychainFailure KeychainFailure::no_entry() {
  return {KeychainFailureKind::NoEntry, "No matching entry found in secure storage"};
}
KeychainFailure KeychainFailure::bad_encoding() { return {KeychainFailureKind::BadEncoding, "Data is not UTF-8 encoded"}; }
// For example, "account" and 255 give "Attribute 'account' is longer than platform limit of 255
// chars".
KeychainFailure KeychainFailure::too_long(std::string_view attribute, std::size_t limit) {
  return {KeychainFailureKind::TooLong,
          fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}
KeychainFailure KeychainFailure::invalid(std::string_view attribute, std::string_view reason) {
  return {KeychainFailureKind::Invalid, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
}
KeychainFailure KeychainFailure::ambiguous(std::size_t count, std::string_view list) {
  return {KeychainFailureKind::Ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, list)};
}

}  // namespace quelt::credentials
