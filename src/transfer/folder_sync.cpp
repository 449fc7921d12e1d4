/*
 * Decides which files of a local folder need uploading to a bucket prefix, and holds the resulting
 * plans until they are used. Filter texts are checked and compiled into tokens, which a
 * backtracking matcher runs against each path relative to the prefix. The comparison gives every
 * candidate one action, asking the service about an object only when the filter, the listing and
 * the options leave the question open. Plans wait in a store guarded by a mutex, limited in age
 * and number, and each can be taken successfully once.
 */
#include "transfer/folder_sync.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quelt::transfer {
namespace {

using Token = SyncPatternToken;
using Type = SyncPatternToken::Type;

constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kRange = "invalid range pattern";

// UTF-8 text as characters; a byte that does not start a valid sequence reads as U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the length of the sequence. Zero marks a byte that
    // cannot start one, such as a stray continuation byte.
    const int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length test also keeps the reads below inside the text when a sequence is cut off at its
    // end.
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    char32_t value = length == 1 ? c : c & (0x7f >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xc0) != 0x80) valid = false;
      value = (value << 6) | (next & 0x3f);
    }
    // Only the first byte is given up, so the bytes after it are decoded afresh: C3 followed by
    // "a" reads as U+FFFD and then "a".
    if (!valid) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += value;
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// Both slashes end a component in a matched path, although filter patterns themselves may not hold
// a backslash.
bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

// The position counts decoded characters from zero, not bytes, so it can differ from the byte
// offset in text outside ASCII.
std::string syntax_error(std::size_t position, std::string_view reason) {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

// The characters of a set: "a-z" a range, anything else itself.
std::vector<std::pair<char32_t, char32_t>> parse_set(std::u32string_view chars) {
  std::vector<std::pair<char32_t, char32_t>> set;
  for (std::size_t i = 0; i < chars.size();) {
    // A dash makes a range only with a character on both sides. "ab-" therefore gives "a", "b" and
    // "-" as single characters, and "a-c-e" gives the range a to c, then "-" and "e".
    if (i + 3 <= chars.size() && chars[i + 1] == U'-') {
      set.emplace_back(chars[i], chars[i + 2]);
      i += 3;
    } else {
      set.emplace_back(chars[i], chars[i]);
      ++i;
    }
  }
  return set;
}

// Both ends of a range belong to it. A reversed range such as "z-a" holds no character.
bool in_set(const std::vector<std::pair<char32_t, char32_t>>& set, char32_t c) {
  return std::any_of(set.begin(), set.end(), [c](const auto& r) { return r.first <= c && c <= r.second; });
}

// The two failures differ in what a caller may still try. After SubPatternDoesntMatch a sequence
// may take more characters and try again; after EntirePatternDoesntMatch the path has run out, and
// taking more would leave even less.
enum class Outcome : std::uint8_t { Match, SubPatternDoesntMatch, EntirePatternDoesntMatch };

// Backtracking match of tokens[t..] against path[p..]. A sequence that finds the rest of the path
// exhausted tells its callers so, which ends every wider attempt at once.
Outcome match_from(const std::vector<Token>& tokens, std::size_t t, std::u32string_view path, std::size_t p,
                   bool follows_separator) {
  for (; t < tokens.size(); ++t) {
    const auto& token = tokens[t];
    if (token.type == Type::AnySequence || token.type == Type::AnyRecursiveSequence) {
      // The empty sequence is tried first, then one more character at a time. Anything but
      // SubPatternDoesntMatch is final and goes straight up through all callers.
      if (auto m = match_from(tokens, t + 1, path, p, follows_separator); m != Outcome::SubPatternDoesntMatch) {
        return m;
      }
      while (p < path.size()) {
        const char32_t c = path[p++];
        follows_separator = is_separator(c);
        // A recursive sequence may stop only behind a separator, so the rest of the pattern is
        // always tried at the start of a component.
        if (token.type == Type::AnyRecursiveSequence && !follows_separator) continue;
        // A single star never crosses a separator: "*.txt" matches "a.txt" but not "x/a.txt".
        if (token.type == Type::AnySequence && follows_separator) return Outcome::SubPatternDoesntMatch;
        if (auto m = match_from(tokens, t + 1, path, p, follows_separator); m != Outcome::SubPatternDoesntMatch) {
          return m;
        }
      }
      continue;
    }
    if (p >= path.size()) return Outcome::EntirePatternDoesntMatch;
    const char32_t c = path[p++];
    const bool separator = is_separator(c);
    bool ok = false;
    switch (token.type) {
      case Type::AnyChar:
        // Neither "?" nor a set matches a separator, not even a negated set that does not list it.
        ok = !separator;
        break;
      case Type::AnyWithin:
        ok = !separator && in_set(token.set, c);
        break;
      case Type::AnyExcept:
        ok = !separator && !in_set(token.set, c);
        break;
      default:
        ok = c == token.value;
        break;
    }
    if (!ok) return Outcome::SubPatternDoesntMatch;
    follows_separator = separator;
  }
  // Path left over is only a local failure, because an earlier sequence could still take more of
  // it.
  return p >= path.size() ? Outcome::Match : Outcome::SubPatternDoesntMatch;
}

// Covers the C0 controls, DEL and the C1 range up to U+009F.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The limit is on the bytes of the text as given, before decoding. The result says nothing about
// wildcard syntax, which is left to SyncPattern::compile.
bool is_acceptable_pattern(std::string_view text) {
  if (text.empty() || text.size() > kMaxSyncPatternBytes || text.front() == '/') return false;
  if (text.find('\\') != std::string_view::npos) return false;
  const auto chars = decode(text);
  return std::none_of(chars.begin(), chars.end(), is_control);
}

// Only plain AES256 (or no) encryption keeps the ETag an MD5 of the bytes.
bool etag_may_be_md5(const s3::ObjectHead& head) {
  const auto& sse = head.attributes.server_side_encryption;
  return !sse || *sse == "AES256";
}

// Takes off one pair of quotes and only when both are there, so a value like W/"abc" stays as it
// is.
std::string_view unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

// Used for MD5 values in hex, whose letters may come in either case. The sizes are compared first,
// which keeps std::equal from reading past the end of the second text.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

// Reads the pattern once from left to right and stops at the first error. "a**" fails at position
// 0, "**a" at position 2 and "***" at position 2.
std::expected<SyncPattern, std::string> SyncPattern::compile(std::string_view text) {
  const auto chars = decode(text);
  SyncPattern pattern;
  auto& tokens = pattern.tokens_;
  for (std::size_t i = 0; i < chars.size();) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Type::AnyChar, 0, {}});
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < chars.size() && chars[i] == U'*') ++i;
      const std::size_t count = i - start;
      if (count > 2) return std::unexpected(syntax_error(start + 2, kWildcards));
      if (count == 1) {
        tokens.push_back({Type::AnySequence, 0, {}});
        continue;
      }
      // "**" must be a whole segment: at the start or after a separator, then a separator or the end.
      if (start != 0 && !is_separator(chars[start - 1])) return std::unexpected(syntax_error(start - 1, kRecursive));
      if (i < chars.size()) {
        if (!is_separator(chars[i])) return std::unexpected(syntax_error(i, kRecursive));
        ++i;
      }
      if (tokens.empty() || tokens.back().type != Type::AnyRecursiveSequence) {
        tokens.push_back({Type::AnyRecursiveSequence, 0, {}});
      }
    } else if (c == U'[') {
      const std::u32string_view all(chars);
      if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
        // The search starts one character after the "!", so a "]" in first place is a member of
        // the set: "[!]]" matches any character but "]" and separators.
        if (const auto close = all.find(U']', i + 3); close != std::u32string_view::npos) {
          tokens.push_back({Type::AnyExcept, 0, parse_set(all.substr(i + 2, close - (i + 2)))});
          i = close + 1;
          continue;
        }
      } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
        // The same rule without negation: "[]]" is the set holding only "]".
        if (const auto close = all.find(U']', i + 2); close != std::u32string_view::npos) {
          tokens.push_back({Type::AnyWithin, 0, parse_set(all.substr(i + 1, close - (i + 1)))});
          i = close + 1;
          continue;
        }
      }
      // Reached by a set that is never closed or has no members, such as "[a", "[]" or "[!]".
      return std::unexpected(syntax_error(i, kRange));
    } else {
      tokens.push_back({Type::Char, c, {}});
      ++i;
    }
  }
  return pattern;
}

// The pattern must cover the whole path, not just a part of it. Both kinds of failure count as no
// match.
bool SyncPattern::matches(std::string_view path) const {
  const auto chars = decode(path);
  return match_from(tokens_, 0, chars, 0, true) == Outcome::Match;
}

std::expected<SyncFilter, AppError> compile_sync_filters(const records::SyncOptions& options) {
  // The cap counts includes and excludes together and is checked before any pattern is compiled.
  if (options.include.size() + options.exclude.size() > kMaxSyncPatterns) {
    return std::unexpected(AppError::config("Use at most 100 filter patterns."));
  }
  SyncFilter filter;
  const auto compile_into = [](const std::vector<std::string>& texts,
                               std::vector<SyncPattern>& into) -> std::expected<void, AppError> {
    for (const auto& text : texts) {
      if (!is_acceptable_pattern(text)) {
        return std::unexpected(
            AppError::config("Patterns must be relative paths of 1 to 1,024 bytes, using forward slashes."));
      }
      auto pattern = SyncPattern::compile(text);
      if (!pattern) return std::unexpected(AppError::config(fmt::format("Invalid filter {}: {}", text, pattern.error())));
      into.push_back(std::move(*pattern));
    }
    return {};
  };
  // Includes are compiled before excludes, and the first bad pattern of either list fails the
  // whole filter.
  if (auto done = compile_into(options.include, filter.include); !done) return std::unexpected(done.error());
  if (auto done = compile_into(options.exclude, filter.exclude); !done) return std::unexpected(done.error());
  return filter;
}

bool sync_filter_matches(const SyncFilter& filter, std::string_view relative) {
  const auto hit = [&](const SyncPattern& p) { return p.matches(relative); };
  if (!filter.include.empty() && std::none_of(filter.include.begin(), filter.include.end(), hit)) return false;
  return std::none_of(filter.exclude.begin(), filter.exclude.end(), hit);
}

// True only on positive proof: equal sizes and an ETag that can be read as the MD5 of the content.
// Any missing or unusable value gives false, which means not proven equal rather than different.
bool remote_matches_local(const s3::ObjectHead& head, const SyncCandidate& candidate) {
  if (!head.content_length || *head.content_length < 0 ||
      static_cast<std::uint64_t>(*head.content_length) != candidate.source.size) {
    return false;
  }
  if (!etag_may_be_md5(head) || head.sse_customer_algorithm) return false;
  return head.etag && equal_ignoring_ascii_case(unquoted(*head.etag), candidate.md5);
}

records::PreviewAction classify_existing(const s3::ObjectHead& head, const SyncCandidate& candidate) {
  using records::PreviewAction;
  if (remote_matches_local(head, candidate)) return PreviewAction::Unchanged;
  if (!head.content_length || *head.content_length < 0 ||
      static_cast<std::uint64_t>(*head.content_length) != candidate.source.size) {
    return PreviewAction::Changed;
  }
  // The sizes are equal from here on. A 32-character ETag that may be an MD5 did not match, so the
  // content counts as changed; a multipart ETag with a suffix such as "-5" is longer and proves
  // nothing either way.
  if (head.etag && unquoted(*head.etag).size() == 32 && etag_may_be_md5(head)) return PreviewAction::Changed;
  return PreviewAction::Unverified;
}

// Handles the candidates one after another under a single deadline. Any error discards the whole
// comparison, so a caller never gets a partial preview.
std::expected<SyncComparison, AppError> compare_sync_folder(
    std::vector<SyncCandidate> candidates, std::map<std::string, s3::ObjectSummary, std::less<>>& remote,
    std::string_view prefix, const SyncFilter& filter, const records::SyncOptions& options,
    const s3::S3Client& client, const std::string& bucket, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop) {
  using records::PreviewAction;
  const auto timed_out = [] { return std::unexpected(AppError::s3("Comparison timed out. Choose a smaller folder.")); };
  SyncComparison out;
  auto& preview = out.preview;
  for (auto& candidate : candidates) {
    // Erased even when the file is then filtered or skipped. After a full run the map therefore
    // holds only remote keys that have no local candidate.
    const bool exists = remote.erase(candidate.key) > 0;
    // Must come before the filter, where substr would throw on a key shorter than the prefix.
    if (!candidate.key.starts_with(prefix)) return std::unexpected(AppError::config("File outside sync prefix"));
    PreviewAction action = PreviewAction::New;
    if (!sync_filter_matches(filter, std::string_view(candidate.key).substr(prefix.size()))) {
      action = PreviewAction::Filtered;
      ++preview.filtered_files;
    } else if (!exists) {
      ++preview.new_files;
    } else if (options.skip_existing) {
      action = PreviewAction::Skipped;
      ++preview.skipped_files;
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return timed_out();
      s3::HeadObjectRequest request;
      request.bucket = bucket;
      request.key = candidate.key;
      s3::CallOptions call;
      call.stop = stop;
      // Each request may use only the time that remains, so many slow answers together cannot go
      // far beyond the deadline.
      call.timeouts.total = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      auto head = client.head_object(request, call);
      if (!head) {
        // A request cut off by the deadline is reported as a timeout of the comparison, not as a
        // failure of this one file.
        if (std::chrono::steady_clock::now() >= deadline) return timed_out();
        return std::unexpected(
            AppError::s3(fmt::format("Cannot compare {}: {}", candidate.key, head.error().kind_text())));
      }
      if (!head->etag) return std::unexpected(AppError::s3("Destination has no ETag; safe replacement is unavailable"));
      // The ETag travels with the candidate into the upload list, recording which version of the
      // object this comparison saw.
      candidate.source.expected_etag = *head->etag;
      action = classify_existing(*head, candidate);
      if (action == PreviewAction::Unchanged) ++preview.unchanged_files;
      if (action == PreviewAction::Changed) ++preview.changed_files;
      if (action == PreviewAction::Unverified) ++preview.unverified_files;
    }
    // The entry and the byte count read the candidate, so both must come before the move into the
    // uploads. Every candidate gets an entry, including those that are not uploaded.
    preview.entries.push_back({candidate.key, candidate.source.size, action});
    if (action == PreviewAction::New || action == PreviewAction::Changed || action == PreviewAction::Unverified) {
      preview.upload_bytes += candidate.source.size;
      out.uploads.push_back(std::move(candidate));
    }
  }
  return out;
}

void SyncPlans::store(const std::string& id, FolderSyncPlan plan, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Expired plans go first, so that a live one is evicted only when the store is still full. A
  // plan whose age equals the lifetime already counts as expired.
  std::erase_if(plans_, [&](const auto& entry) { return now - entry.second.created >= kSyncPlanLifetime; });
  // Evicts the oldest plans until one place is free, which keeps the store within its limit after
  // the insert.
  while (plans_.size() >= kMaxSyncPlans) {
    const auto oldest = std::min_element(plans_.begin(), plans_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    plans_.erase(oldest);
  }
  plans_.insert_or_assign(id, std::move(plan));
}

// A refused call leaves the plan in the store, so the user can confirm the replacement and call
// again with the same id. Only success removes it, and the lock makes sure that two callers cannot
// both get it.
std::expected<FolderSyncPlan, AppError> SyncPlans::take(const std::string& id, const std::string& expected_profile_id,
                                                        bool replace, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto found = plans_.find(id);
  if (found == plans_.end()) {
    return std::unexpected(AppError::config("Preview expired or was already used. Preview again."));
  }
  const auto& plan = found->second;
  // The age is tested here too, because expired plans are removed only when another one is stored.
  if (plan.expected_profile_id != expected_profile_id || now - plan.created >= kSyncPlanLifetime) {
    return std::unexpected(AppError::config("Profile changed or preview expired. Preview again."));
  }
  // Unverified files need the confirmation as well: they exist remotely and would be replaced
  // without proof that they differ.
  if (!replace && plan.preview.changed_files + plan.preview.unverified_files > 0) {
    return std::unexpected(AppError::config("Confirm replacement of existing objects before syncing."));
  }
  // Moved out before the erase, which destroys the entry that the reference above points into.
  FolderSyncPlan taken = std::move(found->second);
  plans_.erase(found);
  return taken;
}

// May include expired plans that no later store has removed yet.
std::size_t SyncPlans::size() const {
  const std::lock_guard lock(mutex_);
  return plans_.size();
}

}  // namespace quelt::transfer
