// The shell's services on the channel: what a page may ask of the file dialogs, how its options
// become the dialog, and what it gets back.

#include "shell/shell_services.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/idle_desktop_ui.hpp"

namespace quelt::shell {
namespace {

using namespace std::string_view_literals;
using nlohmann::json;

// A window layer whose file dialogs answer at once with the paths the test gives.
class DialogUi final : public testing::IdleDesktopUi {
 public:
  void show_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::filesystem::path>)> done) override {
    shown = std::move(request);
    done(answer);
  }

  std::vector<std::filesystem::path> answer;
  std::optional<FileDialogRequest> shown;
};

constexpr std::array kDialog{"open"sv, "save"sv, "message"sv};
constexpr std::array kClipboard{"write_text"sv};
constexpr std::array kGrants{ServiceGrant{"dialog", kDialog}, ServiceGrant{"clipboard", kClipboard}};
constexpr std::array kWindows{"main"sv};
constexpr PermissionTable kPermissions{kWindows, kGrants};

// Serves one request and gives back the one answer it got.
InvokeAnswer serve(std::string command, json args, DesktopUi* ui, std::string_view window = "main") {
  std::optional<InvokeAnswer> got;
  int replies = 0;
  serve_shell_service({std::move(command), std::move(args), [&](InvokeAnswer a) {
                         got = std::move(a);
                         ++replies;
                       }},
                      kPermissions, window, ui);
  EXPECT_EQ(replies, 1);
  return got.value_or(InvokeAnswer::failure("no answer"));
}

TEST(ShellServices, OnlyShellNamesAreTaken) {
  EXPECT_TRUE(is_shell_service("shell.dialog.open"));
  EXPECT_FALSE(is_shell_service("list_buckets"));
  EXPECT_FALSE(is_shell_service("shelled"));
}

TEST(ShellServices, RefusesWhatIsNotGrantedOrNotOffered) {
  DialogUi ui;
  const struct {
    const char* command;
    std::string_view window;
    const char* message;
  } cases[] = {
      {"shell.window.close", "main", "The shell service window.close is not allowed in this window."},
      {"shell.clipboard.read_text", "main", "The shell service clipboard.read_text is not allowed in this window."},
      {"shell.dialog", "main", "The shell service dialog is not allowed in this window."},
      {"shell.dialog.open", "other", "The shell service dialog.open is not allowed in this window."},
      {"shell.dialog.message", "main", "The shell service dialog.message is not available in this window."},
      {"shell.clipboard.write_text", "main", "The shell service clipboard.write_text is not available in this window."},
  };
  for (const auto& c : cases) {
    const auto answer = serve(c.command, json::object(), &ui, c.window);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.message(), c.message);
  }
  EXPECT_FALSE(ui.shown) << "no dialog was shown";
  EXPECT_EQ(serve("shell.dialog.open", json::object(), nullptr).message(), std::string(kNoFileDialogsText));
}

TEST(ShellServices, OptionsBecomeTheDialog) {
  using Kind = FileDialogRequest::Kind;
  const struct {
    const char* command;
    json args;
    Kind kind;
    std::filesystem::path folder;
    std::string file_name;
  } cases[] = {
      {"shell.dialog.open", json::object(), Kind::OpenFile, "", ""},
      {"shell.dialog.open", {{"multiple", true}}, Kind::OpenFiles, "", ""},
      {"shell.dialog.open", {{"directory", true}, {"defaultPath", "/home/u"}}, Kind::OpenFolder, "/home/u", ""},
      {"shell.dialog.open", {{"directory", true}, {"multiple", true}}, Kind::OpenFolders, "", ""},
      {"shell.dialog.save", {{"defaultPath", "report.csv"}}, Kind::SaveFile, "", "report.csv"},
      {"shell.dialog.save", {{"defaultPath", "/tmp/out/a b.txt"}}, Kind::SaveFile, "/tmp/out", "a b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    DialogUi ui;
    auto args = c.args;
    args["title"] = "Choose";
    args["filters"] = json::array({{{"name", "Lists"}, {"extensions", {"csv", "json"}}}, {{"name", "All"}, {"extensions", {"*"}}}});
    ASSERT_TRUE(serve(c.command, args, &ui).ok);
    ASSERT_TRUE(ui.shown);
    EXPECT_EQ(ui.shown->kind, c.kind);
    EXPECT_EQ(ui.shown->title, "Choose");
    EXPECT_EQ(ui.shown->parent_label, "main");
    EXPECT_EQ(ui.shown->folder, c.folder);
    EXPECT_EQ(ui.shown->file_name, c.file_name);
    ASSERT_EQ(ui.shown->filters.size(), 2u);
    EXPECT_EQ(ui.shown->filters[0].name, "Lists");
    EXPECT_EQ(ui.shown->filters[0].patterns, (std::vector<std::string>{"*.csv", "*.json"}));
    EXPECT_EQ(ui.shown->filters[1].patterns, (std::vector<std::string>{"*"}));
  }
}

TEST(ShellServices, BadOptionsNeverShowADialog) {
  const struct {
    const char* command;
    json args;
    const char* message;
  } cases[] = {
      {"shell.dialog.open", json::array(), "Invalid file dialog options: the options must be an object."},
      {"shell.dialog.open", {{"multiple", "yes"}}, "Invalid file dialog options: multiple must be true or false."},
      {"shell.dialog.open", {{"title", 5}}, "Invalid file dialog options: title must be a text."},
      {"shell.dialog.open", {{"title", std::string(513, 'x')}}, "Invalid file dialog options: the title is longer than 512 bytes."},
      {"shell.dialog.open", {{"defaultPath", "relative/folder"}}, "Invalid file dialog options: defaultPath must be an absolute path."},
      {"shell.dialog.save", {{"defaultPath", "../x.txt"}}, "Invalid file dialog options: defaultPath must be a file name or an absolute path."},
      {"shell.dialog.open", {{"filters", {{{"name", "x"}, {"extensions", {"*.exe;rm"}}}}}}, "Invalid file dialog options: '*.exe;rm' is not a plain file extension."},
      {"shell.dialog.open", {{"filters", {{{"name", "x"}, {"extensions", json::array()}}}}}, "Invalid file dialog options: each filter needs 1 to 32 extensions."},
  };
  for (const auto& c : cases) {
    DialogUi ui;
    const auto answer = serve(c.command, c.args, &ui);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_FALSE(ui.shown) << c.args.dump();
  }
}

TEST(ShellServices, AnswersThePathsAsThePageReadsThem) {
  const struct {
    const char* command;
    json args;
    std::vector<std::filesystem::path> chosen;
    bool ok;
    std::string body;  // the answer's JSON, or the failure's message
  } cases[] = {
      {"shell.dialog.open", json::object(), {}, true, "null"},
      {"shell.dialog.open", json::object(), {"/home/u/ảnh.png"}, true, R"("/home/u/ảnh.png")"},
      {"shell.dialog.open", {{"multiple", true}}, {"/a", "/b c"}, true, R"(["/a","/b c"])"},
      {"shell.dialog.open", {{"multiple", true}}, {}, true, "null"},
      {"shell.dialog.save", json::object(), {"/tmp/r.csv"}, true, R"("/tmp/r.csv")"},
      {"shell.dialog.open", {{"multiple", true}},
       {"/a", "/bad-\xff.txt"}, false,
       "The name '/bad-\xef\xbf\xbd.txt' cannot be used here: it is not valid UTF-8. Rename it and choose it again."},
  };
  for (const auto& c : cases) {
    DialogUi ui;
    ui.answer = c.chosen;
    const auto answer = serve(c.command, c.args, &ui);
    EXPECT_EQ(answer.ok, c.ok) << c.body;
    EXPECT_EQ(c.ok ? answer.body : answer.message(), c.body);
  }
}

}  // namespace
}  // namespace quelt::shell
