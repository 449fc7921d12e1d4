#include "syncjobs/before_command.hpp"

#include <string.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::syncjobs {
namespace {

constexpr std::string_view kShell = "/bin/sh";
// Enough bytes for 4,001 characters of up to four bytes each, and a cut sequence before them.
constexpr std::size_t kTailBytes = kOutputTailCharacters * 4 + 4;

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string last_characters(std::string_view text, std::size_t count) {
  const std::u32string points = utf8_code_points(text);
  std::string out;
  for (std::size_t i = points.size() > count ? points.size() - count : 0; i < points.size(); ++i) {
    append_utf8(out, points[i]);
  }
  return out;
}

// The last line of an already decoded text, by the steps of `output_tail_line`.
std::string tail_of_text(std::string_view decoded) {
  std::string text = last_characters(trim_unicode_whitespace(decoded), kOutputTailCharacters);
  std::string_view line = text;
  if (const auto feed = line.rfind('\n'); feed != std::string_view::npos) line.remove_prefix(feed + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(trim_unicode_whitespace(line));
}

std::string failed_text(std::optional<int> code, std::string_view detail) {
  const std::string shown = code ? std::to_string(*code) : "unknown";
  if (detail.empty()) return fmt::format("The command to run first failed (exit code {}).", shown);
  return fmt::format("The command to run first failed (exit code {}): {}", shown, detail);
}

}  // namespace

engines::ProcessSpec before_command_process(std::string_view command) {
  engines::ProcessSpec spec;
  spec.program = std::string(kShell);
  spec.args = {"-c", std::string(command)};
  spec.pipe_stdin = false;
  return spec;
}

// The part of `text` a tail keeps: its last `kTailBytes` bytes.
std::string_view tail_bytes(std::string_view text) {
  return text.size() > kTailBytes ? text.substr(text.size() - kTailBytes) : text;
}

// `text` without the blank bytes at its end.
std::string_view without_trailing_blanks(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_blank_byte(text[end - 1])) --end;
  return text.substr(0, end);
}

// Whether a line (no line feed in it) holds a character that is not white space. Most lines show
// a plain visible byte at once; only a line whose first such byte is not ASCII is decoded.
bool has_visible_character(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte >= 0x80) return !trim_unicode_whitespace(to_utf8_lossy(line.substr(i))).empty();
    if (!is_blank_byte(line[i]) && byte != '\n') return true;
  }
  return false;
}

void OutputTail::extend_current(std::string_view piece) {
  const std::string_view visible = without_trailing_blanks(piece);
  if (visible.empty()) {
    // Blanks at the start of a line are of no use; after visible bytes they may join them.
    if (!current_.empty() && blanks_.size() < kTailBytes) {
      blanks_.append(piece.substr(0, kTailBytes - blanks_.size()));
    }
    return;
  }
  std::string_view rest = visible;
  if (current_.empty()) {
    while (!rest.empty() && is_blank_byte(rest.front())) rest.remove_prefix(1);
  }
  if (rest.size() >= kTailBytes) {
    current_.assign(tail_bytes(rest));
  } else {
    current_ += blanks_;
    current_ += rest;
    // Cut back only once twice the tail has gathered, so that a line without end costs no more
    // than one copy of the tail per tail's worth of bytes.
    if (current_.size() > 2 * kTailBytes) current_.erase(0, current_.size() - kTailBytes);
  }
  const std::string_view trailing = piece.substr(visible.size());
  blanks_.assign(trailing.substr(0, kTailBytes));
}

void OutputTail::feed(std::string_view bytes) {
  const auto* feed_at = static_cast<const char*>(::memrchr(bytes.data(), '\n', bytes.size()));
  if (feed_at == nullptr) {
    extend_current(bytes);
    return;
  }
  const auto last_feed = static_cast<std::size_t>(feed_at - bytes.data());
  // The lines this piece ends, from the last one back; the first of them continues the line in
  // progress. A line whose only characters are white space of any kind does not count as a line.
  std::string_view ended = bytes.substr(0, last_feed);
  for (;;) {
    const std::size_t feed = ended.rfind('\n');
    if (feed == std::string_view::npos) {
      extend_current(ended);
      if (has_visible_character(current_)) last_line_ = std::move(current_);
      break;
    }
    const std::string_view line = ended.substr(feed + 1);
    if (has_visible_character(line)) {
      last_line_.assign(tail_bytes(without_trailing_blanks(line)));
      break;
    }
    ended = ended.substr(0, feed);
  }
  current_.clear();
  blanks_.clear();
  extend_current(bytes.substr(last_feed + 1));
}

std::string OutputTail::line() const {
  return tail_of_text(to_utf8_lossy(has_visible_character(current_) ? current_ : last_line_));
}

std::string output_tail_line(std::string_view bytes) { return tail_of_text(to_utf8_lossy(bytes)); }

BeforeCommandOutcome run_before_command(std::string_view command,
                                        const std::optional<std::filesystem::path>& working_folder,
                                        const std::stop_token& cancel, std::chrono::milliseconds limit) {
  using Kind = BeforeCommandOutcome::Kind;
  engines::ProcessSpec spec = before_command_process(command);
  std::error_code ec;
  if (working_folder && std::filesystem::is_directory(*working_folder, ec)) spec.cwd = *working_folder;

  // Each stream's handler runs on one thread only (the process layer's promise), so the two
  // tails need no lock.
  OutputTail out_tail;
  OutputTail err_tail;
  engines::RunOptions options;
  options.stdout_handling = engines::OutputHandling::chunks([&](std::span<const char> piece) {
    out_tail.feed(std::string_view(piece.data(), piece.size()));
    return true;
  });
  options.stderr_handling = engines::OutputHandling::chunks([&](std::span<const char> piece) {
    err_tail.feed(std::string_view(piece.data(), piece.size()));
    return true;
  });
  options.stop = cancel;
  options.time_limit = limit;

  auto ran = engines::run_process(spec, std::move(options));
  if (!ran) {
    if (ran.error().kind == engines::ProcessError::Kind::Start) {
      return {Kind::Failed, fmt::format("Could not start the command: {}", ran.error().message)};
    }
    return {Kind::Failed, fmt::format("The command to run first failed: {}", ran.error().message)};
  }
  if (ran->cancelled) return {Kind::Cancelled, {}};
  if (ran->timed_out) return {Kind::Failed, "The command to run first did not finish within 6 hours."};
  if (ran->exit_code == 0) return {Kind::Succeeded, {}};
  std::string detail = err_tail.line();
  if (detail.empty()) detail = out_tail.line();
  return {Kind::Failed, failed_text(ran->exit_code, detail)};
}

}  // namespace quelt::syncjobs
