/*
 * Downloads a source URL into a temporary file and then uploads that file as the job's object.
 * `run_url_import` repeats `fetch_attempt` until one succeeds, compares the digest, closes the
 * file and hands its path to `upload_local_file`. The attempts share one `FetchState`, whose file,
 * byte count and digest must describe the same bytes, because the next attempt may resume from
 * them. The kind of an error steers the loop: an `S3Error` leads to another attempt while some are
 * left, other kinds end the run. The job's state is asked again between steps and after each
 * chunk.
 */
#include "transfer/url_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "s3/crypto.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/content_type.hpp"
#include "transfer/destination_check.hpp"
#include "transfer/upload.hpp"

namespace quelt::transfer {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::size_t kImportReadBuffer = 64 * 1024;

AppError io_error_now() { return AppError::from_io(std::error_code(errno, std::generic_category())); }

/// A private file in the system's temporary folder, deleted when dropped.
class ImportFile {
 public:
  static std::expected<ImportFile, AppError> create() {
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(AppError::from_io(ec));
    std::string pattern = (folder / "quelt-data-import-XXXXXX").string();
    // `mkostemp` writes the final name over the X's in `pattern`, so the path is taken after the
    // call. O_CLOEXEC closes the descriptor in programs started by exec.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return std::unexpected(io_error_now());
    return ImportFile(fd, std::move(pattern));
  }
  ImportFile(ImportFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  ImportFile& operator=(ImportFile&&) = delete;
  ~ImportFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Loops because one `::write` may take fewer bytes than asked: of 16384 it may take 10000, and
  // the next turn sends the other 6384.
  std::expected<void, AppError> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_now());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Both steps are needed: truncating leaves the write position where it was, and the next write
  // would leave a gap of zero bytes at the front.
  std::expected<void, AppError> clear() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(io_error_now());
    return {};
  }
  // Keeps `path_`, so the file can still be opened by name until the destructor unlinks it. No
  // write can follow.
  std::expected<void, AppError> finish() {
    if (::fsync(fd_) != 0) return std::unexpected(io_error_now());
    close();
    return {};
  }

 private:
  ImportFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Sets `fd_` to -1, so a second call, such as the destructor's after `finish`, does nothing.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_ = -1;
  std::string path_;
};

/// What the attempts of one run share.
struct FetchState {
  explicit FetchState(ImportFile f) : file(std::move(f)) {}
  ImportFile file;
  // Bytes held in `file` and counted in `digest`; a resume starts at this offset.
  std::uint64_t written = 0;
  std::unique_ptr<s3::Sha256> digest = std::make_unique<s3::Sha256>();
  std::optional<std::uint64_t> expected;
  // Strong ETag of the last 200 answer. Without it the next attempt starts over.
  std::optional<std::string> validator;
};

bool is_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The whole text must be digits that fit 64 bits: `5000` gives 5000, while an empty text, `+5` or
// `12 ` gives none.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A strong ETag: printable ASCII or tabs, in double quotes.
std::optional<std::string> strong_etag(const net::Headers& headers) {
  const auto etag = net::find_header(headers, "etag");
  // A weak tag such as `W/"abc"` fails because it begins with W. If-Range needs a strong
  // validator, so such a source is fetched from the start on a retry.
  if (!etag || etag->size() < 2 || !is_header_text(*etag) || etag->front() != '"' || etag->back() != '"') {
    return std::nullopt;
  }
  return std::string(*etag);
}

AppError resume_refused() {
  return AppError::config("Source changed or returned an invalid resume response. Retry from the beginning.");
}

// After a request or read ended early: the job's own state says why when it was stopped.
AppError stopped_or(const JobContext& context, AppError error) {
  if (context.stop.stop_requested()) {
    if (auto active = ensure_transfer_active(context.host, context.job.id); !active) return active.error();
  }
  return error;
}

// Makes one request and reads its body. A 200 answer resets the shared state; a 206 is accepted
// only as the exact continuation of what `state` holds. When a read fails, `state` stays as the
// last full chunk left it, ready for the next attempt.
std::expected<void, AppError> fetch_attempt(const JobContext& context, FetchState& state, const WebAccess& access) {
  const auto& job = context.job;
  const auto& source = *job.url_import;
  auto headers = build_source_headers(source.headers);
  if (!headers) return std::unexpected(std::move(headers.error()));
  const bool resuming = state.written > 0 && state.validator.has_value();
  if (resuming) {
    if (!is_header_text(*state.validator)) return std::unexpected(AppError::config("Invalid source ETag."));
    headers->push_back({"range", "bytes=" + std::to_string(state.written) + "-"});
    // If-Range makes the source send the whole file with 200 when its ETag has changed, instead of
    // a range of another version.
    headers->push_back({"if-range", *state.validator});
  }

  auto fetched = fetch_import_source(access, source.url, *headers, context.stop);
  if (!fetched) return std::unexpected(stopped_or(context, std::move(fetched.error())));
  auto& response = *fetched->response;
  const int status = response.status();
  if (auto ok = check_source_status(status); !ok) return ok;
  const auto& head = response.headers();
  // Sizes, offsets and the digest count bytes as received, so an encoded body would be stored and
  // uploaded in its encoded form.
  if (const auto encoding = net::find_header(head, "content-encoding"); encoding && *encoding != "identity") {
    return std::unexpected(
        AppError::config("Source ignored identity encoding; use a direct uncompressed download URL."));
  }

  if (status == 200) {
    // A 200 carries the file from its first byte, even in answer to a Range request, so file,
    // count and digest return to zero together.
    if (auto cleared = state.file.clear(); !cleared) return cleared;
    state.written = 0;
    state.digest = std::make_unique<s3::Sha256>();
    const auto length = net::find_header(head, "content-length");
    state.expected = length ? parse_length(*length) : std::nullopt;
    state.validator = strong_etag(head);
  } else if (status == 206) {
    const auto range = net::find_header(head, "content-range");
    // A 206 that was not asked for could store a fragment as the whole file.
    if (!resuming || !range || !is_header_text(*range)) return std::unexpected(resume_refused());
    // With 1000 bytes written, `bytes 1000-4999/5000` gives 5000; a range that starts elsewhere or
    // stops before the last byte gives none.
    const auto complete = content_range_length(*range, state.written);
    if (!complete || (state.expected && *state.expected != *complete)) return std::unexpected(resume_refused());
    const auto etag = net::find_header(head, "etag");
    const std::optional<std::string> seen =
        etag && is_header_text(*etag) ? std::optional<std::string>(std::string(*etag)) : std::nullopt;
    if (seen != state.validator) return std::unexpected(resume_refused());
    state.expected = *complete;
  } else {
    return std::unexpected(
        AppError::config("Source did not return a downloadable file (HTTP 200 or valid 206 required)."));
  }
  if (state.expected && *state.expected > source.max_bytes) {
    return std::unexpected(AppError::config("Source exceeds the configured size limit."));
  }
  // Without a length, only a chunked body says where it ends; a body ended by closing the
  // connection cannot be told from a cut one.
  if (!state.expected && !has_framed_body(head)) {
    return std::unexpected(AppError::config(
        "Source sent no length and no chunked framing, so a complete download cannot be confirmed. Nothing was "
        "uploaded."));
  }

  context.host.set_transfer_phase(job.id, "Fetching source", state.expected.value_or(0), state.written);
  if (auto active = ensure_transfer_active(context.host, job.id); !active) return active;

  std::array<char, kImportReadBuffer> buffer{};
  for (;;) {
    auto n = read_source_chunk(response, buffer);
    if (!n) return std::unexpected(stopped_or(context, std::move(n.error())));
    if (*n == 0) break;
    if (state.written > std::numeric_limits<std::uint64_t>::max() - *n) {
      return std::unexpected(AppError::config("Source length overflow."));
    }
    const std::uint64_t after = state.written + *n;
    // Tested before the write, so the file does not grow past either limit.
    if (after > source.max_bytes || (state.expected && after > *state.expected)) {
      return std::unexpected(AppError::config("Source exceeded its declared size or configured size limit."));
    }
    const std::string_view chunk(buffer.data(), *n);
    // A full chunk of 65536 bytes goes out as four pieces of 16384 with a bandwidth wait before
    // each, which spreads the waiting.
    for (std::size_t at = 0; at < chunk.size(); at += kImportWritePiece) {
      const auto piece = chunk.substr(at, kImportWritePiece);
      if (auto paced = throttle_transfer(context.host, job, *context.tracker, piece.size()); !paced) return paced;
      if (auto wrote = state.file.write(piece); !wrote) return wrote;
    }
    // Digest and count advance once the whole chunk is in the file, so a failure of the next read
    // leaves all three at the same byte.
    state.digest->update(chunk);
    state.written = after;
    context.tracker->set_processed_bytes(state.written);
    if (auto active = ensure_transfer_active(context.host, job.id); !active) return active;
  }
  // Reached when the body ends short without a read error. The next attempt can then resume at
  // `written`.
  if (state.expected && state.written != *state.expected) {
    return std::unexpected(AppError::s3("Source download was incomplete; nothing was uploaded."));
  }
  return {};
}

// The pause between attempts, cut short when the job stops.
std::expected<void, AppError> wait_between_attempts(const JobContext& context, std::chrono::seconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (auto active = ensure_transfer_active(context.host, context.job.id); !active) return active;
    if (context.stop.stop_requested()) return std::unexpected(stopped_or(context, AppError::config("Transfer cancelled")));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kTick, until - std::chrono::steady_clock::now()));
  }
  return ensure_transfer_active(context.host, context.job.id);
}

bool same_hex(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::uint8_t import_attempts(std::uint8_t stored) noexcept {
  if (stored == 0) return 3;
  return std::min(stored, kMaxImportAttempts);
}

std::expected<void, AppError> run_url_import(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                             s3::S3ClientManager& clients, const records::Profile& profile,
                                             const WebAccess& access) {
  const auto& job = context.job;
  const auto& source = *job.url_import;
  if (source.url.empty()) {
    return std::unexpected(
        AppError::config("Source URLs are not saved. Use Edit source to re-enter the URL after restarting."));
  }
  auto file = ImportFile::create();
  if (!file) return std::unexpected(std::move(file.error()));
  FetchState state(std::move(*file));

  const std::uint8_t attempts = import_attempts(source.max_attempts);
  // With three attempts k runs 0, 1, 2: no pause before the first, 2 s before the second, 4 s
  // before the third. The failure at k = 2 is returned.
  for (std::uint8_t k = 0;; ++k) {
    if (auto active = ensure_transfer_active(context.host, job.id); !active) return active;
    if (k >= 1) {
      context.host.set_transfer_phase(job.id, "Retrying source", state.expected.value_or(0), state.written);
      if (auto waited = wait_between_attempts(context, url_import_backoff(k)); !waited) return waited;
    }
    auto attempt = fetch_attempt(context, state, access);
    if (attempt) break;
    // A cancelled request can also come back as an `S3Error`; the stop signal keeps it from being
    // tried again.
    const bool transient = attempt.error().kind() == AppError::Kind::S3Error && !context.stop.stop_requested();
    if (!transient || k + 1 >= attempts) return attempt;
  }

  // A digest given in capitals is the same digest: the check accepts both cases.
  if (source.sha256 && !same_hex(s3::to_hex(state.digest->finish()), *source.sha256)) {
    return std::unexpected(AppError::config("SHA-256 mismatch. Nothing was uploaded."));
  }
  // The upload opens the file again by its path, so the data is flushed and this descriptor closed
  // first.
  if (auto finished = state.file.finish(); !finished) return finished;
  // Progress restarts at 0 because the upload counts the same bytes again.
  context.host.set_transfer_phase(job.id, "Uploading to S3", state.written, 0);
  if (auto active = ensure_transfer_active(context.host, job.id); !active) return active;

  records::TransferJob upload = job;
  upload.local_path = state.file.path();
  std::error_code ec;
  const auto size = std::filesystem::file_size(state.file.path(), ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  upload.total_bytes = size;

  std::optional<DestinationAttributes> attributes;
  // When an object is to be replaced, its attributes are read against the expected ETag and
  // carried over by the upload.
  if (source.expected_etag) {
    auto read = read_destination_attributes(*client, job.bucket, job.key, *source.expected_etag, context.stop);
    if (!read) return std::unexpected(std::move(read.error()));
    attributes = std::move(*read);
  }
  // Guessed from the destination key; the source's own Content-Type is not used.
  const std::string content_type(guess_content_type(job.key));
  if (auto uploaded = upload_local_file(context, client, upload, content_type, attributes); !uploaded) return uploaded;
  // Reached after a successful upload; a failed run leaves the cached listings alone.
  clients.invalidate_cached_listings(profile.id, job.bucket);
  return {};
}

}  // namespace quelt::transfer
