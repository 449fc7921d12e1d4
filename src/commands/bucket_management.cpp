/*
 * Creates and deletes buckets and reads, replaces or removes their policies for the active
 * profile. A command obtains its client from client_for_bucket_action, which throws when another
 * profile has become active, and sends changes through run_bucket_request, which words the
 * failures. The helpers that talk to the service or parse text return std::expected; the commands
 * unwrap it with value_or_throw, so their callers see exceptions. A policy save reads the stored
 * policy, compares it with the one the user opened and writes, all under one lock.
 */
#include "commands/bucket_management.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "commands/buckets.hpp"
#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"

namespace quelt::commands {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kProfileChanged = "The active profile changed. Reopen the bucket action.";
constexpr std::string_view kBucketNameRule =
    "Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and end with a letter or "
    "number.";
constexpr std::string_view kPolicyChanged = "The bucket policy changed since it was opened. Reload it before saving.";

// Plain ASCII ranges, so the answer does not depend on the locale as std::isalnum would;
// upper-case letters are refused.
bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/// Four decimal numbers from 0 to 255 joined by single dots; a number of two or three digits
/// never starts with 0.
bool is_dotted_ipv4(std::string_view name) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    // The limit of three characters also keeps the value below at 999 or less, so it cannot
    // overflow. A leading, trailing or doubled dot shows up as an empty part.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    // After a trailing dot this equals the length of the name, which substr accepts; the next part
    // is then empty and refused.
    start = dot + 1;
  }
  return parts == 4;
}

// Sets the total limit only; the other options keep their defaults.
s3::CallOptions bucket_call_options() {
  s3::CallOptions options;
  options.timeouts.total = std::chrono::duration_cast<std::chrono::milliseconds>(kBucketRequestTimeout);
  return options;
}

/// Serialises the read, comparison and write of every policy save of this process.
std::mutex& policy_write_lock() {
  // One mutex serves every bucket and profile, so saves to unrelated buckets also wait for each
  // other. As a local static it is initialised once, even when two threads arrive together.
  static std::mutex lock;
  return lock;
}

// No text means no policy and stays distinct from empty text, which is not valid JSON and throws.
std::optional<Json> parse_optional_policy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return value_or_throw(parse_bucket_policy(*text));
}

}  // namespace

void validate_bucket_name(std::string_view name) {
  const auto refuse = [] { throw AppError::config(std::string(kBucketNameRule)); };
  // Comes first because front() and back() below are undefined on an empty view.
  if (name.size() < 3 || name.size() > 63) refuse();
  for (const char c : name) {
    if (!is_letter_or_digit(c) && c != '.' && c != '-') refuse();
  }
  if (!is_letter_or_digit(name.front()) || !is_letter_or_digit(name.back())) refuse();
  if (name.find("..") != std::string_view::npos) refuse();
  if (is_dotted_ipv4(name)) refuse();
}

BucketActionClient client_for_bucket_action(const credentials::ProfileManager& profiles,
                                            const s3::S3ClientManager& builder,
                                            const std::string& expected_profile_id,
                                            const std::optional<std::string>& region) {
  // The id check and the client both use this one copy, and it is handed back with the client, so
  // a later switch of profile cannot mix two profiles within an action.
  auto active = credentials::copy_active_profile(profiles);
  if (!active) throw AppError::profile_not_found(std::string(kNoActiveProfileSelected));
  if (active->id != expected_profile_id) throw AppError::config(std::string(kProfileChanged));
  auto client = builder.build_s3_client(s3::S3ClientManager::load_sdk_config(*active, region), *active);
  if (!client) throw std::move(client.error());
  return {std::move(*active), std::move(*client)};
}

std::expected<void, AppError> run_bucket_request(
    std::string_view action, const std::function<std::expected<void, s3::S3Failure>(const s3::CallOptions&)>& request) {
  auto done = request(bucket_call_options());
  if (done) return {};
  // A timeout does not tell whether the service applied the change, hence a separate message that
  // asks for a refresh before another attempt.
  if (done.error().kind() == s3::S3FailureKind::TimedOut) {
    return std::unexpected(
        AppError::s3(std::string(action) + " timed out. Check the connection and refresh before retrying."));
  }
  return std::unexpected(AppError::s3(std::string(action) + ": " + done.error().detailed_text()));
}

std::expected<Json, AppError> parse_bucket_policy(std::string_view text) {
  // Checked before parsing, which bounds the parser's work: 20,480 bytes pass and 20,481 do not. A
  // save applies this to the new, the opened and the stored policy alike.
  if (text.size() > kMaxBucketPolicyBytes) return std::unexpected(AppError::config("Bucket policies must be at most 20 KB."));
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(AppError::config(std::string("Invalid policy JSON: ") + e.what()));
  }
  // Arrays, strings, numbers and null are valid JSON and get past the parser, so they are turned
  // away here.
  if (!value.is_object()) return std::unexpected(AppError::config("A bucket policy must be a JSON object."));
  return value;
}

namespace {

// Compares recursively instead of using the library's ==, which converts between number kinds and
// would call 1 and 1.0 equal.
bool same_value(const Json& a, const Json& b) {
  // The reader gives every non-negative integer as unsigned, every negative one as signed and
  // every number with a fraction or exponent as floating point; the kinds never match each other.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // The loop only looks up the members of a in b. Without equal sizes, {"x":1} would match
      // {"x":1,"y":2}.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !same_value(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      // Order counts in arrays, so ["a","b"] differs from ["b","a"]. Equal sizes also keep b[i] in
      // range.
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Json::value_t::number_integer:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    // Strings, booleans and null arrive here with equal types, so the library's comparison
    // converts nothing.
    default:
      return a == b;
  }
}

}  // namespace

bool same_bucket_policy(const std::optional<Json>& a, const std::optional<Json>& b) {
  // Two absent policies match; an absent one never matches a present one, not even an empty
  // object.
  if (!a || !b) return !a && !b;
  return same_value(*a, *b);
}

std::expected<std::optional<std::string>, AppError> read_bucket_policy(const s3::S3Client& client,
                                                                       const std::string& bucket) {
  auto answer = client.get_bucket_policy(bucket, bucket_call_options());
  if (!answer) {
    const s3::S3Failure& failure = answer.error();
    if (failure.kind() == s3::S3FailureKind::TimedOut) {
      return std::unexpected(AppError::s3("Reading bucket policy timed out."));
    }
    // Only this code means that the bucket has no policy. Other failures, such as a denied read,
    // stay errors, so they cannot pass for an absent policy.
    if (failure.is_service_error() && failure.code() == std::optional<std::string_view>("NoSuchBucketPolicy")) {
      return std::optional<std::string>();
    }
    return std::unexpected(AppError::s3("Could not read bucket policy: " + failure.detailed_text()));
  }
  // An empty body counts as no policy too; passed on as text it would fail to parse during a save.
  if (answer->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*answer));
}

void create_bucket(const std::string& bucket_name, const std::string& region, const std::string& expected_profile_id,
                   const credentials::ProfileManager& profiles, s3::S3ClientManager& clients) {
  const std::string trimmed(trim_unicode_whitespace(region));
  if (trimmed.empty()) throw AppError::config("Enter a region for the bucket.");
  auto action = client_for_bucket_action(profiles, clients, expected_profile_id, trimmed);
  // Runs after the client is built, so a changed profile is reported ahead of a bad name.
  validate_bucket_name(bucket_name);
  s3::CreateBucketRequest request;
  request.bucket = bucket_name;
  value_or_throw(run_bucket_request(kCreateBucketAction, [&](const s3::CallOptions& options) {
    // The answer's value is dropped, because run_bucket_request takes requests that yield only
    // success or failure.
    auto created = action.client->create_bucket(request, options);
    if (!created) return std::expected<void, s3::S3Failure>(std::unexpected(std::move(created.error())));
    return std::expected<void, s3::S3Failure>();
  }));
  // Reached only on success, since value_or_throw leaves the function otherwise. The id is that of
  // the profile that made the request, even if another has become active meanwhile.
  clients.invalidate_cached_listings(action.profile.id, bucket_name);
}

void delete_bucket(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                   const std::string& confirmation, const std::string& expected_profile_id,
                   const credentials::ProfileManager& profiles, s3::S3ClientManager& clients) {
  // The emptiness test is needed because an empty confirmation would equal an empty name. The
  // match is exact, with no trimming or case folding, and precedes any client work.
  if (bucket_name.empty() || confirmation != bucket_name) {
    throw AppError::config("Type the bucket name exactly to confirm deletion.");
  }
  auto action = client_for_bucket_action(profiles, clients, expected_profile_id, bucket_region);
  value_or_throw(run_bucket_request(kDeleteBucketAction, [&](const s3::CallOptions& options) {
    return action.client->delete_bucket(bucket_name, options);
  }));
  clients.invalidate_cached_listings(action.profile.id, bucket_name);
}

std::optional<std::string> get_bucket_policy(const std::string& bucket_name,
                                             const std::optional<std::string>& bucket_region,
                                             const std::string& expected_profile_id,
                                             const credentials::ProfileManager& profiles) {
  auto action = client_for_bucket_action(profiles, uncached_client_builder(), expected_profile_id, bucket_region);
  // The text is returned unparsed; the caller can hand it back as the expected policy of a later
  // save.
  return value_or_throw(read_bucket_policy(*action.client, bucket_name));
}

void put_bucket_policy(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                       const std::optional<std::string>& policy, const std::optional<std::string>& expected_policy,
                       const std::string& expected_profile_id, const credentials::ProfileManager& profiles) {
  auto action = client_for_bucket_action(profiles, uncached_client_builder(), expected_profile_id, bucket_region);
  // Held until the function returns, across both the read and the write. Released between them,
  // another save in this process could slip in after the comparison and be overwritten.
  const std::lock_guard saving(policy_write_lock());

  // Both given texts are parsed before the service is asked, so malformed input costs no request.
  const std::optional<Json> wanted = parse_optional_policy(policy);
  const std::optional<Json> expected = parse_optional_policy(expected_policy);
  const std::optional<Json> current =
      parse_optional_policy(value_or_throw(read_bucket_policy(*action.client, bucket_name)));
  // Also refuses when the user opened a bucket without a policy and one exists now, or the
  // reverse.
  if (!same_bucket_policy(current, expected)) throw AppError::config(std::string(kPolicyChanged));

  // No new policy means removal; the delete request is sent even when the bucket has none.
  if (!wanted) {
    value_or_throw(run_bucket_request(kRemoveBucketPolicyAction, [&](const s3::CallOptions& options) {
      return action.client->delete_bucket_policy(bucket_name, options);
    }));
    return;
  }
  // The document as parsed, written compact with its members in key order.
  const std::string text = wanted->dump();
  value_or_throw(run_bucket_request(kSaveBucketPolicyAction, [&](const s3::CallOptions& options) {
    return action.client->put_bucket_policy(bucket_name, text, options);
  }));
}

const s3::S3ClientManager& uncached_client_builder() {
  // Built on the first call and kept until the process ends, so callers may hold on to the
  // reference.
  static const s3::S3ClientManager builder(
      [](const records::Profile& profile) { return credentials::validate_profile_endpoint(profile); });
  return builder;
}

}  // namespace quelt::commands
