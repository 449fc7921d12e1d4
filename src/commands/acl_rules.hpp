#pragma once
// The carry-over rules of rewrites and copies (grant headers, tagging header) live in the S3
// layer, where the transfer queue uses them too; the commands name them here.

#include "s3/acl_rules.hpp"

namespace quelt::commands {

using s3::AclGrantLists;
using s3::encode_tag_pair;
using s3::encode_tagging_header;
using s3::grant_header_entry;
using s3::grants_to_acl_headers;

}  // namespace quelt::commands
