/*
 * Serves the page's file dialogs: it splits the command name, checks the permission table, turns
 * the JSON options into a FileDialogRequest and passes that to the window layer. The option
 * readers report bad input by throwing BadOptions, which serve_shell_service catches and turns
 * into a failure reply. The checks run in order: permission, whether the service is offered,
 * whether there is a window layer, then the options. After them the reply belongs to the dialog's
 * callback, which turns the chosen paths into JSON.
 */
#include "shell/shell_services.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::shell {
namespace {

using nlohmann::json;

// A page's bad options, with the reason it reads.
struct BadOptions {
  std::string reason;
};

// A missing key and an explicit null both count as not given; a value of another type throws
// instead of being converted.
std::optional<std::string> optional_text(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadOptions{fmt::format("{} must be a text", name)};
  return it->get<std::string>();
}

bool optional_flag(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw BadOptions{fmt::format("{} must be true or false", name)};
  return it->get<bool>();
}

// The ranges are spelled out so that the locale has no say. A dot is not among them, so "csv"
// passes and "tar.gz" does not.
bool is_plain_extension(std::string_view text) {
  return !text.empty() && text.size() <= kMaxExtensionBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

// The title, the filters and where the dialog starts, as the page gave them.
FileDialogRequest dialog_request(const json& args, FileDialogRequest::Kind kind, std::string_view window_label) {
  FileDialogRequest request;
  request.kind = kind;
  request.parent_label = std::string(window_label);
  request.title = optional_text(args, "title").value_or("");
  // The limit counts bytes, not characters, so a title with non-ASCII letters reaches it sooner.
  if (request.title.size() > kMaxDialogTitleBytes) {
    throw BadOptions{fmt::format("the title is longer than {} bytes", kMaxDialogTitleBytes)};
  }
  if (const auto path = optional_text(args, "defaultPath"); path && !path->empty()) {
    const std::filesystem::path given(*path);
    if (kind == FileDialogRequest::Kind::SaveFile) {
      // A bare name is the suggested name; a full path also names the folder to start in.
      if (given.is_absolute()) {
        // "/data/out/report.csv" gives the folder "/data/out" and the name "report.csv".
        request.folder = given.parent_path();
        request.file_name = given.filename().string();
      } else if (!given.has_parent_path()) {
        request.file_name = *path;
      } else {
        // "out/report.csv" ends here: it is relative, yet names a folder.
        throw BadOptions{"defaultPath must be a file name or an absolute path"};
      }
    } else {
      if (!given.is_absolute()) throw BadOptions{"defaultPath must be an absolute path"};
      request.folder = given;
    }
  }
  if (const auto it = args.find("filters"); it != args.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > kMaxDialogFilters) {
      throw BadOptions{fmt::format("filters must be a list of at most {}", kMaxDialogFilters)};
    }
    for (const auto& entry : *it) {
      if (!entry.is_object()) throw BadOptions{"each filter must be an object"};
      FileFilter filter;
      filter.name = optional_text(entry, "name").value_or("");
      if (filter.name.size() > kMaxDialogTitleBytes) throw BadOptions{"a filter's name is too long"};
      const auto extensions = entry.find("extensions");
      if (extensions == entry.end() || !extensions->is_array() || extensions->empty() ||
          extensions->size() > kMaxFilterExtensions) {
        throw BadOptions{fmt::format("each filter needs 1 to {} extensions", kMaxFilterExtensions)};
      }
      for (const auto& extension : *extensions) {
        // A pattern is built from each, so only plain extensions ("csv", "json") or "*" pass.
        if (!extension.is_string()) throw BadOptions{"an extension must be a text"};
        const auto text = extension.get<std::string>();
        if (text == "*") {
          filter.patterns.emplace_back("*");
        } else if (is_plain_extension(text)) {
          // "csv" becomes the pattern "*.csv".
          filter.patterns.push_back("*." + text);
        } else {
          throw BadOptions{fmt::format("'{}' is not a plain file extension", to_utf8_lossy(text))};
        }
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

// The paths as the page receives them. A name that is not UTF-8 cannot travel in JSON without
// changing, and a changed name would point somewhere else, so it is refused.
InvokeAnswer chosen_answer(const std::vector<std::filesystem::path>& paths, bool as_list) {
  // No paths means cancelled, and that is null even when a list was asked for, so the page never
  // gets an empty list.
  if (paths.empty()) return InvokeAnswer::success("null");
  json list = json::array();
  for (const auto& path : paths) {
    const std::string text = path.string();
    if (!is_valid_utf8(text)) {
      return InvokeAnswer::failure(fmt::format(
          "The name '{}' cannot be used here: it is not valid UTF-8. Rename it and choose it again.",
          to_utf8_lossy(text)));
    }
    list.push_back(text);
  }
  // With as_list a single choice is still a list of one; without it only the first path is sent,
  // as a bare string.
  return InvokeAnswer::success(as_list ? list.dump() : list.front().dump());
}

}  // namespace

bool is_shell_service(std::string_view command) noexcept { return command.starts_with(kShellServicePrefix); }

void serve_shell_service(InvokeRequest&& request, const PermissionTable& permissions, std::string_view window_label,
                         DesktopUi* ui) {
  // The name must begin with the prefix, as is_shell_service checks; substr throws on a command
  // shorter than that. "shell.dialog.open" leaves "dialog.open", split at the first dot into
  // "dialog" and "open". Without a dot the command is empty.
  const std::string_view name = std::string_view(request.command).substr(kShellServicePrefix.size());
  const auto dot = name.find('.');
  const std::string_view service = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view command = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  // The channel answers only the program's own pages.
  if (!permissions.allows(window_label, PageOrigin::Own, service, command)) {
    request.reply(InvokeAnswer::failure(
        fmt::format("The shell service {} is not allowed in this window.", to_utf8_lossy(name))));
    return;
  }
  const bool open = service == "dialog" && command == "open";
  const bool save = service == "dialog" && command == "save";
  if (!open && !save) {
    // A grant alone is not enough: a service the table allows but this function does not implement
    // is refused here.
    request.reply(InvokeAnswer::failure(
        fmt::format("The shell service {} is not available in this window.", to_utf8_lossy(name))));
    return;
  }
  if (!ui) {
    request.reply(InvokeAnswer::failure(kNoFileDialogsText));
    return;
  }
  FileDialogRequest dialog;
  bool as_list = false;
  try {
    // find on a JSON value that is not an object returns end, so without this check a list or a
    // number would pass as a request with no options.
    if (!request.args.is_object()) throw BadOptions{"the options must be an object"};
    using Kind = FileDialogRequest::Kind;
    Kind kind = Kind::SaveFile;
    if (open) {
      const bool folders = optional_flag(request.args, "directory");
      as_list = optional_flag(request.args, "multiple");
      kind = folders ? (as_list ? Kind::OpenFolders : Kind::OpenFolder) : (as_list ? Kind::OpenFiles : Kind::OpenFile);
    }
    dialog = dialog_request(request.args, kind, window_label);
  } catch (const BadOptions& bad) {
    request.reply(InvokeAnswer::failure(fmt::format("Invalid file dialog options: {}.", bad.reason)));
    return;
  }
  // The reply is moved out only now, since every failure above still needs it. The callback owns
  // what it uses and can run after this function has returned.
  ui->show_file_dialog(std::move(dialog), [reply = std::move(request.reply), as_list](
                                              std::vector<std::filesystem::path> paths) {
    reply(chosen_answer(paths, as_list));
  });
}

}  // namespace quelt::shell
