#pragma once
// What a rewrite or copy of an object must carry over besides its bytes: its ACL grants as the
// grant headers of the write, and its tags as the tagging header. Also the grants as the
// interface shows them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "s3/types.hpp"

namespace quelt::s3 {

/// The grantee entries of the four grant headers an object write can carry (there is no
/// header for WRITE on objects), each entry made by `grant_header_entry`.
struct AclGrantLists {
  std::vector<std::string> full_control;
  std::vector<std::string> read;
  std::vector<std::string> read_acp;
  std::vector<std::string> write_acp;

  /// The headers' values: each list's entries joined with ", "; an empty list sets no header.
  [[nodiscard]] s3::GrantHeaders to_headers() const;
};

/// `kind="value"` with backslashes and double quotes escaped; `InvalidContent` "Object ACL
/// contains an invalid control character" for U+0000–U+001F and U+007F–U+009F.
std::expected<std::string, AppError> grant_header_entry(std::string_view kind, std::string_view value);

/// The grants of a GetObjectAcl answer (none counts as empty) as grant header lists, or the
/// `InvalidContent` of the first grant that cannot be carried over faithfully. Grants without
/// a grantee or a permission are skipped.
std::expected<AclGrantLists, AppError> grants_to_acl_headers(const std::optional<std::vector<s3::Grant>>& grants);

/// One tag as "key=value", both percent-encoded byte by byte outside A–Z a–z 0–9 - . _ ~.
std::string encode_tag_pair(const s3::Tag& tag);
/// The tagging header of a write: the pairs joined with "&"; none when there are no tags.
std::optional<std::string> encode_tagging_header(const std::vector<s3::Tag>& tags);

}  // namespace quelt::s3
