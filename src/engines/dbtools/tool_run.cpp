/*
 * Runs one database tool to its end and turns what happened into a ToolRun. The dump file is
 * created first, so a path that cannot be opened ends the run before the tool starts. While the
 * process runs, standard output goes piece by piece through the writer (deflate if asked, then the
 * buffer, then the descriptor) or into a capped string, and error lines are cleaned and kept under
 * a mutex. Afterwards the file is finished, the kept lines are joined with the run's own, and
 * success is decided from all of it.
 */
#include "engines/dbtools/tool_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "base/app_error.hpp"
#include "base/text.hpp"

namespace quelt::engines {
namespace {

// The dump file as it is written: owner-only, through an 8 KiB buffer and optionally gzip.
// Closes (and so finishes nothing) when dropped; `finish` writes the gzip trailer and closes.
class DumpFileWriter {
 public:
  // zlib's internal state points back to its z_stream, so a writer must stay where it was built;
  // it is not copyable and is handed around by unique_ptr.
  DumpFileWriter(const DumpFileWriter&) = delete;
  DumpFileWriter& operator=(const DumpFileWriter&) = delete;
  ~DumpFileWriter() {
    // stream_ready_ is set only after deflateInit2 succeeds, so a compressor that never started is
    // not ended. Bytes still in buffer_ are dropped here, not written.
    if (gzip_ && stream_ready_) deflateEnd(&stream_);
    if (fd_ >= 0) ::close(fd_);
  }

  static std::expected<std::unique_ptr<DumpFileWriter>, std::string> create(const ToolOutput& output) {
    auto writer = std::unique_ptr<DumpFileWriter>(new DumpFileWriter(output.gzip));
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the dump
    // cannot truncate or fill a file elsewhere.
    writer->fd_ = ::open(output.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (writer->fd_ < 0) return std::unexpected(errno_text(errno));
    if (output.gzip) {
      // 15 window bits plus 16: a gzip member (RFC 1952) rather than a zlib stream.
      if (deflateInit2(&writer->stream_, kDumpGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::string("the compressor could not start"));
      }
      writer->stream_ready_ = true;
    }
    return writer;
  }

  bool write(std::span<const char> bytes) {
    if (!gzip_) return buffer_bytes(bytes);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    return deflate_pending(Z_NO_FLUSH);
  }

  bool finish() {
    // The order matters: ending the deflate stream puts its last bytes and the gzip trailer into
    // buffer_, which must then be flushed before the close.
    if (gzip_ && !deflate_pending(Z_FINISH)) return false;
    if (!flush_buffer()) return false;
    // The descriptor is given up before the close, so the destructor does not close it again even
    // when close reports an error. That error counts as a failed write, since some file systems
    // report lost data only here.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(errno);
    return true;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  explicit DumpFileWriter(bool gzip) : gzip_(gzip) { buffer_.reserve(kDumpWriteBuffer); }

  bool fail(int err) {
    error_ = errno_text(err);
    return false;
  }

  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
      // interrupted by a signal is repeated.
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool flush_buffer() {
    if (buffer_.empty()) return true;
    const bool ok = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

  bool buffer_bytes(std::span<const char> bytes) {
    if (buffer_.size() + bytes.size() <= kDumpWriteBuffer) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return true;
    }
    // Older bytes must reach the file before newer ones, so the buffer is emptied before a large
    // piece is written directly. With 5,000 bytes held, a piece of 4,000 flushes and is then
    // buffered; one of 8,192 or more skips the buffer.
    if (!flush_buffer()) return false;
    if (bytes.size() >= kDumpWriteBuffer) return write_all(bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return true;
  }

  bool deflate_pending(int flush) {
    std::array<char, kDumpWriteBuffer> out{};
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) {
        error_ = "the compressor failed";
        return false;
      }
      const std::size_t produced = out.size() - stream_.avail_out;
      if (produced > 0 && !buffer_bytes(std::span<const char>(out.data(), produced))) return false;
      // Without a flush, the input is done only when it is used up and room is left in out; a full
      // out may mean that more output is waiting. Z_FINISH has to be repeated until zlib reports
      // the end of the stream.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return true;
    }
  }

  bool gzip_;
  bool stream_ready_ = false;
  int fd_ = -1;
  // Zeroed, so that zlib finds null allocator fields and uses its own allocation functions.
  z_stream stream_{};
  std::vector<char> buffer_;
  std::string error_;
};

// The empty dump file of a tool that writes it itself, owner-only before the tool opens it (the
// tool truncates it and keeps its mode). One left by an earlier try of the same dump is emptied
// and narrowed to 0600 again; a link in its place is refused.
std::expected<void, std::string> create_tool_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The mode given to open applies only to a file it creates, so an existing one is narrowed here.
  // errno is saved before close can change it.
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  const int err = errno;
  ::close(fd);
  if (!narrowed) return std::unexpected(errno_text(err));
  return {};
}

// The last error lines of a run, filled from the process layer's error thread.
struct KeptLines {
  std::mutex mutex;
  std::vector<std::string> lines;

  void take(std::string_view line) {
    auto cleaned = clean_tool_line(line);
    if (!cleaned) return;
    std::scoped_lock lock(mutex);
    // Noise was dropped before this point, so it never pushes out a useful line; the 21st kept
    // line removes the oldest.
    if (lines.size() == kMaxToolLines) lines.erase(lines.begin());
    lines.push_back(std::move(*cleaned));
  }
};

bool starts_with_noise(std::string_view lower) {
  // libpq adds "password retrieved from file ..." after a refused sign-in whose password came from
  // the private password file; the line before it says what went wrong.
  for (const std::string_view prefix : {"mysqldump: [warning] using a password", "pg_dump: reading", "pg_dump: dumping",
                                        "processed ", "password retrieved from file"}) {
    if (lower.starts_with(prefix)) return true;
  }
  for (const std::string_view part : {"deprecated", "done dumping", "percent processed", "% complete"}) {
    if (lower.find(part) != std::string_view::npos) return true;
  }
  // Both words are required, so an error that only mentions writing is still kept.
  return lower.find("writing") != std::string_view::npos && lower.find("documents") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> clean_tool_line(std::string_view line) {
  std::string_view trimmed = trim_unicode_whitespace(line);
  if (trimmed.empty()) return std::nullopt;
  // Noise is tested before the prefixes are cut, because some patterns begin with the tool's name.
  // The lower-case copy serves only this test; the returned text keeps its case.
  if (starts_with_noise(unicode_lower(trimmed))) return std::nullopt;
  // A prefix that is repeated is removed each time: "mysqldump: mysqldump: Got error" becomes "Got
  // error".
  for (const std::string_view prefix : {"pg_dump: error: ", "psql: error: ", "mysqldump: ", "mysql: "}) {
    while (trimmed.starts_with(prefix)) trimmed.remove_prefix(prefix.size());
  }
  return std::string(trimmed);
}

bool dump_file_intact(const std::vector<std::string>& lines) {
  // This text must stay the beginning of kWriteFailedPrefix; if the two differ, a run whose dump
  // failed to write could count as a success.
  return std::ranges::none_of(lines, [](const std::string& l) { return l.starts_with("could not write the dump"); });
}

std::string dump_tool_failure_text(std::string_view label, const ToolRun& run) {
  if (run.cancelled) return fmt::format("{} was cancelled.", label);
  if (!run.lines.empty()) return fmt::format("{} failed: {}", label, run.lines.back());
  return fmt::format("{} failed.", label);
}

std::expected<ToolRun, AppError> run_database_tool(const ProcessSpec& command, std::chrono::seconds time_limit,
                                                   const std::optional<ToolOutput>& output, std::stop_token cancel) {
  ToolRun run;
  std::vector<std::string> added;
  std::unique_ptr<DumpFileWriter> writer;
  // A file that cannot even be created is told like a failed write; the tool is not started.
  if (output && output->tool_writes) {
    if (auto created = create_tool_file(output->path); !created) {
      run.lines.push_back(fmt::format("{}{}", kWriteFailedPrefix, created.error()));
      return run;
    }
  } else if (output) {
    auto created = DumpFileWriter::create(*output);
    if (!created) {
      run.lines.push_back(fmt::format("{}{}", kWriteFailedPrefix, created.error()));
      return run;
    }
    writer = std::move(*created);
  }

  KeptLines kept;
  RunOptions options;
  options.stop = std::move(cancel);
  options.time_limit = time_limit;
  // The callbacks hold references to kept, captured, writer and run, so these must outlive
  // run_process.
  options.stderr_handling = OutputHandling::lines([&kept](std::string_view line) { kept.take(line); });
  std::string captured;
  bool write_failed = false;
  options.stdout_handling = OutputHandling::chunks([&](std::span<const char> piece) {
    if (writer) {
      if (!writer->write(piece)) {
        write_failed = true;
        return false;
      }
      // Counted before compression and only after the writer took the piece, so bytes may still be
      // in its buffer.
      run.written += piece.size();
    } else if (!output && captured.size() < kMaxCapturedOutput) {
      // Past the cap, pieces are dropped but true is still returned, so that a long output alone
      // does not count as a refusal.
      captured.append(piece.data(), piece.size());
    }
    return true;
  });

  auto outcome = run_process(command, std::move(options));
  if (!outcome) {
    if (outcome.error().kind == ProcessError::Kind::Start) {
      return std::unexpected(
          make_sync_error(fmt::format("Could not start the database tool: {}", outcome.error().message)));
    }
    return std::unexpected(AppError::io(outcome.error().message));
  }
  // A cancelled or timed-out dump is not finished, so a gzip file gets no trailer that would make
  // it look complete. A tool that ended with an error code still has its file finished.
  if (writer && !write_failed && !outcome->cancelled && !outcome->timed_out && !writer->finish()) write_failed = true;
  if (write_failed) added.push_back(fmt::format("{}{}", kWriteFailedPrefix, writer->error()));
  {
    std::scoped_lock lock(kept.mutex);
    run.lines = std::move(kept.lines);
  }
  // The run's own lines go last because dump_tool_failure_text shows only the last one: a time-out
  // is named before a write failure, and that before the tool's own errors.
  run.lines.insert(run.lines.end(), added.begin(), added.end());
  if (outcome->timed_out) run.lines.emplace_back(kToolTimedOutLine);
  run.output = output ? std::string() : to_utf8_lossy(captured);
  run.exit_code = outcome->exit_code;
  run.cancelled = outcome->cancelled;
  run.timed_out = outcome->timed_out;
  // The exit code alone is not enough: a tool may end with 0 although its output could not be
  // stored.
  run.success = outcome->exit_code == 0 && !run.cancelled && !run.timed_out && dump_file_intact(run.lines);
  return run;
}

std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a further line break, end is npos and substr takes the whole rest, so a last
    // unterminated line counts too.
    const std::string_view line = trim_unicode_whitespace(text.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quelt::engines
