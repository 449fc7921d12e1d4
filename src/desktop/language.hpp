#pragma once
// The interface language of the native parts (menu bar, tray, notifications, file-manager
// entries) and their small fixed text table in English and Vietnamese. The web interface
// translates itself; it tells the back end its language through `set_ui_language`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quelt::desktop {

enum class UiLanguage { English, Vietnamese };

/// The language in force, process-wide; any thread may read or set it without a lock.
UiLanguage ui_language() noexcept;
void set_ui_language_flag(UiLanguage language) noexcept;

/// "en" or "vi".
std::string_view language_code(UiLanguage language) noexcept;

/// The system language from a language name such as "vi-VN" ("" when there is none): "vi" for
/// "vi" and for "vi" followed by "-", "_", "." or "@" (ASCII case and blanks at both ends
/// ignored), else "en".
std::string_view system_language_from(std::string_view preferred) noexcept;

/// The text to show for a native text given in English: its Vietnamese row while the language
/// is Vietnamese, else the text unchanged (also for an English text outside the table).
std::string_view translate_native_text(std::string_view english) noexcept;

/// A placeholder value: whole numbers in plain decimal, texts as they are.
using FillValue = std::variant<std::string_view, std::int64_t>;

/// Translates, then replaces every "{name}" of each pair in the order given (a later pair sees
/// what an earlier one inserted); placeholders without a pair stay as they are.
std::string translate_and_fill(std::string_view english, const std::vector<std::pair<std::string_view, FillValue>>& pairs);

/// Whether a path lies in a translocated copy ("/AppTranslocation/" anywhere in it).
bool is_translocated_path(const std::filesystem::path& path);

/// RFC 3986 percent-encoding of every byte but ASCII letters, digits and "-._~" (upper-case
/// hexadecimal digits).
std::string encode_url_component(std::string_view text);

/// The rows of the native-text table, English then Vietnamese, in table order.
struct NativeText {
  std::string_view english;
  std::string_view vietnamese;
};
const std::vector<NativeText>& native_texts();

}  // namespace quelt::desktop

namespace quelt::desktop {

/// The file of the data folder that keeps the interface language: "en" or "vi", nothing else.
inline constexpr std::string_view kUiLanguageFile = "ui-language";

/// The user's preferred language name as the locale environment gives it: the first entry of
/// LANGUAGE, else LC_ALL, LC_MESSAGES, LANG (the first that is set and not empty); "" when none
/// is set or the locale is "C" or "POSIX".
std::string preferred_language_name(const std::function<std::optional<std::string>(std::string_view)>& env);

/// Records the data folder (the first recording wins) and sets the interface language from its
/// `ui-language` file; without a usable file (missing, unreadable, other content) the system
/// language decides ("vi" gives Vietnamese).
void load_ui_language(const std::filesystem::path& data_dir, std::string_view system_language);

/// Switches the interface language to `code` ("en" or "vi", exactly). Fails with "Unknown
/// language: {code}" and changes nothing for any other text; answers false when `code` is the
/// language in force (no file written), true after a change. The choice is written to the
/// recorded data folder's file (created with its folder); a failure to write is logged as a
/// warning and the language is switched all the same.
std::expected<bool, std::string> change_ui_language(std::string_view code);

}  // namespace quelt::desktop
