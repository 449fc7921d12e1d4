/*
 * Judges a planned copy or a finished backup by its counts, file names and sampled content, and
 * writes one reason line for each finding. Both assessments fill in the counts and then run the
 * same chain: change limits, ransom-note names, extensions, content verdicts, source size. The
 * checks share one report, and its sample list is capped, so earlier checks get room for their
 * examples first. A report is blocked exactly when it has a reason. The choosing functions name
 * the files worth reading, the content check judges one file's bytes, and such verdicts come back
 * as input to the assessments.
 */
#include "syncjobs/guard.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "syncjobs/model.hpp"

namespace quelt::syncjobs {
namespace {

using records::GuardReport;

// A new extension must spread over this share (in percent) of the new files to count.
constexpr std::uint64_t kNewExtensionSharePercent = 30;
// Fewer replaced or deleted files than this never trip the share check.
constexpr std::uint64_t kMinChangesForShareCheck = 20;
// A group or a destination needs this many files for the new-extension rule.
constexpr std::uint64_t kMinFilesForNewExtension = 20;
// Fewer files than this with a ransomware extension are let pass.
constexpr std::uint64_t kMinRansomwareExtensionFiles = 3;
// Suspicious samples: at least this many, and at least this share (percent) of all samples.
constexpr std::uint64_t kMinSuspiciousSamples = 2;
constexpr std::uint64_t kSuspiciousSharePercent = 30;
// Example lines of the replaced, deleted and changed files behind a count check.
constexpr std::size_t kChangeExamples = 6;
constexpr std::size_t kBackupChangeExamples = 8;
// Paths of an extension group added to the samples.
constexpr std::size_t kExtensionExamples = 5;
// Text content at least this long is judged by its entropy, which must not exceed the limit.
constexpr std::size_t kMinTextBytesForEntropy = 256;
// In bits per byte, where 8 is the maximum. Content of n bytes can't exceed log2(n), so 100 bytes
// reach at most about 6.6 and could never pass this limit; hence the minimum length.
constexpr double kMaxTextEntropy = 7.2;
// The source-size check trips at a change of at least half.
constexpr double kSourceSizeChangeRatio = 0.5;
// Extensions this long or longer are not extensions.
constexpr std::size_t kMaxExtensionLength = 12;

// Entries must be lower case and without the dot, because they are compared for equality with what
// file_extension returns.
constexpr std::array<std::string_view, 36> kRansomwareExtensions = {
    "locked", "encrypted", "crypt",  "crypted", "cry",      "locky",  "zepto",   "cerber",     "cerber3",
    "wncry",  "wnry",      "wcry",   "ryk",     "ryuk",     "lockbit", "conti",  "phobos",     "djvu",
    "makop",  "dharma",    "wallet", "basta",   "akira",    "rhysida", "medusa", "blackcat",   "alphv",
    "clop",   "cl0p",      "maze",   "egregor", "sodinokibi", "revil", "babuk",  "avaddon",    "8base"};

// Matched as lower-case substrings. The array size must equal the number of entries: a spare slot
// would be an empty fragment, which is found in every name and would turn each new file into a
// ransom note.
constexpr std::array<std::string_view, 15> kRansomNoteFragments = {
    "decrypt",         "ransom",          "recover_files",     "recover-files", "restore_files",
    "restore-files",   "how_to_recover",  "how-to-recover",    "how_to_restore", "how-to-restore",
    "how_to_back_files", "help_decrypt",  "your_files_are",    "_readme.txt",   "files_encrypted"};

constexpr std::array<std::string_view, 26> kTextExtensions = {
    "txt", "csv", "tsv", "xml",  "htm",  "log",  "yml",  "ini", "cfg", "sql", "rtf", "svg", "php",
    "css", "json", "html", "yaml", "conf", "java", "md", "js",  "ts",  "py",  "cs",  "go",  "rs"};

struct Signature {
  std::string_view extension;
  // Accepted beginnings; an empty one is unused.
  std::array<std::string_view, 2> beginnings;
};

// The length is passed by hand here and below, so it must match the bytes written in the literal.
constexpr std::string_view kZipLocal{"\x50\x4B\x03\x04", 4};
constexpr std::string_view kZipEmpty{"\x50\x4B\x05\x06", 4};
constexpr std::string_view kPdf{"\x25\x50\x44\x46", 4};
constexpr std::string_view kPng{"\x89\x50\x4E\x47", 4};
constexpr std::string_view kJpeg{"\xFF\xD8\xFF", 3};
constexpr std::string_view kGif{"\x47\x49\x46\x38", 4};
constexpr std::string_view kOle{"\xD0\xCF\x11\xE0", 4};

// An extension listed here is judged by its first bytes alone, never by entropy. Each entry needs
// at least one non-empty beginning, or every non-empty file of that type would be reported as
// invalid.
constexpr std::array<Signature, 19> kSignatures = {{
    {"zip", {kZipLocal, kZipEmpty}},  {"odt", {kZipLocal, kZipEmpty}},  {"ods", {kZipLocal, kZipEmpty}},
    {"odp", {kZipLocal, kZipEmpty}},  {"docx", {kZipLocal, kZipEmpty}}, {"xlsx", {kZipLocal, kZipEmpty}},
    {"pptx", {kZipLocal, kZipEmpty}}, {"docm", {kZipLocal, kZipEmpty}}, {"xlsm", {kZipLocal, kZipEmpty}},
    {"epub", {kZipLocal, kZipEmpty}}, {"pdf", {kPdf, {}}},              {"png", {kPng, {}}},
    {"jpg", {kJpeg, {}}},             {"jpeg", {kJpeg, {}}},            {"gif", {kGif, {}}},
    {"doc", {kOle, {}}},              {"xls", {kOle, {}}},              {"ppt", {kOle, {}}},
    {"msg", {kOle, {}}},
}};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::ranges::find(set, value) != set.end();
}

const Signature* signature_of(std::string_view extension) {
  for (const auto& signature : kSignatures) {
    if (signature.extension == extension) return &signature;
  }
  return nullptr;
}

// Accepts both kinds of slash; a path that ends in one gives an empty name.
std::string_view last_component(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The paths at ⌊i × n ÷ k⌋ for i < k, or all of them when there are at most k.
void spread_picks(const std::vector<std::string_view>& paths, std::size_t picks, std::vector<std::string>& out) {
  const std::size_t n = paths.size();
  if (n <= picks) {
    out.insert(out.end(), paths.begin(), paths.end());
    return;
  }
  // With 10 paths and 4 picks the step is 2.5, which gives the indexes 0, 2, 5 and 7. With 0 picks
  // the loop doesn't run and nothing is added.
  const double step = static_cast<double>(n) / static_cast<double>(picks);
  for (std::size_t i = 0; i < picks; ++i) {
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
    // The clamp keeps a rounding error in the floating-point product from reaching past the last
    // path.
    out.emplace_back(paths[std::min(index, n - 1)]);
  }
}

// Replaced files get the sample slots first, since their content had an earlier state that could
// be lost; new files fill what is left, up to their own limit.
std::vector<std::string> choose_samples(const std::vector<std::string_view>& replaced,
                                        const std::vector<std::string_view>& fresh) {
  std::vector<std::string> picks;
  spread_picks(replaced, kMaxGuardSamples, picks);
  const std::size_t taken = picks.size();
  // The first call adds at most kMaxGuardSamples paths, so this subtraction can't wrap below zero.
  spread_picks(fresh, std::min(kMaxNewFileSamples, kMaxGuardSamples - taken), picks);
  return picks;
}

const char* plural_s(std::uint64_t count) { return count == 1 ? "" : "s"; }

// Check: new files named like ransom notes.
void check_ransom_notes(std::span<const std::string_view> new_paths, GuardReport& report) {
  // A single match is enough for a reason, unlike the other name and content checks, which need
  // several files.
  std::vector<std::string> notes;
  for (const auto path : new_paths) {
    if (looks_like_ransom_note(path)) notes.emplace_back(path);
  }
  if (notes.empty()) return;
  report.reasons.push_back(fmt::format("{} new file{} named like a ransom note (for example {}).", notes.size(),
                                       plural_s(notes.size()), last_component(notes.front())));
  add_guard_samples(report.samples, notes);
}

struct ExtensionGroup {
  std::string extension;
  std::vector<std::string_view> paths;
};

// The files of `first` then `second` grouped by extension, largest group first, equal sizes by
// extension in byte order.
std::vector<ExtensionGroup> group_by_extension(std::span<const std::string_view> first,
                                               std::span<const std::string_view> second) {
  // The groups hold views into the caller's strings, so those must outlive the result.
  std::vector<ExtensionGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  auto add = [&](std::string_view path) {
    auto extension = file_extension(path);
    if (!extension) return;
    // The key is copied into the map, so the extension is still intact when the next line moves
    // it. The stored number is the position the new group is about to take.
    auto [it, inserted] = index.try_emplace(*extension, groups.size());
    if (inserted) groups.push_back({std::move(*extension), {}});
    groups[it->second].paths.push_back(path);
  };
  for (const auto path : first) add(path);
  for (const auto path : second) add(path);
  // Sorting makes the positions in the index stale, so it must come after the last add. Extensions
  // are unique among the groups, so the order is fully determined and doesn't depend on the input
  // order.
  std::ranges::sort(groups, [](const ExtensionGroup& a, const ExtensionGroup& b) {
    if (a.paths.size() != b.paths.size()) return a.paths.size() > b.paths.size();
    return a.extension < b.extension;
  });
  return groups;
}

void add_group_samples(const ExtensionGroup& group, GuardReport& report) {
  const auto count = std::min(group.paths.size(), kExtensionExamples);
  for (std::size_t i = 0; i < count; ++i) add_guard_sample(report.samples, std::string(group.paths[i]));
}

// Cuts the last dot and extension off and looks for another one: "report.docx.abc" leaves
// "report.docx" and counts, "photo.abc" leaves "photo" and doesn't. The extension must be the one
// file_extension found in this path, otherwise the length subtraction could wrap.
bool has_second_extension(std::string_view path, std::string_view extension) {
  return file_extension(path.substr(0, path.size() - extension.size() - 1)).has_value();
}

// Given for copies only. The set is borrowed and is read without a null check, so whoever builds a
// rule must set it and keep it alive during the check.
struct NewExtensionRule {
  const std::unordered_set<std::string>* destination_extensions = nullptr;
  std::uint64_t destination_files = 0;
  std::uint64_t new_files = 0;
};

// Check: extensions used by ransomware and, for copies, a new extension spread over many files.
void check_extensions(const std::vector<ExtensionGroup>& groups, const std::optional<NewExtensionRule>& rule,
                      GuardReport& report) {
  for (const auto& group : groups) {
    const std::uint64_t count = group.paths.size();
    // A listed extension is settled in this branch either way, so one group never yields two
    // reasons.
    if (contains(kRansomwareExtensions, group.extension)) {
      if (count < kMinRansomwareExtensionFiles) continue;
      report.reasons.push_back(
          fmt::format("{} files end in .{}, an extension used by ransomware.", count, group.extension));
      add_group_samples(group, report);
      continue;
    }
    if (!rule || rule->destination_files < kMinFilesForNewExtension || count < kMinFilesForNewExtension) continue;
    if (rule->destination_extensions->contains(group.extension)) continue;
    // Multiplying both sides avoids rounding: with 100 new files a group of 30 goes on to the next
    // test and a group of 29 is dropped.
    if (count * 100 < kNewExtensionSharePercent * std::max<std::uint64_t>(rule->new_files, 1)) continue;
    const auto doubled = std::ranges::count_if(
        group.paths, [&](std::string_view path) { return has_second_extension(path, group.extension); });
    // At least half of the group must carry an older extension under the new one, such as
    // "report.docx.abc". Of 20 files, 10 are enough and 9 are not. This lets a folder of an
    // ordinary new file type pass.
    if (static_cast<std::uint64_t>(doubled) * 2 < count) continue;
    report.reasons.push_back(fmt::format("{} files gained a new extension .{} that the destination has never had "
                                         "(for example {}).",
                                         count, group.extension, last_component(group.paths.front())));
    add_group_samples(group, report);
  }
}

// Check: sampled content that looks encrypted.
void check_verdicts(std::span<const SampleVerdict> verdicts, GuardReport& report) {
  std::vector<std::string> suspicious;
  // Points into the verdicts, and is set whenever the suspicious list isn't empty, so the message
  // below can use it after the early return.
  const SampleVerdict* first = nullptr;
  for (const auto& verdict : verdicts) {
    if (!verdict.reason) continue;
    if (!first) first = &verdict;
    suspicious.push_back(verdict.path);
  }
  const std::uint64_t f = suspicious.size();
  const std::uint64_t v = verdicts.size();
  // Both limits must be met: 2 suspicious of 6 samples is 33% and trips, 2 of 7 is 28% and
  // doesn't. Having no verdicts at all ends here too.
  if (f < kMinSuspiciousSamples || f * 100 < v * kSuspiciousSharePercent) return;
  report.reasons.push_back(fmt::format("{} of {} sampled files look encrypted ({}: {}).", f, v,
                                       last_component(first->path), *first->reason));
  add_guard_samples(report.samples, suspicious);
}

// Check: the source grew or shrank by half since the last successful run.
void check_source_size(std::optional<std::uint64_t> before, std::uint64_t now, GuardReport& report) {
  // Without an earlier size, or with one under the minimum, there is nothing to compare. The
  // division below relies on that minimum being above zero.
  if (!before || *before < kMinSourceBytesForSizeCheck) return;
  // Worked out in floating point because an unsigned difference would wrap when the source
  // shrinks. The change is relative to the old size: from 100 to 150 and from 100 to 50 both give
  // 0.5 and trip, 100 to 149 doesn't.
  const double change =
      std::fabs(static_cast<double>(now) - static_cast<double>(*before)) / static_cast<double>(*before);
  if (change < kSourceSizeChangeRatio) return;
  report.reasons.push_back(fmt::format("The source size changed from {} to {} since the last successful run.",
                                       format_size(*before), format_size(now)));
}

}  // namespace

// Looks at the last path component only, so a dot in a folder name doesn't count. "a.tar.GZ" gives
// "gz", while ".profile" and "name." give nothing. Lower-casing here is what lets the tables and
// sets use plain equality.
std::optional<std::string> file_extension(std::string_view path) {
  const auto name = last_component(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > kMaxExtensionLength) return std::nullopt;
  return ascii_lower(extension);
}

// Accepts just the types check_sample_content has a test for, so that no sample slot goes to a
// file that could not be judged.
bool has_sample_extension(std::string_view path) {
  const auto extension = file_extension(path);
  return extension && (signature_of(*extension) || contains(kTextExtensions, *extension));
}

// Folder names are ignored. An ordinary "README.md" passes, but "!!!README!!!.txt" matches because
// it has both parts of the last test.
bool looks_like_ransom_note(std::string_view path) {
  const std::string name = ascii_lower(last_component(path));
  for (const auto fragment : kRansomNoteFragments) {
    if (name.find(fragment) != std::string::npos) return true;
  }
  return name.find("readme") != std::string::npos && name.find("!!!") != std::string::npos;
}

// Shannon entropy over byte values: one repeated byte gives 0, two byte values in equal numbers
// give 1, and all 256 in equal numbers give 8.
double byte_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  // A plain char may be signed, and bytes from 0x80 up would then become negative indexes without
  // the cast.
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  const auto length = static_cast<double>(bytes.size());
  double entropy = 0.0;
  for (const auto count : counts) {
    // Byte values that don't occur must be skipped: log2(0) is minus infinity, and multiplying it
    // by zero would make the whole sum NaN.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / length;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

// Returns the reason a sample looks encrypted, or nothing when it passes or can't be judged. Empty
// content passes.
std::optional<std::string> check_sample_content(std::string_view path, std::string_view content) {
  if (content.empty()) return std::nullopt;
  const auto extension = file_extension(path);
  if (!extension) return std::nullopt;
  if (const auto* signature = signature_of(*extension)) {
    for (const auto beginning : signature->beginnings) {
      // Every string starts with an empty one, so an unused slot has to be skipped or it would
      // accept any content. Content shorter than the beginning doesn't match and is reported.
      if (!beginning.empty() && content.starts_with(beginning)) return std::nullopt;
    }
    return fmt::format("not a valid .{} file", *extension);
  }
  if (content.size() >= kMinTextBytesForEntropy && contains(kTextExtensions, *extension) &&
      byte_entropy(content) > kMaxTextEntropy) {
    return fmt::format("random-looking content in a .{} file", *extension);
  }
  return std::nullopt;
}

void add_guard_sample(std::vector<std::string>& samples, std::string line) {
  if (samples.size() >= kMaxReportSamples) return;
  // Compares whole lines, so "replace a.txt" and "a.txt" are different entries and one file can
  // appear in both forms.
  if (std::ranges::find(samples, line) != samples.end()) return;
  samples.push_back(std::move(line));
}

void add_guard_samples(std::vector<std::string>& samples, std::span<const std::string> paths) {
  for (const auto& path : paths) {
    if (samples.size() >= kMaxReportSamples) return;
    add_guard_sample(samples, path);
  }
}

std::vector<std::string> choose_copy_samples(const PlannedChanges& planned, const FileListing& destination) {
  std::vector<std::string_view> replaced;
  std::vector<std::string_view> fresh;
  for (const auto& [path, size] : planned.copies) {
    // An empty file has no content to judge, so it is left out before it can take a slot.
    if (size == 0 || !has_sample_extension(path)) continue;
    (destination.contains(path) ? replaced : fresh).push_back(path);
  }
  return choose_samples(replaced, fresh);
}

// Changed files play the part that replaced files have for a copy. There are no sizes here, so
// empty files may be picked; check_sample_content lets them pass.
std::vector<std::string> choose_backup_samples(std::span<const std::string> new_paths,
                                               std::span<const std::string> changed_paths) {
  std::vector<std::string_view> changed;
  std::vector<std::string_view> fresh;
  for (const auto& path : changed_paths) {
    if (has_sample_extension(path)) changed.push_back(path);
  }
  for (const auto& path : new_paths) {
    if (has_sample_extension(path)) fresh.push_back(path);
  }
  return choose_samples(changed, fresh);
}

// Works on the plan alone, before anything is copied: a planned copy whose path is already at the
// destination counts as a replacement, otherwise as a new file.
GuardReport assess_planned_changes(const PlannedChangesInput& input) {
  const auto& destination = input.destination;
  std::vector<std::string_view> replaced;
  std::vector<std::string_view> fresh;
  for (const auto& [path, size] : input.planned.copies) {
    (destination.contains(path) ? replaced : fresh).push_back(path);
  }
  std::uint64_t source_bytes = 0;
  for (const auto& [path, size] : input.source) source_bytes += size;

  GuardReport report;
  const std::uint64_t d = destination.size();
  const std::uint64_t s = input.source.size();
  const std::uint64_t r = replaced.size();
  const std::uint64_t x = input.planned.deletes.size();
  // Replacements and deletions count together against the limits, since both remove existing
  // content; new files don't add to it.
  const std::uint64_t c = r + x;
  const std::uint64_t n = fresh.size();
  report.source_files = s;
  report.source_bytes = source_bytes;
  report.destination_files = d;
  report.new_files = n;
  report.updated_files = r;
  report.deleted_files = x;

  const auto max_percent = static_cast<std::uint64_t>(input.settings.max_changed_percent);
  // Needs no minimum count, so even a destination with one file is protected from an empty
  // mirrored source.
  if (d > 0 && s == 0 && input.mirror) {
    report.reasons.push_back(fmt::format(
        "The source is empty, so mirroring would delete all {} files at the destination. Check that the drive or "
        "server is connected.",
        d));
  }
  // The limit itself is still allowed: at 50%, 50 of 100 files pass and 51 trip. The percentage in
  // the message is rounded down.
  if (d > 0 && c >= kMinChangesForShareCheck && c * 100 > d * max_percent) {
    report.reasons.push_back(fmt::format("{} of {} files ({}%) would be replaced or deleted in one run; the limit is {}%.",
                                         c, d, c * 100 / d, max_percent));
  }
  // Independent of the share, so a large destination is also held to an absolute number, and both
  // reasons can appear together.
  if (c > input.settings.max_changed_files) {
    report.reasons.push_back(fmt::format("{} files would be replaced or deleted in one run; the limit is {}.", c,
                                         input.settings.max_changed_files));
  }
  // Must run before the checks below. At this point a reason can only come from the count checks,
  // which these replace and delete lines illustrate.
  if (!report.reasons.empty()) {
    for (std::size_t i = 0; i < std::min(replaced.size(), kChangeExamples); ++i) {
      add_guard_sample(report.samples, fmt::format("replace {}", replaced[i]));
    }
    for (std::size_t i = 0; i < std::min(input.planned.deletes.size(), kChangeExamples); ++i) {
      add_guard_sample(report.samples, fmt::format("delete {}", input.planned.deletes[i]));
    }
  }

  check_ransom_notes(fresh, report);

  std::unordered_set<std::string> destination_extensions;
  destination_extensions.reserve(64);
  for (const auto& [path, size] : destination) {
    if (auto extension = file_extension(path)) destination_extensions.insert(std::move(*extension));
  }
  // New files are passed first, so within a group they come before replaced ones and are the first
  // to be used as examples.
  check_extensions(group_by_extension(fresh, replaced), NewExtensionRule{&destination_extensions, d, n}, report);
  check_verdicts(input.verdicts, report);
  check_source_size(input.previous_source_bytes, source_bytes, report);
  // Set last, after every check has had its chance to add a reason.
  report.blocked = !report.reasons.empty();
  return report;
}

// Uses the counts of the backup itself instead of file listings, so it has no deletions to report.
GuardReport assess_backup_changes(const BackupChangesInput& input) {
  GuardReport report;
  const std::uint64_t g = input.new_files;
  const std::uint64_t h = input.changed_files;
  // Files the backup already knew: changed plus unmodified. With 10 new, 60 changed and 40
  // unmodified, this is 100, the source has 110 files, and the changed share is 60%.
  const std::uint64_t e = h + input.unmodified_files;
  report.source_files = g + e;
  report.source_bytes = input.total_bytes;
  report.destination_files = e;
  report.new_files = g;
  report.updated_files = h;
  report.deleted_files = 0;

  const auto max_percent = static_cast<std::uint64_t>(input.settings.max_changed_percent);
  // When every file is new there are no changed ones, so neither count check can trip.
  if (h >= kMinChangesForShareCheck && e > 0 && h * 100 > e * max_percent) {
    report.reasons.push_back(fmt::format("{} of {} files ({}%) changed since the last backup; the limit is {}%.", h,
                                         e, h * 100 / e, max_percent));
  }
  if (h > input.settings.max_changed_files) {
    report.reasons.push_back(
        fmt::format("{} files changed since the last backup; the limit is {}.", h, input.settings.max_changed_files));
  }
  // As for copies, this has to come before the other checks, so that only a count reason brings in
  // the changed lines.
  if (!report.reasons.empty()) {
    for (std::size_t i = 0; i < std::min(input.changed_paths.size(), kBackupChangeExamples); ++i) {
      add_guard_sample(report.samples, fmt::format("changed {}", input.changed_paths[i]));
    }
  }

  const std::vector<std::string_view> fresh(input.new_paths.begin(), input.new_paths.end());
  const std::vector<std::string_view> changed(input.changed_paths.begin(), input.changed_paths.end());
  check_ransom_notes(fresh, report);
  // Without a rule, only the known ransomware extensions are checked, as there is no destination
  // listing to tell whether an extension is new.
  check_extensions(group_by_extension(fresh, changed), std::nullopt, report);
  check_verdicts(input.verdicts, report);
  check_source_size(input.previous_source_bytes, input.total_bytes, report);
  report.blocked = !report.reasons.empty();
  return report;
}

}  // namespace quelt::syncjobs
