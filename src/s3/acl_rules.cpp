/*
 * Turns an object's ACL grants and tags into header values for a later write. Grants pass through
 * grant_header_entry one at a time and are sorted by permission into AclGrantLists, whose
 * to_headers then joins each list. Conversion is all or nothing: the first grant that cannot be
 * expressed ends it with an error, so no partly filled lists reach the caller. Tags are
 * percent-encoded pair by pair before being joined.
 */
#include "s3/acl_rules.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quelt::s3 {
namespace {

std::optional<std::string> joined(const std::vector<std::string>& entries) {
  if (entries.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(entries, ", "));
}

// Whether the UTF-8 text holds a C0 or C1 control character (C1 controls are U+0080–U+009F,
// encoded as 0xC2 0x80–0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // 0xC2 must be looked at together with its next byte: 0x80–0x9F are also ordinary continuation
    // bytes, as in "À" (0xC3 0x80), which passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

s3::GrantHeaders AclGrantLists::to_headers() const {
  s3::GrantHeaders headers;
  headers.full_control = joined(full_control);
  headers.read = joined(read);
  headers.read_acp = joined(read_acp);
  headers.write_acp = joined(write_acp);
  return headers;
}

std::expected<std::string, AppError> grant_header_entry(std::string_view kind, std::string_view value) {
  // Refused rather than escaped, because the escaping below covers only backslash and quote, and a
  // line break cannot stand inside a header value.
  if (has_control_character(value)) {
    return std::unexpected(AppError::invalid_content("Object ACL contains an invalid control character"));
  }
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return fmt::format("{}=\"{}\"", kind, escaped);
}

std::expected<AclGrantLists, AppError> grants_to_acl_headers(const std::optional<std::vector<s3::Grant>>& grants) {
  AclGrantLists lists;
  if (!grants) return lists;
  for (const auto& grant : *grants) {
    // This comes before the type and permission checks, so an incomplete grant is skipped even if
    // its type is one that would otherwise fail.
    if (!grant.grantee || !grant.permission) continue;
    const auto& grantee = *grant.grantee;
    // A missing type becomes an empty string and ends in the unsupported branch.
    const std::string type = grantee.type.value_or("");
    // Starts as an error since a default-constructed expected would hold an empty string as a
    // success; each branch below either assigns it or returns.
    std::expected<std::string, AppError> entry = std::unexpected(AppError::invalid_content(""));
    if (type == "CanonicalUser") {
      if (!grantee.id) return std::unexpected(AppError::invalid_content("Object ACL canonical user is missing its ID"));
      entry = grant_header_entry("id", *grantee.id);
    } else if (type == "Group") {
      if (!grantee.uri) return std::unexpected(AppError::invalid_content("Object ACL group grantee is missing its URI"));
      entry = grant_header_entry("uri", *grantee.uri);
    } else if (type == "AmazonCustomerByEmail") {
      if (!grantee.email_address) {
        return std::unexpected(AppError::invalid_content("Object ACL email grantee is missing its address"));
      }
      entry = grant_header_entry("emailAddress", *grantee.email_address);
    } else {
      return std::unexpected(
          AppError::invalid_content(fmt::format("Cannot safely preserve unsupported ACL grantee type '{}'", type)));
    }
    if (!entry) return std::unexpected(std::move(entry.error()));

    const std::string& permission = *grant.permission;
    if (permission == "FULL_CONTROL") {
      lists.full_control.push_back(std::move(*entry));
    } else if (permission == "READ") {
      lists.read.push_back(std::move(*entry));
    } else if (permission == "READ_ACP") {
      lists.read_acp.push_back(std::move(*entry));
    } else if (permission == "WRITE_ACP") {
      lists.write_acp.push_back(std::move(*entry));
    } else {
      // WRITE ends here too, as it has no list to go to.
      return std::unexpected(AppError::invalid_content(
          fmt::format("Cannot safely preserve unsupported object ACL permission '{}'", permission)));
    }
  }
  return lists;
}

namespace {

void percent_encode(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Without the cast, a byte above 0x7F could be negative where char is signed and index outside
    // kHex. As unsigned, 0xC3 gives "%C3": 0xC3 >> 4 is 12 ('C') and the low half is 3.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

std::string encode_tag_pair(const s3::Tag& tag) {
  std::string out;
  percent_encode(out, tag.key);
  out += '=';
  percent_encode(out, tag.value);
  return out;
}

std::optional<std::string> encode_tagging_header(const std::vector<s3::Tag>& tags) {
  if (tags.empty()) return std::nullopt;
  std::string out;
  for (const auto& tag : tags) {
    // A pair holds at least its "=", so out is empty only before the first tag. Any "&" or "="
    // inside a key or value is already encoded (%26, %3D) and cannot be taken for a separator.
    if (!out.empty()) out += '&';
    out += encode_tag_pair(tag);
  }
  return out;
}

}  // namespace quelt::s3
