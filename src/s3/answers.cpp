/*
 * Reads S3's XML answers and date texts into result structs, and builds the XML bodies of
 * requests. The answer readers share one shape: parse into a Document, return its error if there
 * is one, look up the expected root element, then copy children out through the small typed
 * helpers. A broken document or a wrong root fails the whole read, while a missing or unreadable
 * field just stays none, so callers must check the fields they depend on. Writers build their text
 * directly and pass caller-supplied strings through xml_escape.
 */
#include "s3/answers.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace quelt::s3 {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Succeeds only if the whole text is one number that fits Int: "12a", " 12", "+12" and
// out-of-range values fail. A minus sign is accepted for signed types, so ranges are checked by
// the caller.
template <class Int>
bool parse_int(std::string_view text, Int& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Joins calendar fields into a UTC time, or gives none if they name no real date or time of day.
std::optional<Timestamp> make_time(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t us) {
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds; the sum
  // below carries it over, so 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  return Timestamp(std::chrono::sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

/// An XML document parsed from a copy of the answer (pugixml parses in place).
struct Document {
  pugi::xml_document doc;
  // Empty after a successful parse. Test it before using root: pugixml can keep the part of the
  // tree it read before the error.
  std::string error;

  explicit Document(std::string_view xml) {
    // load_buffer makes its own copy, so the caller's view is left unchanged. Nodes point into doc
    // and are valid only while this Document lives. parse_ws_pcdata_single keeps whitespace that
    // is an element's only content, so a delimiter or key of one space reads as " " and not as
    // empty.
    const auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result) error = fmt::format("the answer is not XML ({})", result.description());
  }
  /// The root element when its name is `name`.
  [[nodiscard]] pugi::xml_node root(const char* name) const { return doc.child(name); }
};

// Tells absent from empty: no element gives none, while an element without text gives an empty
// string, because child_value returns "" there.
std::optional<std::string> text_of(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node node = parent.child(name);
  if (!node) return std::nullopt;
  return std::string(node.child_value());
}

// Other spellings, "1" for example, give none just as an absent element does; callers cannot tell
// the two apart.
std::optional<bool> bool_of(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node node = parent.child(name);
  if (!node) return std::nullopt;
  const std::string_view v = node.child_value();
  if (v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Absent, empty, malformed and overflowing numbers all give none, so one bad count does not fail
// the whole answer.
template <class Int>
std::optional<Int> int_of(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node node = parent.child(name);
  if (!node) return std::nullopt;
  Int value{};
  if (!parse_int(std::string_view(node.child_value()), value)) return std::nullopt;
  return value;
}

std::optional<Timestamp> time_of(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node node = parent.child(name);
  if (!node) return std::nullopt;
  return parse_iso8601(node.child_value());
}

// The owner is set as soon as its element exists, even if both of its fields are none.
std::optional<Owner> owner_of(const pugi::xml_node& parent, const char* name = "Owner") {
  const pugi::xml_node node = parent.child(name);
  if (!node) return std::nullopt;
  return Owner{text_of(node, "ID"), text_of(node, "DisplayName")};
}

std::vector<std::string> prefixes_of(const pugi::xml_node& root) {
  std::vector<std::string> out;
  // Each CommonPrefixes element yields one entry; one without a Prefix adds an empty string
  // instead of being dropped.
  for (auto p = root.child("CommonPrefixes"); p; p = p.next_sibling("CommonPrefixes")) {
    out.push_back(text_of(p, "Prefix").value_or(std::string()));
  }
  return out;
}

std::string missing_root(const char* name) { return fmt::format("the answer has no {} element", name); }

}  // namespace

// Reads the date and time from fixed positions in the first 19 characters, then handles the
// optional fraction and the zone. The length test comes first in the condition, which keeps the
// index checks after it within the text.
std::optional<Timestamp> parse_iso8601(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00)
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  int y = 0, h = 0, mi = 0, s = 0;
  unsigned mo = 0, d = 0;
  if (!parse_int(t.substr(0, 4), y) || !parse_int(t.substr(5, 2), mo) || !parse_int(t.substr(8, 2), d) ||
      !parse_int(t.substr(11, 2), h) || !parse_int(t.substr(14, 2), mi) || !parse_int(t.substr(17, 2), s)) {
    return std::nullopt;
  }
  std::string_view rest = t.substr(19);
  std::int64_t us = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Only six digits count, as the result is in microseconds; later ones are consumed but cut
      // off without rounding, so ".1234567" gives 123456.
      if (digits < 6) us = us * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    // A dot with no digit after it is malformed.
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to microseconds: ".123" leaves us at 123 with three digits, and
    // three more rounds make it 123000.
    for (int i = digits; i < 6; ++i) us *= 10;
  }
  // A text without a zone is taken as UTC. Other offsets, such as "+02:00", are refused rather
  // than converted.
  if (rest != "Z" && rest != "z" && rest != "+00:00" && !rest.empty()) return std::nullopt;
  return make_time(y, mo, d, h, mi, s, us);
}

// The weekday is skipped without being compared with the date. What follows ", " must have the
// fixed layout "01 May 2024 12:30:00 GMT", with the day at 0, month at 3, year at 7 and time at
// 12.
std::optional<Timestamp> parse_http_date(std::string_view t) {
  // "Wed, 01 May 2024 12:30:00 GMT"
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto comma = t.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  t.remove_prefix(comma + 2);
  // These 24 characters are the exact length: substr(21) runs to the end, so anything after "GMT"
  // makes the comparison fail.
  if (t.size() < 24 || t[2] != ' ' || t[6] != ' ' || t[11] != ' ' || t[14] != ':' || t[17] != ':' ||
      t[20] != ' ' || t.substr(21) != "GMT") {
    return std::nullopt;
  }
  unsigned d = 0, mo = 0;
  int y = 0, h = 0, mi = 0, s = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    // The match is case-sensitive; mo stays 0 for an unknown name, which the next check refuses.
    if (t.substr(3, 3) == kMonths[i]) mo = static_cast<unsigned>(i + 1);
  }
  if (mo == 0 || !parse_int(t.substr(0, 2), d) || !parse_int(t.substr(7, 4), y) || !parse_int(t.substr(12, 2), h) ||
      !parse_int(t.substr(15, 2), mi) || !parse_int(t.substr(18, 2), s)) {
    return std::nullopt;
  }
  return make_time(y, mo, d, h, mi, s, 0);
}

std::optional<ServiceError> parse_error_body(std::string_view body) {
  // A cheap test that spares bodies without an error element the XML parse. It also matches longer
  // names starting with "Error", so the root lookup below still decides.
  if (body.find("<Error") == std::string_view::npos) return std::nullopt;
  Document d(body);
  const auto root = d.root("Error");
  if (!d.error.empty() || !root) return std::nullopt;
  ServiceError e;
  e.code = text_of(root, "Code");
  e.message = text_of(root, "Message");
  e.request_id = text_of(root, "RequestId");
  e.host_id = text_of(root, "HostId");
  // The answer's Region element is stored as the bucket's region.
  e.bucket_region = text_of(root, "Region");
  return e;
}

std::expected<ListBucketsResult, std::string> parse_list_buckets(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("ListAllMyBucketsResult");
  if (!root) return std::unexpected(missing_root("ListAllMyBucketsResult"));
  ListBucketsResult r;
  r.owner = owner_of(root);
  // pugixml returns a null node for a missing child, and looking up a child of that is harmless,
  // so an answer without Buckets gives an empty list.
  for (auto b = root.child("Buckets").child("Bucket"); b; b = b.next_sibling("Bucket")) {
    r.buckets.push_back({text_of(b, "Name"), time_of(b, "CreationDate")});
  }
  r.continuation_token = text_of(root, "ContinuationToken");
  // An empty token is turned into none, so that a caller testing for its presence does not go on
  // to ask for another page.
  if (r.continuation_token && r.continuation_token->empty()) r.continuation_token.reset();
  return r;
}

std::expected<GetBucketLocationResult, std::string> parse_bucket_location(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("LocationConstraint");
  if (!root) return std::unexpected(missing_root("LocationConstraint"));
  GetBucketLocationResult r;
  // The value is the root element's own text, not a child's. S3 sends the element empty for
  // us-east-1, which is reported here as none and not as an error.
  std::string value = root.child_value();
  if (!value.empty()) r.location_constraint = std::move(value);
  return r;
}

std::expected<GetBucketVersioningResult, std::string> parse_bucket_versioning(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("VersioningConfiguration");
  if (!root) return std::unexpected(missing_root("VersioningConfiguration"));
  // A bucket whose versioning was never set up answers with an empty configuration; that is a
  // success with both fields none.
  return GetBucketVersioningResult{text_of(root, "Status"), text_of(root, "MfaDelete")};
}

std::expected<GetObjectLockConfigurationResult, std::string> parse_object_lock_configuration(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("ObjectLockConfiguration");
  if (!root) return std::unexpected(missing_root("ObjectLockConfiguration"));
  GetObjectLockConfigurationResult r;
  r.object_lock_enabled = text_of(root, "ObjectLockEnabled");
  // The rule is set only when a DefaultRetention exists. Days and Years are read independently, so
  // the one not sent stays none.
  if (const auto retention = root.child("Rule").child("DefaultRetention")) {
    r.rule = ObjectLockRule{text_of(retention, "Mode"), int_of<int>(retention, "Days"), int_of<int>(retention, "Years")};
  }
  return r;
}

std::expected<ListObjectsV2Result, std::string> parse_list_objects_v2(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("ListBucketResult");
  if (!root) return std::unexpected(missing_root("ListBucketResult"));
  ListObjectsV2Result r;
  for (auto c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
    // The values follow the declaration order of the struct's fields, so reordering those fields
    // must be matched here.
    r.contents.push_back({text_of(c, "Key"), time_of(c, "LastModified"), text_of(c, "ETag"),
                          int_of<std::int64_t>(c, "Size"), text_of(c, "StorageClass"), owner_of(c)});
  }
  r.common_prefixes = prefixes_of(root);
  r.is_truncated = bool_of(root, "IsTruncated");
  r.next_continuation_token = text_of(root, "NextContinuationToken");
  r.continuation_token = text_of(root, "ContinuationToken");
  r.key_count = int_of<std::int32_t>(root, "KeyCount");
  r.max_keys = int_of<std::int32_t>(root, "MaxKeys");
  r.prefix = text_of(root, "Prefix");
  r.delimiter = text_of(root, "Delimiter");
  r.start_after = text_of(root, "StartAfter");
  // Keys and prefixes are stored as they stand in the XML. When the answer names an encoding type,
  // decoding them is left to the caller.
  r.encoding_type = text_of(root, "EncodingType");
  return r;
}

std::expected<ListObjectVersionsResult, std::string> parse_list_object_versions(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("ListVersionsResult");
  if (!root) return std::unexpected(missing_root("ListVersionsResult"));
  ListObjectVersionsResult r;
  // One pass over the children sorts versions and delete markers into two lists. Each list keeps
  // the answer's order, but how the two kinds were interleaved is lost. Other elements are passed
  // over here and read by name below.
  for (auto node = root.first_child(); node; node = node.next_sibling()) {
    const std::string_view name = node.name();
    if (name == "Version") {
      r.versions.push_back({text_of(node, "Key"), text_of(node, "VersionId"), bool_of(node, "IsLatest"),
                            time_of(node, "LastModified"), text_of(node, "ETag"), int_of<std::int64_t>(node, "Size"),
                            text_of(node, "StorageClass"), owner_of(node)});
    } else if (name == "DeleteMarker") {
      r.delete_markers.push_back({text_of(node, "Key"), text_of(node, "VersionId"), bool_of(node, "IsLatest"),
                                  time_of(node, "LastModified"), owner_of(node)});
    }
  }
  r.common_prefixes = prefixes_of(root);
  r.is_truncated = bool_of(root, "IsTruncated");
  r.next_key_marker = text_of(root, "NextKeyMarker");
  r.next_version_id_marker = text_of(root, "NextVersionIdMarker");
  return r;
}

std::expected<CopyObjectResult, std::string> parse_copy_result(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  auto root = d.root("CopyObjectResult");
  // The answer to a part copy has a different root but the same two fields, so one reader serves
  // both. If neither is found, the message names CopyObjectResult. An Error document sent as the
  // answer has neither root and is therefore refused.
  if (!root) root = d.root("CopyPartResult");
  if (!root) return std::unexpected(missing_root("CopyObjectResult"));
  CopyObjectResult r;
  r.etag = text_of(root, "ETag");
  r.last_modified = time_of(root, "LastModified");
  return r;
}

// Success here means only that the answer could be read. Keys the service failed to delete arrive
// in errors beside those in deleted, so callers must look at both lists.
std::expected<DeleteObjectsResult, std::string> parse_delete_objects(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("DeleteResult");
  if (!root) return std::unexpected(missing_root("DeleteResult"));
  DeleteObjectsResult r;
  for (auto n = root.child("Deleted"); n; n = n.next_sibling("Deleted")) {
    r.deleted.push_back({text_of(n, "Key"), text_of(n, "VersionId"), bool_of(n, "DeleteMarker"),
                         text_of(n, "DeleteMarkerVersionId")});
  }
  for (auto n = root.child("Error"); n; n = n.next_sibling("Error")) {
    r.errors.push_back({text_of(n, "Key"), text_of(n, "VersionId"), text_of(n, "Code"), text_of(n, "Message")});
  }
  return r;
}

std::expected<GetObjectAclResult, std::string> parse_object_acl(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("AccessControlPolicy");
  if (!root) return std::unexpected(missing_root("AccessControlPolicy"));
  GetObjectAclResult r;
  r.owner = owner_of(root);
  // Keeps a missing list apart from an empty one: without AccessControlList grants stays none,
  // with an empty one it is an empty vector.
  if (const auto list = root.child("AccessControlList")) {
    std::vector<Grant> grants;
    for (auto g = list.child("Grant"); g; g = g.next_sibling("Grant")) {
      Grant grant;
      // A grant without a Grantee is still added, with grantee left none; grants_to_acl_headers
      // skips such grants.
      if (const auto node = g.child("Grantee")) {
        Grantee grantee;
        for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
          const std::string_view name = a.name();
          // The type is an attribute, normally xsi:type. pugixml does not resolve namespaces and
          // the prefix is the document's choice, so any prefix is accepted.
          if (name == "type" || name.ends_with(":type")) grantee.type = std::string(a.value());
        }
        grantee.id = text_of(node, "ID");
        grantee.display_name = text_of(node, "DisplayName");
        grantee.uri = text_of(node, "URI");
        grantee.email_address = text_of(node, "EmailAddress");
        grant.grantee = std::move(grantee);
      }
      grant.permission = text_of(g, "Permission");
      grants.push_back(std::move(grant));
    }
    r.grants = std::move(grants);
  }
  return r;
}

std::expected<GetObjectTaggingResult, std::string> parse_tagging(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("Tagging");
  if (!root) return std::unexpected(missing_root("Tagging"));
  GetObjectTaggingResult r;
  for (auto t = root.child("TagSet").child("Tag"); t; t = t.next_sibling("Tag")) {
    // A missing key or value becomes an empty string, so a tag with no value is kept instead of
    // being lost.
    r.tags.push_back({text_of(t, "Key").value_or(""), text_of(t, "Value").value_or("")});
  }
  return r;
}

std::expected<CreateMultipartUploadResult, std::string> parse_create_multipart(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("InitiateMultipartUploadResult");
  if (!root) return std::unexpected(missing_root("InitiateMultipartUploadResult"));
  // A missing UploadId is not an error here; the caller must check for it before sending parts.
  return CreateMultipartUploadResult{text_of(root, "Bucket"), text_of(root, "Key"), text_of(root, "UploadId")};
}

std::expected<CompleteMultipartUploadResult, std::string> parse_complete_multipart(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("CompleteMultipartUploadResult");
  // An Error document in place of the result fails on this root check, so it cannot pass for a
  // completed upload.
  if (!root) return std::unexpected(missing_root("CompleteMultipartUploadResult"));
  CompleteMultipartUploadResult r;
  r.location = text_of(root, "Location");
  r.bucket = text_of(root, "Bucket");
  r.key = text_of(root, "Key");
  r.etag = text_of(root, "ETag");
  return r;
}

std::expected<ListPartsResult, std::string> parse_list_parts(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("ListPartsResult");
  if (!root) return std::unexpected(missing_root("ListPartsResult"));
  ListPartsResult r;
  for (auto p = root.child("Part"); p; p = p.next_sibling("Part")) {
    r.parts.push_back({int_of<std::int32_t>(p, "PartNumber"), text_of(p, "ETag"), int_of<std::int64_t>(p, "Size"),
                       time_of(p, "LastModified")});
  }
  r.is_truncated = bool_of(root, "IsTruncated");
  // Both markers are kept as text, unlike the part numbers above, and so can be held without being
  // parsed.
  r.next_part_number_marker = text_of(root, "NextPartNumberMarker");
  r.part_number_marker = text_of(root, "PartNumberMarker");
  r.max_parts = int_of<std::int32_t>(root, "MaxParts");
  r.upload_id = text_of(root, "UploadId");
  return r;
}

std::expected<ListMultipartUploadsResult, std::string> parse_list_multipart_uploads(std::string_view xml) {
  Document d(xml);
  if (!d.error.empty()) return std::unexpected(d.error);
  const auto root = d.root("ListMultipartUploadsResult");
  if (!root) return std::unexpected(missing_root("ListMultipartUploadsResult"));
  ListMultipartUploadsResult r;
  for (auto u = root.child("Upload"); u; u = u.next_sibling("Upload")) {
    r.uploads.push_back({text_of(u, "Key"), text_of(u, "UploadId"), time_of(u, "Initiated"), text_of(u, "StorageClass")});
  }
  r.common_prefixes = prefixes_of(root);
  r.is_truncated = bool_of(root, "IsTruncated");
  r.next_key_marker = text_of(root, "NextKeyMarker");
  // Goes with next_key_marker: several uploads can be open for the same key, so the key alone does
  // not say where the next page starts.
  r.next_upload_id_marker = text_of(root, "NextUploadIdMarker");
  return r;
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again. UTF-8
// bytes outside the listed characters are copied unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // An XML parser turns a literal carriage return, or a CR LF pair, into a single line feed.
      // Written as references, "a\r\nb" becomes "a&#13;&#10;b" and reaches the reader with both
      // characters, which matters for object keys.
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string delete_objects_body(const DeleteObjectsRequest& request) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  // Quiet is written only if the request sets it, which leaves the default to the service.
  if (request.quiet) out += fmt::format("<Quiet>{}</Quiet>", *request.quiet ? "true" : "false");
  for (const auto& o : request.objects) {
    out += "<Object><Key>" + xml_escape(o.key) + "</Key>";
    // The version is optional per object. In a versioned bucket, a delete without one adds a
    // delete marker instead of removing a stored version.
    if (o.version_id) out += "<VersionId>" + xml_escape(*o.version_id) + "</VersionId>";
    out += "</Object>";
  }
  out += "</Delete>";
  return out;
}

std::string complete_multipart_body(const CompleteMultipartUploadRequest& request) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  // Parts are written in the order given. S3 requires ascending part numbers, so the caller must
  // supply them sorted.
  for (const auto& p : request.parts) {
    // An ETag usually carries its own double quotes; they go out as &quot; and read back as
    // quotes.
    out += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", xml_escape(p.etag), p.part_number);
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

// No tags still gives a complete document with an empty TagSet, unlike encode_tagging_header,
// which gives none.
std::string tagging_body(const std::vector<Tag>& tags) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><Tagging xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><TagSet>)";
  for (const auto& t : tags) out += "<Tag><Key>" + xml_escape(t.key) + "</Key><Value>" + xml_escape(t.value) + "</Value></Tag>";
  out += "</TagSet></Tagging>";
  return out;
}

// The LocationConstraint element is written even for an empty text, so whether to send a body at
// all is the caller's decision.
std::string create_bucket_body(std::string_view location_constraint) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><LocationConstraint>)" +
         xml_escape(location_constraint) + "</LocationConstraint></CreateBucketConfiguration>";
}

}  // namespace quelt::s3
