/*
 * Sends a local file to S3 in parts, and picks up an upload that an earlier run left unfinished.
 * The entry point plans the parts, takes over or starts an upload, lets worker threads send the
 * parts, checks that the file is unchanged, completes the upload and asks for the object's size.
 * The host's job record holds the upload id and the finished parts, which is what lets a later run
 * continue. From the moment an upload id is known, one object owns the upload and decides on
 * failure whether it is aborted or left for later.
 */
#include "transfer/multipart_upload.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/task_runtime.hpp"
#include "net/file_body.hpp"
#include "s3/multipart_guard.hpp"
#include "s3/region.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/multipart_plan.hpp"
#include "transfer/progress.hpp"
#include "transfer/job_object.hpp"

namespace quelt::transfer {
namespace {

// Files are hashed through a buffer of this size, so memory use does not grow with the part size.
constexpr std::size_t kDigestChunk = 1024 * 1024;
constexpr int kMaxPauseExponent = 3;

std::shared_ptr<spdlog::logger> multipart_log() { return log::get("quelt_data_lib::s3::multipart"); }

s3::CallOptions request_options(const std::stop_token& stop, std::chrono::seconds limit) {
  s3::CallOptions options;
  options.stop = stop;
  options.timeouts.response = limit;
  return options;
}

// The pause before the next attempt of a part or a completion: 1, 2, 4, then 8 s.
std::chrono::seconds retry_pause(int attempt) { return std::chrono::seconds(1LL << std::min(attempt - 1, kMaxPauseExponent)); }

// The upload is no longer on the service (completed or aborted).
bool upload_missing(const s3::S3Failure& failure) {
  // The status alone is enough, so an answer without the error code is recognised too.
  return failure.code() == std::optional<std::string_view>("NoSuchUpload") || failure.http_status() == 404;
}

// What a job says when its upload id is gone from the service: no dump of the service's answer,
// which would only blame the request.
std::string upload_gone_text(const records::TransferJob& job) {
  return fmt::format(
      "The multipart upload of {} is no longer on the service (it was completed, aborted or expired elsewhere). "
      "Upload it again.",
      object_url(job));
}

// A part's failure; `keep` when the part failed all its attempts (the upload may continue later).
struct PartFailure {
  AppError error;
  // Set only when retryable errors or timeouts used up all attempts. It is a wish, not a decision:
  // give_up also looks at the kind of job and its present status.
  bool keep = false;
};

// Keyed by part number, so a number listed twice keeps the ETag that came last.
struct ListedParts {
  std::map<std::uint32_t, std::string> etags;
};

// The kind decides the fate of the saved upload. TimedOut and Retryable end this run but leave the
// record for the next one, CannotContinue leads to a fresh start or to the finding that the object
// is already complete, and Stopped depends on whether the program is shutting down.
enum class ListingProblem { TimedOut, Retryable, CannotContinue, Stopped };
struct ListingFailure {
  ListingProblem problem;
  // Filled in for each failure list_uploaded_parts returns. take_over_saved_upload dereferences it
  // without a test, so a new failure path must set it as well.
  std::optional<s3::S3Failure> failure;
};

// Every part of the upload on the service that fits the plan (number in range, ETag present,
// size as planned), page by page following the next-part marker.
std::expected<ListedParts, ListingFailure> list_uploaded_parts(const s3::S3Client& client, const records::TransferJob& job,
                                                               const std::string& upload_id, const PartPlan& plan,
                                                               const std::stop_token& stop) {
  ListedParts out;
  std::optional<std::string> marker;
  for (;;) {
    s3::ListPartsRequest request;
    request.bucket = job.bucket;
    request.key = job.key;
    request.upload_id = upload_id;
    request.part_number_marker = marker;
    auto page = client.list_parts(request, request_options(stop, kMultipartRequestTimeout));
    if (!page) {
      const auto& f = page.error();
      // Tested before the other kinds, so that a request cut short by a stop is not reported as a
      // timeout or a service error.
      if (f.kind() == s3::S3FailureKind::Cancelled || stop.stop_requested()) {
        return std::unexpected(ListingFailure{ListingProblem::Stopped, f});
      }
      if (f.kind() == s3::S3FailureKind::TimedOut) return std::unexpected(ListingFailure{ListingProblem::TimedOut, f});
      // A missing upload is ruled out first; otherwise a retryable verdict on it would keep a dead
      // record alive run after run.
      if (!upload_missing(f) && s3::is_retryable_s3_error(f)) return std::unexpected(ListingFailure{ListingProblem::Retryable, f});
      return std::unexpected(ListingFailure{ListingProblem::CannotContinue, f});
    }
    for (const auto& part : page->parts) {
      // Leaving a part out is harmless: send_parts sends whatever is not in the map.
      if (!part.part_number || !part.etag || !part.size) continue;
      const auto number = *part.part_number;
      // This range test has to come before the lookup below, which indexes the plan with number -
      // 1.
      if (number < 1 || static_cast<std::size_t>(number) > plan.parts.size()) continue;
      // A 300 MiB file is planned as 128, 128 and 44 MiB, so a listed part 3 of 128 MiB is
      // dropped. The sign is tested before the cast, since a negative size would turn into a huge
      // unsigned one.
      if (*part.size < 0 || static_cast<std::uint64_t>(*part.size) != plan.parts[number - 1].length) continue;
      out.etags[static_cast<std::uint32_t>(number)] = *part.etag;
    }
    // A marker equal to the one just sent would fetch the same page forever, so it ends the
    // listing like a last page does.
    if (!page->is_truncated.value_or(false) || !page->next_part_number_marker ||
        page->next_part_number_marker == marker) {
      return out;
    }
    marker = page->next_part_number_marker;
  }
}

// Aborts an upload that is given up before a guard held it; a failure is only logged.
void abort_saved_upload(const std::shared_ptr<s3::S3Client>& client, const records::TransferJob& job,
                        const std::string& upload_id, spdlog::level::level_enum failure_level) {
  // A guard is built only to reach the shared abort call. Clearing the job's record is left to the
  // caller.
  auto guard = s3::multipart_guard(client, job.bucket, job.key, upload_id);
  if (auto aborted = s3::abort_upload_with_timeout(guard); !aborted) {
    multipart_log()->log(failure_level, "{}", aborted.error().display());
  }
}

std::expected<s3::CreateMultipartUploadResult, s3::S3Failure> start_multipart_with_acl_fallback(
    const s3::S3Client& client, const s3::CreateMultipartUploadRequest& request, bool has_grants,
    const s3::CallOptions& options) {
  auto started = client.create_multipart_upload(request, options);
  // Without grants a second request would be identical to the first, so the first failure is
  // returned as it is.
  if (!started && has_grants && is_acl_not_supported(started.error())) {
    auto again = request;
    again.grants = {};
    return client.create_multipart_upload(again, options);
  }
  return started;
}

// What the parts share while they run.
struct PartRun {
  // The references point to objects owned by send_parts and its callers. They stay valid because
  // send_parts joins its threads before it returns.
  const JobContext& context;
  const records::TransferJob& job;
  const s3::S3Client& client;
  const PartPlan& plan;
  const std::string& upload_id;
  std::shared_ptr<PartProgress> progress;
  std::uint64_t limit = 0;
  // The stop of the part loop rather than the job's own token, so one failed part can end its
  // siblings.
  std::stop_token stop;
};

// Sends one part until it succeeds or fails for good, and returns its ETag. It runs on a worker
// thread and leaves recording the result to the caller.
std::expected<std::string, PartFailure> upload_part_with_retries(const PartRun& run, std::size_t index) {
  const auto& part = run.plan.parts[index];
  const auto count = run.plan.parts.size();
  for (int attempt = 1;; ++attempt) {
    // Asked anew before each attempt, because the job's state may have changed during the pause or
    // the previous request.
    if (auto active = ensure_transfer_active(run.context.host, run.job.id); !active) {
      return std::unexpected(PartFailure{std::move(active.error()), false});
    }
    // Opened again for each attempt: the body is moved into the request, and a retry has to start
    // from the part's first byte.
    auto file = net::FileBody::open(run.job.local_path, part.offset, part.length);
    if (!file) {
      return std::unexpected(PartFailure{
          AppError::io(fmt::format("Could not read part {} from '{}': {}", part.part_number, run.job.local_path, file.error())),
          false});
    }
    ProgressBody::Options options;
    options.tracker = run.context.tracker;
    options.limit = run.limit;
    options.piece = run.limit > 0 ? kLimitedPartPiece : kPartPiece;
    options.stop = run.stop;
    options.parts = run.progress;
    options.part_index = index;
    // Worked out from the part's length and the bandwidth limit; the timeout message below quotes
    // the same value.
    const auto timeout = upload_timeout(part.length, run.limit);
    s3::UploadPartRequest request;
    request.bucket = run.job.bucket;
    request.key = run.job.key;
    request.upload_id = run.upload_id;
    request.part_number = static_cast<std::int32_t>(part.part_number);
    request.body = std::make_shared<ProgressBody>(std::move(*file), std::move(options));
    auto sent = run.client.upload_part(request, request_options(run.stop, timeout));
    if (sent) {
      // The completion request names each part by its ETag, so a part without one could not be
      // used even though the request succeeded.
      if (!sent->etag || sent->etag->empty()) {
        return std::unexpected(PartFailure{AppError::s3(fmt::format("S3 did not return an ETag for multipart part {} of {}",
                                                                    part.part_number, object_url(run.job))),
                                           false});
      }
      // Sets the part to its full length, whatever was counted while it was being sent, and passes
      // the resulting total on to the tracker.
      run.context.tracker->set_processed_bytes(run.progress->set(index, part.length));
      return std::move(*sent->etag);
    }

    const auto& failure = sent.error();
    const bool timed_out = failure.kind() == s3::S3FailureKind::TimedOut;
    // Built before the decisions below because the error returns and the retry warning all use it.
    const std::string text =
        timed_out ? fmt::format("Multipart upload timed out after {}s at part {} of {} for {}{}", timeout.count(),
                                part.part_number, count, object_url(run.job), kNoResponseHint)
        : upload_missing(failure) ? upload_gone_text(run.job)
                                  : fmt::format("Multipart upload failed at part {} of {} for {}: {}", part.part_number,
                                                count, object_url(run.job), error_context(failure));
    // A stopped part is never sent again; the loop's owner decides what the stop means.
    if (run.stop.stop_requested()) return std::unexpected(PartFailure{AppError::s3(text), false});
    // Timeouts are retried whatever is_retryable_s3_error says of them; other failures need its
    // consent.
    if (!timed_out && !s3::is_retryable_s3_error(failure)) return std::unexpected(PartFailure{AppError::s3(text), false});
    // The one place that sets `keep`: the error was of a passing kind, so the parts already sent
    // are worth continuing from.
    if (attempt >= kPartAttempts) return std::unexpected(PartFailure{AppError::s3(text), true});
    // Checked before the pause as well, so that a job that is no longer active does not wait up to
    // 8 s to find out.
    if (auto active = ensure_transfer_active(run.context.host, run.job.id); !active) {
      return std::unexpected(PartFailure{std::move(active.error()), false});
    }
    const auto pause = retry_pause(attempt);
    log::get(log::targets::kTransferManager)->warn("Part {} of {} failed (attempt {} of {}); retrying in {}s: {}", part.part_number,
                         object_url(run.job), attempt, kPartAttempts, pause.count(), text);
    // A stop during the pause reports the failure of the last attempt, without `keep`.
    if (!sleep_unless_stopped(pause, run.stop)) return std::unexpected(PartFailure{AppError::s3(text), false});
  }
}

}  // namespace

// Decides whether the host's multipart record is read or written at all. For the other jobs a
// failed upload cannot be continued, and give_up leaves it on the service only when the program is
// shutting down.
bool is_resumable_upload(const records::TransferJob& job) {
  return job.transfer_type == records::TransferType::Upload && !job.sync_source && !job.remote_source &&
         !job.url_import && !job.restore_guard;
}

// Milliseconds since 1970: 1,700,000,000 s and 123,456,789 ns give 1,700,000,000,123. Callers
// treat an empty result as an unknown time, and a saved upload is never continued on an unknown
// time.
std::optional<std::int64_t> local_file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

namespace {

// The raw MD5 digest of `length` bytes of `path` from `offset`.
std::optional<std::string> local_part_md5(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                          const std::stop_token& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(kDigestChunk);
  std::uint64_t done = 0;
  while (done < length) {
    // Looked at once per chunk, so a stop takes effect within 1 MiB of reading. The empty result
    // then means "not known", not "different".
    if (stop.stop_requested()) return std::nullopt;
    // Limits the last read to the part's end: for a part of 2.5 MiB the reads ask for 1, 1 and 0.5
    // MiB, and fewer bytes than asked for just lead to another round.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const auto n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the file ends before the part does. A digest of fewer bytes would describe
    // another part, so there is none.
    if (n <= 0) return std::nullopt;
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &digest_length) != 1) return std::nullopt;
  // The 16 raw bytes, not hex text, because completed_before hashes them again as they are.
  return std::string(reinterpret_cast<const char*>(digest), digest_length);
}

// Whether the object under the key is already this file, uploaded in these parts: its size
// and its multipart ETag (the MD5 of the parts' MD5s, "-" and the count) match. This is the
// upload of a program that ended after the completion and before it could forget its record.
bool completed_before(const s3::S3Client& client, const records::TransferJob& job, const PartPlan& plan,
                      std::uint64_t size, const std::stop_token& stop) {
  s3::HeadObjectRequest request;
  request.bucket = job.bucket;
  request.key = job.key;
  auto head = client.head_object(request, request_options(stop, kMultipartRequestTimeout));
  // The size is compared first because it is cheap; the hashing below reads the whole file. A
  // failed request counts as "not completed".
  if (!head || head->content_length != static_cast<std::int64_t>(size) || !head->etag) return false;
  std::string digests;
  // The digests must be joined in part order, which is the order of the plan.
  for (const auto& part : plan.parts) {
    const auto md5 = local_part_md5(job.local_path, part.offset, part.length, stop);
    if (!md5) return false;
    digests += *md5;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), digests.data(), digests.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), digest, &digest_length) != 1) {
    return false;
  }
  std::string expected;
  for (unsigned int i = 0; i < digest_length; ++i) expected += fmt::format("{:02x}", digest[i]);
  // For a 300 MiB file in three parts, 48 bytes of joined digests are hashed and the result reads
  // as 32 hex digits followed by "-3". The same bytes uploaded with another part size would give a
  // different ETag and not match.
  expected += fmt::format("-{}", plan.parts.size());
  return same_part_etag(*head->etag, expected);
}

}  // namespace

// The part's MD5 as lowercase hex in double quotes, the form of an ETag. It is empty when the
// bytes cannot be read in full or a stop came.
std::optional<std::string> local_part_etag(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                           const std::stop_token& stop) {
  const auto md5 = local_part_md5(path, offset, length, stop);
  if (!md5) return std::nullopt;
  std::string out = "\"";
  for (const unsigned char c : *md5) out += fmt::format("{:02x}", c);
  out += '"';
  return out;
}

// Compares two ETags without regard to surrounding quotes or the case of letters, so "9AF0" in
// quotes equals a bare 9af0.
bool same_part_etag(std::string_view a, std::string_view b) {
  const auto bare = [](std::string_view s) {
    // The length test keeps a lone quote, which is front and back at once, from being taken for a
    // pair.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  a = bare(a);
  b = bare(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Changes only A to Z, so the result does not depend on the locale.
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Judges the finished upload by what HeadObject said. Only a wrong size or a missing object is an
// error; if the question itself failed, that is logged and the upload counts as done, since the
// service had already accepted it.
std::expected<void, AppError> check_uploaded_size(const std::string& bucket, const std::string& key,
                                                  std::uint64_t size, const HeadAfterUpload& head) {
  if (const auto* length = std::get_if<std::optional<std::int64_t>>(&head.outcome)) {
    // The service gave no length, so there is nothing to compare.
    if (!*length) return {};
    // The sign is tested first, as a cast would turn -1 into a very large size.
    if (**length < 0 || static_cast<std::uint64_t>(**length) != size) {
      return std::unexpected(AppError::s3(fmt::format(
          "S3 accepted the upload, but s3://{}/{} holds {} bytes instead of {}. Upload it again.", bucket, key, **length, size)));
    }
    return {};
  }
  if (std::holds_alternative<HeadAfterUpload::NotFound>(head.outcome)) {
    return std::unexpected(AppError::s3(fmt::format(
        "S3 accepted the upload, but s3://{}/{} is not in the bucket. Upload it again; if this repeats, check the "
        "bucket's lifecycle rules and the storage service.",
        bucket, key)));
  }
  // The two other outcomes have returned by now, so the variant holds the text of the failed
  // request.
  log::get(log::targets::kTransferManager)->warn("Could not check s3://{}/{} after uploading it: {}", bucket, key,
                       std::get<std::string>(head.outcome));
  return {};
}

namespace {

// What every step of one multipart upload reads: the job, its file and its plan of parts.
struct MultipartFile {
  // The references must outlive this struct, and it in turn must outlive the UploadUnderWay that
  // refers to it. upload_multipart keeps them all for the length of the call.
  const JobContext& context;
  const std::shared_ptr<s3::S3Client>& client;
  const records::TransferJob& job;
  const PartPlan& plan;
  // The size the plan was made for; the file is measured against it again before completion.
  std::uint64_t size;
  std::string url;
  // Guards every use of the host's multipart record.
  bool resumable;
  // The file's modification time when the upload began.
  std::optional<std::int64_t> stamp;
  // The bytes counted before the file's own (a remote source's download).
  std::uint64_t base;
  // Zero means no limit, and then several parts may be sent at once.
  std::uint64_t limit;
};

// An upload saved by an earlier run that this one continues: its id and the parts on the service
// that fit the plan, by part number.
struct SavedUploadResume {
  std::string upload_id;
  std::map<std::uint32_t, std::string> listed;
};

// What the job's saved upload comes to: continued (`resume`), given up so that the upload starts
// again (neither), or the job's end (`finished`: already completed, or failed).
struct SavedUploadOutcome {
  std::optional<SavedUploadResume> resume;
  std::optional<std::expected<void, AppError>> finished;
};

// ---- resume or start ----
SavedUploadOutcome take_over_saved_upload(const MultipartFile& file) {
  auto& host = file.context.host;
  const auto& job = file.job;
  const auto current = host.get_transfer_job(job.id);
  // No record means that there is nothing to take over, and the empty outcome makes the caller
  // start a new upload.
  if (!current || !current->multipart) return {};
  const auto& saved = *current->multipart;
  // Part numbers stand for byte ranges, so the saved part size must equal the planned one: with
  // another size, part 2 would begin elsewhere. Both modification times must be known and equal to
  // the millisecond, as an unknown time proves nothing.
  const bool usable = saved.file_size == file.size && saved.part_size == file.plan.part_size && saved.modified_ms &&
                      file.stamp && *saved.modified_ms == *file.stamp;
  if (!usable) {
    log::get(log::targets::kTransferManager)->info("'{}' changed since its multipart upload began; starting again", job.local_path);
    abort_saved_upload(file.client, job, saved.upload_id, spdlog::level::warn);
    // Cleared only after the abort was tried: if the program ends in between, the next run still
    // finds the upload id.
    host.record_multipart_resume(job.id, std::nullopt);
    return {};
  }
  // The listing proves number and size only. send_parts compares the bytes before it reuses a
  // part.
  auto parts = list_uploaded_parts(*file.client, job, saved.upload_id, file.plan, file.context.stop);
  if (parts) {
    log::get(log::targets::kTransferManager)->info("Continuing multipart upload of {}: {} of {} parts already uploaded", file.url,
                         parts->etags.size(), file.plan.parts.size());
    return {SavedUploadResume{saved.upload_id, std::move(parts->etags)}, std::nullopt};
  }
  const auto& failure = parts.error();
  const auto ended = [](AppError error) {
    return SavedUploadOutcome{std::nullopt, std::unexpected(std::move(error))};
  };
  switch (failure.problem) {
    case ListingProblem::Stopped:
      // On shutdown both the upload and its record stay, so the next start can continue. Any other
      // stop gives the upload up for good.
      if (!file.context.shutting_down()) {
        abort_saved_upload(file.client, job, saved.upload_id, spdlog::level::warn);
        host.record_multipart_resume(job.id, std::nullopt);
      }
      return ended(AppError::config("Multipart upload was cancelled"));
    // The record is left in place here and in the next case, because the parts may well be
    // readable on a later try.
    case ListingProblem::TimedOut:
      return ended(AppError::s3(fmt::format("Listing uploaded parts timed out after {}s for {}",
                                            kMultipartRequestTimeout.count(), file.url)));
    case ListingProblem::Retryable:
      return ended(AppError::s3(
          fmt::format("Could not list uploaded parts for {}: {}", file.url, error_context(*failure.failure))));
    case ListingProblem::CannotContinue:
      break;
  }
  // Three cases meet here. An upload that exists but cannot be listed is started again; one that
  // is gone may have been completed, which is looked into only when the job has no expected
  // destination ETag; if the object does not match the file, the upload starts again too.
  if (!upload_missing(*failure.failure)) {
    log::get(log::targets::kTransferManager)->warn("Cannot read the uploaded parts of {}; the upload will start again: {}", file.url,
                         error_context(*failure.failure));
  } else if (!destination_etag(job) && completed_before(*file.client, job, file.plan, file.size, file.context.stop)) {
    log::get(log::targets::kTransferManager)->info("The multipart upload of {} was completed before the program ended", file.url);
    host.record_multipart_resume(job.id, std::nullopt);
    // No bytes were sent in this run, so the progress is moved to the end by hand.
    file.context.tracker->set_processed_bytes(file.base + file.size);
    return {std::nullopt, std::expected<void, AppError>{}};
  }
  log::get(log::targets::kTransferManager)->info("Saved multipart upload for {} cannot be continued; starting again", file.url);
  // Logged only at info level, since the upload is often gone already and the abort is then
  // expected to fail.
  abort_saved_upload(file.client, job, saved.upload_id, spdlog::level::info);
  host.record_multipart_resume(job.id, std::nullopt);
  return {};
}

// A new upload of the file on the service: its upload id.
std::expected<std::string, AppError> start_new_upload(const MultipartFile& file, std::string_view content_type,
                                                      const std::optional<DestinationAttributes>& attributes) {
  s3::CreateMultipartUploadRequest request;
  request.bucket = file.job.bucket;
  request.key = file.job.key;
  request.attributes.content_type = std::string(content_type);
  if (attributes) copy_attributes_to_multipart_start(request, *attributes);
  auto started = start_multipart_with_acl_fallback(*file.client, request, attributes && attributes->grants.has_value(),
                                                   request_options(file.context.stop, kMultipartRequestTimeout));
  if (!started) {
    if (started.error().kind() == s3::S3FailureKind::TimedOut) {
      return std::unexpected(AppError::s3(fmt::format("Starting multipart upload timed out after {}s for {}{}",
                                                      kMultipartRequestTimeout.count(), file.url, kNoResponseHint)));
    }
    return std::unexpected(AppError::s3(
        fmt::format("Could not start multipart upload for {}: {}", file.url, error_context(started.error()))));
  }
  // Without an id no part could be sent and the upload could not be aborted either, so a success
  // without one is treated as a failure.
  if (!started->upload_id || started->upload_id->empty()) {
    return std::unexpected(AppError::s3(fmt::format("S3 did not return an upload ID for {}", file.url)));
  }
  return std::move(*started->upload_id);
}

// An upload under way on the service: the guard that aborts it unless it is disarmed, and the
// parts sent or reused so far (their ETags by part number).
class UploadUnderWay {
 public:
  // The guard is built from the member, not from the parameter, which has been moved from by then.
  // This relies on `upload_id_` being declared before `guard_`.
  UploadUnderWay(const MultipartFile& file, std::string upload_id)
      : file_(file),
        upload_id_(std::move(upload_id)),
        guard_(s3::multipart_guard(file.client, file.job.bucket, file.job.key, upload_id_)) {
    // Written before the first part is sent, so that a run killed halfway leaves the id behind for
    // the next one. For an upload taken over, this replaces the old record.
    if (file_.resumable) {
      // The parts found on the service join the record only once their bytes are checked.
      file_.context.host.record_multipart_resume(file_.job.id, records::MultipartResume{.upload_id = upload_id_,
                                                                                        .part_size = file_.plan.part_size,
                                                                                        .file_size = file_.size,
                                                                                        .modified_ms = file_.stamp,
                                                                                        .completed = {}});
    }
  }

  [[nodiscard]] const std::string& upload_id() const { return upload_id_; }
  // Returned without the lock, so it may be read only while no part thread runs: before send_parts
  // or after it has returned.
  [[nodiscard]] const std::map<std::uint32_t, std::string>& completed() const { return completed_; }

  // Records a part as on the service; called from the part threads.
  void finish_part(std::size_t index, std::string etag) {
    const auto number = file_.plan.parts[index].part_number;
    // The host is told outside the lock, which covers only the map below. The ETag is copied here
    // because the last line moves it away.
    if (file_.resumable) file_.context.host.record_uploaded_part(file_.job.id, {static_cast<std::int32_t>(number), etag});
    std::lock_guard lock(mutex_);
    completed_[number] = std::move(etag);
  }

  // Any failure once the upload is under way: kept for a later retry or the next start, or
  // aborted.
  std::unexpected<AppError> give_up(PartFailure failure) {
    const auto& context = file_.context;
    // Comes first because a shutdown overrides everything else: whatever failed, the upload and
    // any record stay for the next start.
    if (context.shutting_down()) {
      guard_.disarm();
      return std::unexpected(std::move(failure.error));
    }
    const auto status = context.host.transfer_status(file_.job.id);
    // Kept only if all of these hold: the job can resume, the part failed for a passing reason,
    // and the job still counts as in progress. A job that was paused or cancelled meanwhile falls
    // through to the abort.
    if (file_.resumable && failure.keep && status && status->kind == records::TransferStatus::Kind::InProgress) {
      guard_.disarm();
      return std::unexpected(AppError::s3(fmt::format("{} {} of {} parts are uploaded; retry to continue from there.",
                                                      failure.error.display(), completed_.size(),
                                                      file_.plan.parts.size())));
    }
    // A failed abort is logged and no more; the job reports the failure that led here, and the
    // record is dropped in either case.
    if (auto aborted = s3::abort_upload_with_timeout(guard_); !aborted) {
      multipart_log()->error("{}", aborted.error().display());
    }
    if (file_.resumable) context.host.record_multipart_resume(file_.job.id, std::nullopt);
    return std::unexpected(std::move(failure.error));
  }
  // The upload is completed: nothing is aborted, nothing kept for a resume.
  void completed_on_service() {
    // Disarmed before anything else, so that the guard's destructor does not abort an upload that
    // is already completed.
    guard_.disarm();
    if (file_.resumable) file_.context.host.record_multipart_resume(file_.job.id, std::nullopt);
  }

 private:
  const MultipartFile& file_;
  std::string upload_id_;
  s3::MultipartUploadGuard guard_;
  // Protects `completed_` while several part threads finish at once.
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> completed_;
};

// ---- the parts ----
// Sends every part the service does not already hold with these bytes, several at once (one
// under a bandwidth limit); the first failure stops the others and is answered.
std::optional<PartFailure> send_parts(const MultipartFile& file, UploadUnderWay& upload,
                                      const std::map<std::uint32_t, std::string>& listed) {
  const auto& context = file.context;
  const auto& plan = file.plan;
  const auto count = plan.parts.size();
  // Starts from the bytes counted earlier, so the totals include them.
  auto progress = std::make_shared<PartProgress>(count, file.base);
  // Each part's body is given the whole limit, so two at once could use twice as much; a limited
  // upload therefore sends one at a time. Without a limit, a setting of 0 still yields one thread.
  const std::size_t slots =
      file.limit > 0 ? 1 : std::clamp<std::size_t>(context.host.part_concurrency(), 1, kMaxPartConcurrency);

  // Follows the job's stop, but can also be stopped on its own, which ends the part loop without
  // cancelling the job.
  LinkedStop loop_stop(context.stop);
  PartRun run{context, file.job, *file.client, plan, upload.upload_id(), progress, file.limit, loop_stop.token()};
  std::mutex mutex;
  // The next part to hand out. It changes only under the mutex, so no two threads get the same
  // part.
  std::size_t next = 0;
  std::optional<PartFailure> first_failure;

  // Each thread takes the next open part when it is done with its last, so a slow part holds up
  // only its own thread.
  const auto worker = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex);
        // Tested under the same lock that records a failure, so no new part is handed out after
        // one.
        if (first_failure || next >= count || run.stop.stop_requested()) return;
        index = next++;
      }
      const auto& part = plan.parts[index];
      // A listed part is reused only if its ETag is the MD5 of the local bytes. An ETag made in
      // another way does not match, and the part is sent again, which costs time but not
      // correctness.
      if (const auto it = listed.find(part.part_number); it != listed.end()) {
        const auto local = local_part_etag(file.job.local_path, part.offset, part.length, run.stop);
        if (local && same_part_etag(*local, it->second)) {
          // Counts the reused part as if it had just been sent.
          context.tracker->set_processed_bytes(progress->set(index, part.length));
          upload.finish_part(index, it->second);
          continue;
        }
        // A stop also leaves `local` empty, and that says nothing about whether the part differs.
        if (!run.stop.stop_requested()) {
          log::get(log::targets::kTransferManager)->info("Part {} of {} on the service differs from '{}'; sending it again", part.part_number,
                               file.url, file.job.local_path);
        }
      }
      // Sending a number that the service already holds replaces the earlier part.
      auto sent = upload_part_with_retries(run, index);
      if (sent) {
        upload.finish_part(index, std::move(*sent));
        continue;
      }
      {
        std::lock_guard lock(mutex);
        // Later failures are often just requests cut off by the stop below, and would hide the
        // real cause.
        if (!first_failure) first_failure = std::move(sent.error());
      }
      // The first failure ends the loop: the parts still in flight are stopped.
      loop_stop.request_stop();
      return;
    }
  };
  {
    // The threads join at the end of this block. They use the locals above by reference, and only
    // after the join may `first_failure` and the completed parts be read without a lock.
    std::vector<std::jthread> threads;
    threads.reserve(slots);
    for (std::size_t i = 0; i < slots; ++i) threads.emplace_back(worker);
  }
  // An empty result does not mean that all parts are there: a stop between two parts ends the
  // threads without a failure. The caller has to count them.
  return first_failure;
}

// ---- completion ----
// The file still has the size and modification time it had when the upload began.
std::expected<void, AppError> file_unchanged_since_start(const MultipartFile& file) {
  const auto& path = file.job.local_path;
  std::error_code ec;
  // The overload with an error code is used, so a file that has vanished becomes an AppError and
  // not an exception.
  const auto now_size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(AppError::io(fmt::format("Cannot read upload file '{}': {}", path, ec.message())));
  const auto now_stamp = local_file_stamp(path);
  // The time is compared only if it was known at the start. If it was known then but cannot be
  // read now, the two differ and the file counts as changed.
  if (now_size != file.size || (file.stamp && now_stamp != file.stamp)) {
    return std::unexpected(AppError::io(
        fmt::format("'{}' changed while it was uploading. Upload it again once nothing is writing to it.", path)));
  }
  return {};
}

// Completes the upload from its parts. A completion the service could not finish (a 5xx,
// SlowDown, or RGW's "completion is already in progress" while a killed program's completion of
// the same upload still runs) is asked again. Once an earlier completion may have gone through
// (`resumed_upload`: one taken over from an earlier run), an upload that is gone or an object
// that now exists counts as done when the object is these parts.
std::expected<void, AppError> complete_upload(const MultipartFile& file, const UploadUnderWay& upload,
                                              bool resumed_upload) {
  const auto& job = file.job;
  const auto& stop = file.context.stop;
  s3::CompleteMultipartUploadRequest complete;
  complete.bucket = job.bucket;
  complete.key = job.key;
  complete.upload_id = upload.upload_id();
  complete.parts.reserve(upload.completed().size());
  // The map yields the numbers in ascending order, which S3 requires of the part list.
  for (const auto& [number, etag] : upload.completed()) {
    complete.parts.push_back({static_cast<std::int32_t>(number), etag});
  }
  // Makes the completion conditional: it may replace only the object with the expected ETag or,
  // with none expected, write only where no object exists. A failed condition is answered with
  // 412.
  if (const auto expected = destination_etag(job)) {
    complete.if_match = *expected;
  } else {
    complete.if_none_match = "*";
  }
  const auto send_completion = [&] {
    return file.client->complete_multipart_upload(complete, request_options(stop, kMultipartRequestTimeout));
  };
  auto done = send_completion();
  // For a new upload the first answer cannot stem from an earlier completion, so a 412 then means
  // that the key is taken by another object and is a plain failure.
  bool earlier_completion_possible = resumed_upload;
  for (int attempt = 1; !done; ++attempt) {
    const auto& failure = done.error();
    // Gone, or the object it would write now exists (a 412 on If-None-Match).
    const bool gone = upload_missing(failure) || failure.http_status() == 412;
    // completed_before comes last because it reads and hashes the whole file; the two cheap tests
    // spare that in the usual case.
    if (earlier_completion_possible && gone && completed_before(*file.client, job, file.plan, file.size, stop)) {
      log::get(log::targets::kTransferManager)->info("The multipart upload of {} was completed by an earlier request", file.url);
      return {};
    }
    // The last failure stays in `done` for the messages below. A timeout is not asked again,
    // unlike that of a part.
    if (attempt >= kPartAttempts || stop.stop_requested() || failure.kind() == s3::S3FailureKind::TimedOut ||
        !s3::is_retryable_s3_error(failure)) {
      break;
    }
    const auto pause = retry_pause(attempt);
    log::get(log::targets::kTransferManager)->warn("Completing the multipart upload of {} failed (attempt {} of {}); asking again in {}s: {}",
                         file.url, attempt, kPartAttempts, pause.count(), error_context(failure));
    if (!sleep_unless_stopped(pause, stop)) break;
    // The request that just failed may still have taken effect on the service, so from the next
    // answer on, a missing upload or a 412 can mean success.
    earlier_completion_possible = true;
    done = send_completion();
  }
  if (done) return {};
  if (done.error().kind() == s3::S3FailureKind::TimedOut) {
    return std::unexpected(AppError::s3(fmt::format("Completing multipart upload timed out after {}s for {}{}",
                                                    kMultipartRequestTimeout.count(), file.url, kNoResponseHint)));
  }
  if (upload_missing(done.error())) return std::unexpected(AppError::s3(upload_gone_text(job)));
  return std::unexpected(AppError::s3(
      fmt::format("Could not complete multipart upload for {}: {}", file.url, error_context(done.error()))));
}

// What HeadObject says of the object once the upload is completed.
HeadAfterUpload head_after_upload(const s3::S3Client& client, const records::TransferJob& job) {
  HeadAfterUpload head;
  s3::HeadObjectRequest request;
  request.bucket = job.bucket;
  request.key = job.key;
  // An empty stop token never asks for a stop. The object is already complete at this point, so
  // stopping the job must not cut the check short.
  auto answer = client.head_object(request, request_options(std::stop_token{}, kMultipartRequestTimeout));
  if (answer) {
    // May be empty if the service sent no length; check_uploaded_size accepts that.
    head.outcome = answer->content_length;
  } else if (answer.error().http_status() == 404) {
    head.outcome = HeadAfterUpload::NotFound{};
  } else if (answer.error().kind() == s3::S3FailureKind::TimedOut) {
    head.outcome = fmt::format("no response within {}s", kMultipartRequestTimeout.count());
  } else {
    head.outcome = answer.error().detailed_text();
  }
  return head;
}

}  // namespace

// Returns success once the object is complete and its size is not contradicted. Once
// UploadUnderWay exists, each failure before the completion has to leave through give_up, or the
// guard aborts the upload while the job's record still names it.
std::expected<void, AppError> upload_multipart(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                               const records::TransferJob& job, std::string_view content_type,
                                               std::uint64_t size, const std::optional<DestinationAttributes>& attributes) {
  auto& host = context.host;
  if (auto active = ensure_transfer_active(host, job.id); !active) return active;
  auto planned = plan_multipart_parts(size);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // Refers to the plan inside `planned`, which therefore has to live until the end of the call.
  const MultipartFile file{context,
                           client,
                           job,
                           *planned,
                           size,
                           object_url(job),
                           is_resumable_upload(job),
                           local_file_stamp(job.local_path),
                           job.remote_source ? job.remote_source->size : 0,
                           job.bandwidth_limit.value_or(0)};

  std::optional<SavedUploadResume> resume;
  if (file.resumable) {
    auto saved = take_over_saved_upload(file);
    // Holds a value for success as well as for failure: an upload found to be completed ends the
    // job here without sending anything.
    if (saved.finished) return std::move(*saved.finished);
    resume = std::move(saved.resume);
  }
  // An upload taken over from an earlier run may have had its completion sent already.
  const bool resumed_upload = resume.has_value();
  std::string upload_id;
  std::map<std::uint32_t, std::string> listed;
  if (resume) {
    upload_id = std::move(resume->upload_id);
    listed = std::move(resume->listed);
  } else {
    auto started = start_new_upload(file, content_type, attributes);
    // No upload is known yet, so there is nothing to give up or abort.
    if (!started) return std::unexpected(std::move(started.error()));
    upload_id = std::move(*started);
  }
  UploadUnderWay upload(file, std::move(upload_id));

  // The job may have changed while the upload was being started or its parts listed.
  if (auto active = ensure_transfer_active(host, job.id); !active) return upload.give_up({std::move(active.error()), false});
  if (auto failed = send_parts(file, upload, listed)) {
    return upload.give_up(std::move(*failed));
  }
  // Compares counts because send_parts reports only failures. Completing with a part missing would
  // build a shorter object.
  if (upload.completed().size() != file.plan.parts.size()) {
    // Stopped between parts, with nothing failed.
    if (auto active = ensure_transfer_active(host, job.id); !active) return upload.give_up({std::move(active.error()), false});
    return upload.give_up({AppError::config("Multipart upload was cancelled"), false});
  }

  program_before_multipart_completion(file.url, context.stop);
  // The last look at the job before the completion puts the object in place, after which
  // cancelling could no longer prevent it.
  if (auto active = ensure_transfer_active(host, job.id); !active) return upload.give_up({std::move(active.error()), false});
  // The parts were read at different times, so a file written to meanwhile could end up as a mix
  // of old and new content.
  if (auto unchanged = file_unchanged_since_start(file); !unchanged) return upload.give_up({std::move(unchanged.error()), false});
  // Passed on without `keep`, so a failed completion aborts the upload unless the program is
  // shutting down.
  if (auto completed = complete_upload(file, upload, resumed_upload); !completed) {
    return upload.give_up({std::move(completed.error()), false});
  }
  // Comes before the size check, because the upload is over whatever that check finds, and there
  // is nothing left to abort or resume.
  upload.completed_on_service();
  return check_uploaded_size(job.bucket, job.key, size, head_after_upload(*client, job));
}

}  // namespace quelt::transfer
