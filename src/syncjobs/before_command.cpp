#include "syncjobs/before_command.hpp"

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

// Cut back only once twice the tail has gathered, so that a line without end costs no more
// than one copy of the tail per tail's worth of bytes.
void OutputTail::keep_within_limit(std::string& text) const {
  if (text.size() > 2 * kTailBytes) text.erase(0, text.size() - kTailBytes);
}

void OutputTail::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') {
      // A line whose only characters are white space of any kind does not count as a line.
      if (!trim_unicode_whitespace(to_utf8_lossy(current_)).empty()) last_line_ = std::move(current_);
      current_.clear();
      blanks_.clear();
    } else if (is_blank_byte(c)) {
      if (!current_.empty() && blanks_.size() < kTailBytes) blanks_ += c;
    } else {
      current_ += blanks_;
      blanks_.clear();
      current_ += c;
      keep_within_limit(current_);
    }
  }
}

std::string OutputTail::line() const {
  const bool current_visible = !trim_unicode_whitespace(to_utf8_lossy(current_)).empty();
  return tail_of_text(to_utf8_lossy(current_visible ? current_ : last_line_));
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
