/*
 * Keeps one process-wide language flag and translates the fixed native texts by it. The locale
 * helpers turn the environment into "vi" or "en", the form load_ui_language takes as its fallback
 * when the data folder holds no usable choice. A later change_ui_language moves the flag and
 * writes the file, which needs the folder that load_ui_language recorded. Two helpers that do not
 * depend on the language test a path and percent-encode text.
 */
#include "desktop/language.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"

#include "base/text.hpp"

namespace quelt::desktop {
namespace {

// The flag guards no other data, so relaxed loads and stores are enough. It reads as English until
// something sets it.
std::atomic<bool> g_vietnamese{false};

}  // namespace

UiLanguage ui_language() noexcept {
  return g_vietnamese.load(std::memory_order_relaxed) ? UiLanguage::Vietnamese : UiLanguage::English;
}

void set_ui_language_flag(UiLanguage language) noexcept {
  g_vietnamese.store(language == UiLanguage::Vietnamese, std::memory_order_relaxed);
}

std::string_view language_code(UiLanguage language) noexcept {
  return language == UiLanguage::Vietnamese ? "vi" : "en";
}

std::string_view system_language_from(std::string_view preferred) noexcept {
  // Blanks and letter case are tested by hand for ASCII, because isspace and tolower depend on the
  // C locale.
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!preferred.empty() && is_blank(preferred.front())) preferred.remove_prefix(1);
  while (!preferred.empty() && is_blank(preferred.back())) preferred.remove_suffix(1);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (preferred.size() < 2 || lower(preferred[0]) != 'v' || lower(preferred[1]) != 'i') return "en";
  if (preferred.size() == 2) return "vi";
  const char third = preferred[2];
  // The third character must be a separator, so that other names starting with the same letters do
  // not match: "VI_VN.UTF-8" has "_" there and gives "vi", while "vie" has "e" and gives "en".
  return third == '-' || third == '_' || third == '.' || third == '@' ? "vi" : "en";
}

// Built on the first call and shared afterwards. The English text is the lookup key and must match
// byte for byte, so rewording it in only one place makes that text stay English. Singular and
// plural are separate rows, and a placeholder needs the same name in both columns to be filled.
const std::vector<NativeText>& native_texts() {
  static const std::vector<NativeText> rows = {
      {"Open Quelt Secure Data", "Mở Quelt Secure Data"},
      {"Quit Quelt Secure Data", "Thoát Quelt Secure Data"},
      {"Run backup plan now", "Chạy kế hoạch sao lưu ngay"},
      {"Uploading", "Đang tải lên"},
      {"{count} file queued.", "Đã xếp {count} file vào hàng chờ."},
      {"{count} files queued.", "Đã xếp {count} file vào hàng chờ."},
      {"Upload not started", "Chưa tải lên được"},
      {"{count} transfer finished.", "Xong {count} lượt truyền."},
      {"{count} transfers finished.", "Xong {count} lượt truyền."},
      {"{done} finished, {failed} failed. Open the app to retry.", "Xong {done}, lỗi {failed}. Mở ứng dụng để thử lại."},
      {"Quelt Secure Data \u2014 {count} transfer left \u00b7 {percent}% \u00b7 {rate}",
       "Quelt Secure Data \u2014 còn {count} lượt truyền \u00b7 {percent}% \u00b7 {rate}"},
      {"Quelt Secure Data \u2014 {count} transfers left \u00b7 {percent}% \u00b7 {rate}",
       "Quelt Secure Data \u2014 còn {count} lượt truyền \u00b7 {percent}% \u00b7 {rate}"},
      {"Sync stopped: possible ransomware", "Đã dừng đồng bộ: nghi ngờ ransomware"},
      {"\"{name}\" was stopped before writing anything. Open Quelt Secure Data to review the changes.",
       "\"{name}\" đã dừng trước khi ghi bất cứ gì. Mở Quelt Secure Data để xem các thay đổi."},
      {"Sync failed", "Đồng bộ thất bại"},
      {"Sync finished with warnings", "Đồng bộ xong, có cảnh báo"},
      {"Sync not started", "Chưa chạy được đồng bộ"},
      {"Restore finished", "Khôi phục xong"},
      {"Save the decryption key", "Hãy lưu khoá giải mã"},
      {"\"{name}\" is now backed up encrypted. Save its key file in Quelt Secure Data: without it the backup cannot "
       "be restored on another computer.",
       "\"{name}\" đã được sao lưu mã hoá. Hãy lưu file khoá trong Quelt Secure Data: thiếu file này sẽ không khôi "
       "phục được trên máy khác."},
      {"Upload with Quelt Secure Data", "Tải lên bằng Quelt Secure Data"},
      {"Restart to update to {version}", "Khởi động lại để cập nhật lên {version}"},
      {"Quelt Secure Data {version} is ready", "Quelt Secure Data {version} đã sẵn sàng"},
      {"Open Quelt Secure Data and restart it to finish updating.",
       "Mở Quelt Secure Data và khởi động lại để hoàn tất cập nhật."},
      {"Update not installed", "Chưa cài được bản cập nhật"},
      {"The update server did not answer.", "Máy chủ cập nhật không phản hồi."},
      {"The download took too long.", "Tải bản cập nhật quá lâu."},
      {"No update is ready to install.", "Chưa có bản cập nhật nào sẵn sàng để cài."},
      {"Could not install version {version}: {error}", "Không cài được phiên bản {version}: {error}"},
      {"Help", "Trợ giúp"},
      {"Quelt Secure Data Guide", "Hướng dẫn sử dụng Quelt Secure Data"},
      {"Choose destination\u2026", "Chọn nơi tải lên\u2026"},
  };
  return rows;
}

// An untranslated result is the argument itself, so the caller's text must outlive the returned
// view. Vietnamese results point to literals and stay valid.
std::string_view translate_native_text(std::string_view english) noexcept {
  if (ui_language() == UiLanguage::English) return english;
  for (const auto& row : native_texts()) {
    if (row.english == english) return row.vietnamese;
  }
  return english;
}

// For "{done} finished, {failed} failed. Open the app to retry." with done 3 and failed 1, the
// English result starts "3 finished, 1 failed." The text is translated first, so the pairs fill
// whichever language was chosen.
std::string translate_and_fill(std::string_view english,
                               const std::vector<std::pair<std::string_view, FillValue>>& pairs) {
  std::string text(translate_native_text(english));
  for (const auto& [name, value] : pairs) {
    // Doubled braces print as single ones, so the name "count" gives the key "{count}".
    const std::string key = fmt::format("{{{}}}", name);
    const std::string replacement = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::int64_t>) {
            return fmt::format("{}", v);
          } else {
            return std::string(v);
          }
        },
        value);
    std::string out;
    std::size_t from = 0;
    // The search goes on behind the key just replaced and looks only at the old text. A value that
    // contains its own key, such as "{name}" for name, is therefore inserted once and cannot loop
    // forever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
      out.append(text, from, at - from);
      out += replacement;
      from = at + key.size();
    }
    // Adds what follows the last match. Without a match from is still 0, and the whole text passes
    // through.
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

// Both slashes belong to the match, so a folder called "MyAppTranslocation" does not count.
bool is_translocated_path(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native()).find("/AppTranslocation/") != std::string::npos;
}

// Works on bytes, not characters: "a b/é" in UTF-8 becomes "a%20b%2F%C3%A9". A slash is encoded
// too, so a whole path must be passed segment by segment if its slashes are to survive.
std::string encode_url_component(std::string_view text) {
  const auto unreserved = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The cast keeps bytes above 0x7F in the range 128 to 255, so each one prints as exactly two
    // digits.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

}  // namespace quelt::desktop

namespace quelt::desktop {
namespace {

constexpr std::string_view kLanguageTarget = "quelt_data_lib::i18n";

std::mutex g_dir_mutex;
std::optional<std::filesystem::path> g_data_dir;

// Hands out a copy, so callers do their file work without holding the mutex.
std::optional<std::filesystem::path> recorded_data_dir() {
  std::scoped_lock lock(g_dir_mutex);
  return g_data_dir;
}

// The stored choice, or none when the file is missing, unreadable or holds anything else.
std::optional<UiLanguage> read_language_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  // Trimming lets a file that ends in a newline still count. The comparison is exact otherwise, so
  // "VI" gives no choice.
  const auto trimmed = trim_unicode_whitespace(text);
  if (trimmed == "vi") return UiLanguage::Vietnamese;
  if (trimmed == "en") return UiLanguage::English;
  return std::nullopt;
}

// The result is the error text, so an empty optional means success.
std::optional<std::string> write_language_file(const std::filesystem::path& dir, std::string_view code) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  std::ofstream out(dir / kUiLanguageFile, std::ios::binary | std::ios::trunc);
  if (!out) return fmt::format("cannot open {}", (dir / kUiLanguageFile).string());
  out << code;
  // Closing flushes the buffer, so an error such as a full disk may show only in the stream state
  // tested after it.
  out.close();
  if (!out) return fmt::format("cannot write {}", (dir / kUiLanguageFile).string());
  return std::nullopt;
}

}  // namespace

std::string preferred_language_name(const std::function<std::optional<std::string>(std::string_view)>& env) {
  // LANGUAGE is a colon-separated list of preferences; the others are single locale names.
  if (auto list = env("LANGUAGE"); list && !list->empty()) {
    // "vi:en" gives "vi". A list that starts with a colon has an empty first entry and falls
    // through to the locale variables.
    const auto first = std::string_view(*list).substr(0, list->find(':'));
    if (!first.empty()) return std::string(first);
  }
  for (const auto* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env(name); value && !value->empty()) {
      // A plain locale ends the search instead of passing to the next variable: LC_ALL=C with
      // LANG=vi_VN gives "". LANGUAGE was looked at earlier and wins even then.
      if (*value == "C" || *value == "POSIX" || value->starts_with("C.")) return {};
      return *value;
    }
  }
  return {};
}

void load_ui_language(const std::filesystem::path& data_dir, std::string_view system_language) {
  {
    std::scoped_lock lock(g_dir_mutex);
    if (!g_data_dir) g_data_dir = data_dir;
  }
  // Reads back the recorded folder instead of using data_dir, so a second call with another folder
  // still loads from the first. The value is set by now and nothing clears it, so it can be
  // dereferenced.
  const auto dir = recorded_data_dir();
  const auto stored = read_language_file(*dir / kUiLanguageFile);
  // The stored choice wins over the system language. The fallback must be exactly "vi", as
  // system_language_from returns it; a raw "vi_VN" would give English.
  set_ui_language_flag(stored.value_or(system_language == "vi" ? UiLanguage::Vietnamese : UiLanguage::English));
}

std::expected<bool, std::string> change_ui_language(std::string_view code) {
  if (code != "en" && code != "vi") return std::unexpected(fmt::format("Unknown language: {}", code));
  const auto wanted = code == "vi" ? UiLanguage::Vietnamese : UiLanguage::English;
  if (wanted == ui_language()) return false;
  // The flag changes before the file is written, so new translations follow the choice even when
  // the folder cannot be written.
  set_ui_language_flag(wanted);
  // Until load_ui_language has recorded a folder there is nowhere to write, and the choice lasts
  // only as long as the process.
  if (const auto dir = recorded_data_dir()) {
    if (auto error = write_language_file(*dir, code)) {
      log::get(kLanguageTarget)->warn("Could not save the interface language: {}", *error);
    }
  }
  return true;
}

}  // namespace quelt::desktop
