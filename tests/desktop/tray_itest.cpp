// The tray and the notifications of the real program on a private session bus: a bus daemon of
// the test's own, with a tray host and a notification daemon (fake_desktop.py) that record what
// the program registers and shows. The menu is read through com.canonical.dbusmenu's GetLayout,
// the tooltip through the item's properties, and the items are clicked through Event, as a
// desktop panel does. Also the interface-language commands through the program's channel.

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/copy_gateway.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fault_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "desktop/tray.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built from the source folder, so the script is found whatever the working directory is.
constexpr const char* kFakeDesktop = QUELT_SOURCE_DIR "/tests/desktop/fake_desktop.py";

// The full path of a tool on PATH ("" when there is none): the tests start programs by path.
std::string tool_path(const std::string& name) {
  // An unset PATH is read as empty, which gives no folders to search and the result "".
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty parts of PATH, which a shell takes as the current folder, are skipped. The first
    // folder with an executable of that name wins.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return {};
}

// Asks the same /usr/bin/python3 that PrivateDesktop starts, since another Python on PATH may have
// different modules. The D-Bus daemon is looked up by name, as tool_path() does later.
bool tools_present() {
  return std::system("command -v dbus-daemon >/dev/null 2>&1 && /usr/bin/python3 -c 'import dbus, gi' >/dev/null 2>&1") == 0;
}

// A session bus daemon of the test, and the fake desktop on it.
class PrivateDesktop {
 public:
  // The steps depend on each other: the daemon prints its address, the fake desktop connects to it
  // and reports "ready", then the test opens its own connection. The program under test must start
  // only after this, or it would find no tray host.
  explicit PrivateDesktop(std::vector<std::string> desktop_args = {}) {
    // --nofork keeps the daemon as the direct child, so the ChildProcess controls the real daemon.
    // --print-address=1 writes the address to standard output, where the wait below picks it up.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{tool_path("dbus-daemon"), "--session", "--nofork", "--print-address=1"}, test_environment({}),
        fs::temp_directory_path());
    const auto line = bus_->wait_for_line([](std::string_view l) { return l.starts_with("unix:"); }, 20s);
    if (!line) throw std::runtime_error("no bus daemon: " + bus_->output());
    address_ = *line;
    std::vector<std::string> argv{"/usr/bin/python3", kFakeDesktop};
    argv.insert(argv.end(), desktop_args.begin(), desktop_args.end());
    desktop_ = std::make_unique<ChildProcess>(argv, test_environment({{"DBUS_SESSION_BUS_ADDRESS", address_}}),
                                              fs::temp_directory_path());
    if (!desktop_->wait_for_line([](std::string_view l) { return l.find("\"ready\"") != std::string_view::npos; }, 30s)) {
      throw std::runtime_error("the fake desktop did not start: " + desktop_->output());
    }
    GError* error = nullptr;
    // The message-bus flag makes GLib say Hello to the daemon, without which the bus would not
    // route calls. The connection is opened by address instead of through the shared session bus,
    // so each PrivateDesktop has its own.
    client_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!client_) throw std::runtime_error(std::string("cannot reach the bus: ") + error->message);
  }
  // Releases the connection while both child processes still exist, as members are destroyed only
  // after this body has run.
  ~PrivateDesktop() {
    if (client_) g_object_unref(client_);
  }

  const std::string& address() const { return address_; }

  // The first record of the fake desktop that `match` accepts.
  std::optional<Json> wait_record(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = 30s) {
    // Output lines that are not JSON, such as Python warnings, are skipped without an exception
    // because parsing is told not to throw.
    const auto line = desktop_->wait_for_line(
        [&](std::string_view l) {
          const auto j = Json::parse(l, nullptr, false);
          return !j.is_discarded() && match(j);
        },
        limit);
    if (!line) return std::nullopt;
    // Parsed a second time because the wait hands back the text of the line, not the value the
    // predicate saw.
    return Json::parse(*line);
  }
  std::string records() const { return desktop_->output(); }

  // The bus name the program registered its item under.
  std::string wait_registered() {
    // Accepts a registration from any process. A test that starts several programs on one desktop
    // has to match the process id itself.
    const auto r = wait_record([](const Json& j) { return j.contains("registered"); });
    if (!r) throw std::runtime_error("no tray item registered: " + records());
    return (*r)["registered"];
  }

  // The whole menu: {"id", "label", "enabled", "type", "children"} per entry.
  Json layout(const std::string& item, guint32* revision_out = nullptr) {
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list of names asks for
    // all properties. The floating arguments are taken over by the call.
    GVariant* answer = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(answer, "(u@(ia{sv}av))", &revision, &root);
    // The revision lets a test tell a rebuilt menu from one left alone, even where the labels are
    // equal.
    if (revision_out) *revision_out = revision;
    Json out = entry(root);
    g_variant_unref(root);
    g_variant_unref(answer);
    // The root is only a container, so its children are returned as the top level of the menu.
    return out["children"];
  }

  std::string tooltip(const std::string& item) {
    GVariant* answer = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    const gchar* title = nullptr;
    // ToolTip holds an icon name, pixmaps, a title and a text; only the title is taken. "&s"
    // borrows the string from `value`, so it is copied into `out` before `value` is released.
    g_variant_get(value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out(title);
    g_variant_unref(value);
    g_variant_unref(answer);
    return out;
  }

  // Clicks the entry with this label, as a panel does.
  void click(const std::string& item, const std::string& label) {
    // The id is looked up in a fresh layout for each click, since a rebuilt menu may have given
    // its entries other ids.
    const auto id = find_id(layout(item), label);
    if (!id) throw std::runtime_error("no menu entry " + label);
    // Event takes the entry's id, the kind of event, a data value and a time stamp; the last two
    // are plain zeros here. The answer carries nothing but still has to be released.
    g_variant_unref(call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u)));
  }

 private:
  // Calls the item and waits at most ten seconds. The caller owns the answer and must release it;
  // a D-Bus error or a timeout becomes an exception naming the method.
  GVariant* call(const std::string& item, const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(client_, item.c_str(), path, interface, method, args, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!answer) {
      // The message belongs to `error`, so it is copied before the error is freed.
      const std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error(std::string(method) + " failed: " + text);
    }
    return answer;
  }

  // Turns one dbusmenu node into JSON and calls itself for the children. A property that was not
  // sent is left out of the result, so readers need value() with a default where it may be
  // missing; "id" and "children" are always there.
  static Json entry(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    Json out = {{"id", id}, {"children", Json::array()}};
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out["label"] = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) out["enabled"] = static_cast<bool>(enabled);
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type)) out["type"] = type;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child comes wrapped in a variant. Both the wrapper and the node inside it are new
      // references, so each pass releases two.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      out["children"].push_back(entry(child));
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
  }

  // Searches depth first: an entry comes before its own submenu, and the first match in menu order
  // wins. An entry without a label counts as "", so searching for "" would find a separator.
  static std::optional<int> find_id(const Json& entries, const std::string& label) {
    for (const auto& e : entries) {
      if (e.value("label", "") == label) return e["id"].get<int>();
      if (auto inner = find_id(e["children"], label)) return inner;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order: the fake desktop ends before the bus it is connected
  // to.
  std::unique_ptr<ChildProcess> bus_;
  std::string address_;
  std::unique_ptr<ChildProcess> desktop_;
  GDBusConnection* client_ = nullptr;
};

// The labels of the top level, "-" for separators.
std::vector<std::string> labels(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.value("type", "") == "separator" ? "-" : e.value("label", ""));
  return out;
}

// A file that cannot be opened gives no value, which keeps it apart from an empty file.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The menu at rest, with no update ready. Backup plans do not show at this level, as they sit
// inside "Run backup plan now".
const std::vector<std::string> kEnglishMenu = {"Open Quelt Secure Data", "Run backup plan now", "-",
                                               "Quit Quelt Secure Data"};
const std::vector<std::string> kVietnameseMenu = {"Mở Quelt Secure Data", "Chạy kế hoạch sao lưu ngay", "-",
                                                  "Thoát Quelt Secure Data"};

class TrayOnSessionBus : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so no test gets as far as starting a
  // daemon that is not installed.
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "dbus-daemon or python3-dbus/python3-gi missing";
  }
};

TEST_F(TrayOnSessionBus, MenuTooltipLanguageChangeAndQuit) {
  PrivateDesktop desktop;
  TestProgram program(QUELT_DATA_EXECUTABLE,
                      {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}, {"LANG", "en_US.UTF-8"}});
  program.start();
  const auto item = desktop.wait_registered();

  const auto menu = desktop.layout(item);
  EXPECT_EQ(labels(menu), kEnglishMenu);
  // Without backup plans the entry stays in the menu but is disabled and has no submenu.
  EXPECT_EQ(menu[1]["enabled"], false);
  EXPECT_TRUE(menu[1]["children"].empty());
  EXPECT_EQ(desktop.tooltip(item), "Quelt Secure Data");

  // The language commands: refusals change nothing, a change relabels the tray at once.
  const auto file = program.data_dir() / "ui-language";
  // The command takes only the exact codes. The stored file is read more leniently:
  // StartsInTheStoredLanguageElseTheSystems accepts "VI" and surrounding white space there.
  EXPECT_EQ(program.call("set_ui_language", {{"language", "fr"}}).error(), "Unknown language: fr");
  EXPECT_EQ(program.call("set_ui_language", {{"language", " vi"}}).error(), "Unknown language:  vi");
  EXPECT_EQ(program.call("set_ui_language", {{"language", "VI"}}).error(), "Unknown language: VI");
  EXPECT_FALSE(program.call("set_ui_language", {}).ok());
  EXPECT_EQ(labels(desktop.layout(item)), kEnglishMenu);
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(program.call_ok("set_ui_language", {{"language", "vi"}}), nullptr);
  // The layout is read straight after the answer, without polling, so the new labels have to be in
  // place by then.
  EXPECT_EQ(labels(desktop.layout(item)), kVietnameseMenu);
  EXPECT_EQ(read_file(file), "vi");
  // The language in force again: nothing is written.
  fs::remove(file);
  // The file was removed just before, so a needless write would show as the file coming back.
  EXPECT_EQ(program.call_ok("set_ui_language", {{"language", "vi"}}), nullptr);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(program.call_ok("set_ui_language", {{"language", "en"}}), nullptr);
  EXPECT_EQ(labels(desktop.layout(item)), kEnglishMenu);
  EXPECT_EQ(read_file(file), "en");

  // Open has no window to show here; the program goes on. Quit ends it with code 0.
  desktop.click(item, "Open Quelt Secure Data");
  // An answer to any command proves that the click on Open did not end the program.
  EXPECT_EQ(program.call_ok("get_system_language"), "en");
  desktop.click(item, "Quit Quelt Secure Data");
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
}

// A valid stored language wins over the system's. Without a file, or with an unknown code in it,
// the system's language decides.
TEST_F(TrayOnSessionBus, StartsInTheStoredLanguageElseTheSystems) {
  struct Case {
    std::optional<std::string> stored;
    std::map<std::string, std::string> locale;
    std::string system;
    const std::vector<std::string>* menu;
  };
  // "vi\n", " en " and "VI" show that the stored text is trimmed and read without regard to case.
  // "vn" is unknown, so en_GB decides. LANGUAGE "vi:en" beats LANG, and an unsupported fr_FR gives
  // English. `system` ignores the stored choice: the first case shows Vietnamese but still reports
  // "en".
  const Case cases[] = {
      {"vi\n", {{"LANG", "en_US.UTF-8"}}, "en", &kVietnameseMenu},
      {" en ", {{"LANG", "vi_VN.UTF-8"}}, "vi", &kEnglishMenu},
      {"VI", {{"LANG", "vi_VN.UTF-8"}}, "vi", &kVietnameseMenu},
      {"vn", {{"LANG", "en_GB.UTF-8"}}, "en", &kEnglishMenu},
      {std::nullopt, {{"LANGUAGE", "vi:en"}, {"LANG", "en_US.UTF-8"}}, "vi", &kVietnameseMenu},
      {std::nullopt, {{"LANG", "fr_FR.UTF-8"}}, "en", &kEnglishMenu},
  };
  // One desktop serves all the cases, so its records keep the registrations of earlier programs.
  PrivateDesktop desktop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no file)") + " / " + c.system);
    auto env = c.locale;
    env["DBUS_SESSION_BUS_ADDRESS"] = desktop.address();
    TestProgram program(QUELT_DATA_EXECUTABLE, env);
    // The file has to exist before start(), because the language is chosen as the program comes
    // up. The temporary stream closes at the end of its statement.
    if (c.stored) {
      fs::create_directories(program.data_dir());
      std::ofstream(program.data_dir() / "ui-language") << *c.stored;
    }
    program.start();
    // Each start registers anew; its item is the one owned by this process.
    const auto pid = std::to_string(program.pid());
    const auto registered = desktop.wait_record([&](const Json& j) {
      // The bus name contains the process id between dashes. Matching the dashes as well keeps pid
      // 12 from matching an item of pid 123.
      return j.contains("registered") && j["registered"].get<std::string>().find("-" + pid + "-") != std::string::npos;
    });
    ASSERT_TRUE(registered) << desktop.records();
    EXPECT_EQ(labels(desktop.layout((*registered)["registered"])), *c.menu);
    EXPECT_EQ(program.call_ok("get_system_language"), c.system);
    program.stop();
  }
}

TEST_F(TrayOnSessionBus, WithoutANotificationAreaTheProgramRunsOn) {
  PrivateDesktop desktop({"--no-watcher"});
  TestProgram program(QUELT_DATA_EXECUTABLE, {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}});
  program.start();
  // The language command also relabels the tray, so it is a good check that a missing tray does
  // not break commands.
  EXPECT_TRUE(program.call("set_ui_language", {{"language", "vi"}}).ok());
  EXPECT_TRUE(program.wait_for_text("System tray unavailable; closing the window will quit: ")) << program.output();
}

// Runs a tool to its end: its exit code.
int run_tool(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  ChildProcess tool(std::move(argv), test_environment(env), fs::temp_directory_path());
  return tool.wait_exit(30s).value_or(-1);
}

// A bus that takes connections but never answers (its daemon stopped: as one too busy to take
// new clients behaves) held the start for good, waiting for the tray icon's connection.
TEST_F(TrayOnSessionBus, ABusThatNeverAnswersDelaysTheStartOnlyBriefly) {
  // The daemon is started directly instead of through PrivateDesktop, because nothing else should
  // connect before it is stopped.
  ChildProcess bus({tool_path("dbus-daemon"), "--session", "--nofork", "--print-address=1"}, test_environment({}),
                   fs::temp_directory_path());
  const auto address = bus.wait_for_line([](std::string_view l) { return l.starts_with("unix:"); }, 20s);
  ASSERT_TRUE(address) << bus.output();
  // The kernel still completes connections to the socket of a stopped process, so the program gets
  // connected and then waits for a reply that never comes. A daemon that had ended would refuse at
  // once and not test the time limit.
  bus.signal(SIGSTOP);
  TestProgram program(QUELT_DATA_EXECUTABLE, {{"DBUS_SESSION_BUS_ADDRESS", *address}});
  program.start();
  EXPECT_TRUE(program.wait_for_text(
      "System tray unavailable; closing the window will quit: no session bus: the session bus did not answer within 5 seconds"))
      << program.output();
  // The start went on without the tray, and commands are still answered while the bus is silent.
  EXPECT_TRUE(program.call("get_system_language").ok());
  program.stop();
  // A stopped process acts on an ordinary termination signal only after it continues, so the
  // daemon is woken before its ChildProcess is destroyed.
  bus.signal(SIGCONT);
}

// The real window under a virtual X server: started hidden, Open brings it up, Quit ends the
// program with code 0.
TEST_F(TrayOnSessionBus, OpenShowsTheHiddenWindowAndQuitEndsTheProgram) {
  if (tool_path("Xvfb").empty() || tool_path("xdotool").empty()) GTEST_SKIP() << "Xvfb or xdotool missing";
  // With -displayfd, Xvfb picks a free display number and prints it to the given descriptor once
  // it is ready. This avoids clashes with displays already in use and needs no separate wait.
  ChildProcess xvfb({tool_path("Xvfb"), "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, test_environment({}),
                    fs::temp_directory_path());
  // The number is the first line made of digits alone; other messages of Xvfb are passed over.
  const auto number = xvfb.wait_for_line(
      [](std::string_view l) { return !l.empty() && l.find_first_not_of("0123456789") == std::string_view::npos; }, 30s);
  ASSERT_TRUE(number) << xvfb.output();
  const std::string display = ":" + *number;
  PrivateDesktop desktop;
  TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  // The XDG rules ask for a runtime folder that only its owner can access.
  fs::permissions(dir / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                  {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                  {"DISPLAY", display},
                                                  {"DBUS_SESSION_BUS_ADDRESS", desktop.address()}};
  ChildProcess program({QUELT_DATA_EXECUTABLE, "--hidden", "--port", "0"}, test_environment(env), dir / "home");
  const auto item = desktop.wait_registered();
  // xdotool exits with 0 when its search finds a window. The pattern is anchored at both ends, so
  // a window with a longer title does not count.
  const auto visible = [&] {
    return run_tool({tool_path("xdotool"), "search", "--onlyvisible", "--name", "^Quelt Secure Data$"}, {{"DISPLAY", display}}) == 0;
  };
  // The set-up keeps the window hidden once the tray exists.
  std::this_thread::sleep_for(1s);
  // Only time can show that a window stays hidden, hence the fixed pause before this check; the
  // appearance below can be polled.
  EXPECT_FALSE(visible());
  desktop.click(item, "Open Quelt Secure Data");
  EXPECT_TRUE(eventually(visible, 60s)) << program.output();
  desktop.click(item, "Quit Quelt Secure Data");
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

// Queues one 6 MiB upload at 1 MiB/s (several ticks of the status task) with `profile`; checks
// the tooltip while it runs and back at rest after, and answers the notification shown.
std::optional<Json> upload_and_watch(PrivateDesktop& desktop, const Json& profile, const std::string& bucket,
                                     const std::string& region) {
  TempDir dir;
  {
    // The inner scope closes the file before the program reads it. Six chunks of 1 << 20 bytes
    // make 6,291,456 bytes.
    std::ofstream out(dir / "big.bin", std::ios::binary);
    const std::string chunk(1 << 20, 'q');
    for (int i = 0; i < 6; ++i) out << chunk;
  }
  TestProgram program(QUELT_DATA_EXECUTABLE, {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}});
  program.start();
  const auto item = desktop.wait_registered();
  const std::string id = program.call_ok("add_profile", {{"profile", profile}}).at("id");
  // Set before the upload is queued, so the limit holds from the first byte. At 1,048,576 bytes a
  // second the 6 MiB take about six seconds, long enough for the tooltip to be seen in between.
  program.call_ok("set_transfer_bandwidth", {{"bytesPerSecond", 1 << 20}});
  program.call_ok("queue_upload", {{"bucketName", bucket},
                                   {"bucketRegion", region},
                                   {"key", "big.bin"},
                                   {"localPath", (dir / "big.bin").string()},
                                   {"totalBytes", 0},
                                   {"expectedProfileId", id}});
  std::string seen;
  // Only the two ends of the tooltip are compared, as the speed between them varies. The last text
  // is kept in `seen` for the failure message.
  EXPECT_TRUE(eventually([&] {
    seen = desktop.tooltip(item);
    return seen.starts_with("Quelt Secure Data \u2014 1 transfer left \u00b7 ") && seen.ends_with("/s");
  })) << seen;
  auto notified = desktop.wait_record([](const Json& j) { return j.contains("notify"); }, 120s);
  // An EXPECT with a return below, because the ASSERT macros return without a value and cannot be
  // used in a function that gives one back.
  EXPECT_TRUE(notified) << desktop.records() << program.output();
  // Polled because the tooltip may return to rest a little later than the notification is shown.
  EXPECT_TRUE(eventually([&] { return desktop.tooltip(item) == "Quelt Secure Data"; }));
  if (!notified) return std::nullopt;
  return (*notified)["notify"];
}

// A real upload to the gateway: one transfer finished.
class TrayTransfers : public GatewayBuckets {
 protected:
  // This fixture builds on GatewayBuckets, not on TrayOnSessionBus, so it repeats the check for
  // the tools before it tries the gateway.
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "dbus-daemon or python3-dbus/python3-gi missing";
    if (!connect()) GTEST_SKIP() << "S3_ENDPOINT is not set";
  }
};

TEST_F(TrayTransfers, TooltipFollowsTheQueueAndIdleIsNotified) {
  const auto bucket = make_bucket("tray");
  PrivateDesktop desktop;
  EXPECT_EQ(upload_and_watch(desktop, gateway_profile_json("Tray"), bucket, env_->region),
            (Json{{"app", "Quelt Secure Data"}, {"summary", "Quelt Secure Data"}, {"body", "1 transfer finished."}}));
}

// The tray on its own, with hooks that record: the plan list and the ready update as the backup
// and update services hand them over, and the clicks they lead to.
TEST_F(TrayOnSessionBus, PlansAndReadyUpdateReachTheMenu) {
  PrivateDesktop desktop;
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The old value is copied because the pointer from getenv may no longer be valid after setenv.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);
  // The hooks may be called on another thread than the test's, so every access to `clicks` takes
  // this lock.
  std::mutex mutex;
  std::vector<std::string> clicks;
  desktop::TrayHooks hooks;
  hooks.run_plan = [&](std::string id) {
    std::scoped_lock lock(mutex);
    clicks.push_back("plan " + id);
  };
  hooks.restart_to_update = [&] {
    std::scoped_lock lock(mutex);
    clicks.push_back("update");
  };
  // The tray runs inside the test process and finds the bus through the environment, so the
  // private address is set only around this call.
  auto tray = desktop::Tray::setup(hooks);
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // Checked only after the environment is restored, so a failed set-up does not leave the private
  // address to later tests.
  ASSERT_TRUE(tray) << tray.error();
  const auto item = desktop.wait_registered();

  std::vector<desktop::TrayPlanEntry> plans;
  // One plan more than the submenu shows: 31 are handed over and 30 entries are expected.
  for (int i = 0; i < 31; ++i) plans.push_back({"id-" + std::to_string(i), "plan_" + std::to_string(i)});
  (*tray)->set_backup_plans(plans);
  auto menu = desktop.layout(item);
  ASSERT_EQ(labels(menu), kEnglishMenu);
  EXPECT_EQ(menu[1]["enabled"], true);
  ASSERT_EQ(menu[1]["children"].size(), 30u);
  // dbusmenu reads "_" as the access-key mark: doubled, it shows as itself.
  EXPECT_EQ(menu[1]["children"][0]["label"], "plan__0");
  // The label has the doubled underscore, but the hook must get the plan's id: clicking "plan__7"
  // records "plan id-7".
  desktop.click(item, "plan__7");

  (*tray)->set_update_version("2.0.1");
  guint32 revision = 0;
  menu = desktop.layout(item, &revision);
  // The update entry and a separator go in front of the usual four lines, which makes six.
  EXPECT_EQ(labels(menu)[0], "Restart to update to 2.0.1");
  EXPECT_EQ(labels(menu)[1], "-");
  EXPECT_EQ(labels(menu).size(), 6u);
  // The same version again rebuilds nothing; no update removes both entries.
  (*tray)->set_update_version("2.0.1");
  guint32 same = 0;
  desktop.layout(item, &same);
  // An equal revision shows that the menu was not rebuilt; equal labels alone would not prove it.
  EXPECT_EQ(same, revision);
  desktop.click(item, "Restart to update to 2.0.1");
  (*tray)->set_update_version(std::nullopt);
  EXPECT_EQ(labels(desktop.layout(item)), kEnglishMenu);
  (*tray)->stop();
  // Taken only after stop(): holding the lock during it could block a hook that is just waiting to
  // record a click.
  std::scoped_lock lock(mutex);
  EXPECT_EQ(clicks, (std::vector<std::string>{"plan id-7", "update"}));
}

// Points a profile at the test's own server. Path style puts the bucket into the URL path;
// otherwise it would become part of the host name, which a local server has no name for.
Json refusing_profile(const FaultServer& server) {
  return {{"name", "Refusing"},
          {"credential_type",
           {{"type", "CustomEndpoint"},
            {"endpoint_url", server.endpoint()},
            {"access_key_id", "AKIDTRAYTEST"},
            {"secret_access_key", "tray-test-secret"}}},
          {"region", "us-east-1"},
          {"path_style", true},
          {"is_default", false}};
}

// One connection can carry several requests, so it answers until no further request can be read.
// Each gets a 403 with the XML error body of S3, from which the client takes the error code.
void refuse_everything(FaultServer::Connection& c) {
  while (c.read_request()) {
    c.answer(403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>no</Message></Error>",
             "Content-Type: application/xml\r\n");
  }
}

// A second start that uploads to a pinned destination is told in a notification, in the
// interface language.
TEST_F(TrayOnSessionBus, FilesQueuedForAPinAreNotifiedInTheLanguage) {
  // Declared before the program, so the server is still there when the program ends.
  FaultServer refusing(refuse_everything);
  PrivateDesktop desktop;
  TestProgram program(QUELT_DATA_EXECUTABLE, {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}});
  program.start();
  desktop.wait_registered();
  const std::string id = program.call_ok("add_profile", {{"profile", refusing_profile(refusing)}}).at("id");
  const Json pin = program.call_ok("pin_destination", {{"profileId", id}, {"bucket", "bucket"}, {"prefix", "in/"}});
  program.call_ok("set_ui_language", {{"language", "vi"}});
  TempDir work;
  std::ofstream(work / "a.txt") << "queued from a second start\n";
  // The second start gets a relative name and runs in `work`, so "a.txt" has to be resolved
  // against its folder and not the first program's.
  auto second = program.start_second({"--upload", "a.txt", "--dest", pin["id"]}, work.path());
  // The second process ends with 0 once the file is handed over; the notification then has to come
  // from the program already running, in the language set there.
  ASSERT_EQ(second->wait_exit(), 0) << second->output();
  const auto notified = desktop.wait_record([](const Json& j) { return j.contains("notify"); }, 60s);
  ASSERT_TRUE(notified) << desktop.records() << program.output();
  EXPECT_EQ((*notified)["notify"], (Json{{"app", "Quelt Secure Data"},
                                         {"summary", "Đang tải lên"},
                                         {"body", "Đã xếp 1 file vào hàng chờ."}}));
}

// A service that takes the whole body and then refuses it: the job fails, and the idle queue
// says so in the failure's words.
TEST_F(TrayOnSessionBus, AFailedTransferIsNotifiedWithItsCount) {
  FaultServer refusing(refuse_everything);
  // The bucket does not need to exist, as the server refuses every request whatever it asks for.
  const Json profile = refusing_profile(refusing);
  PrivateDesktop desktop({"--markup"});
  EXPECT_EQ(upload_and_watch(desktop, profile, "bucket", "us-east-1"),
            (Json{{"app", "Quelt Secure Data"},
                  {"summary", "Quelt Secure Data"},
                  {"body", "0 finished, 1 failed. Open the app to retry."}}));
}

// The backup service's side of the tray: the plans of the store in "Run backup plan now", a plan
// chosen there runs, and the ends of runs and of failed starts reach the notification daemon.
TEST_F(TrayOnSessionBus, BackupPlansInTheMenuRunAndNotify) {
  PrivateDesktop desktop;
  TestProgram program(QUELT_DATA_EXECUTABLE,
                      {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}, {"LANG", "en_US.UTF-8"}});
  program.start();
  const auto item = desktop.wait_registered();
  TempDir work;
  fs::create_directories(work / "source");
  fs::create_directories(work / "destination");
  // Saves a new plan with a local source and one local destination that has no schedule, so it
  // runs only when asked. `command` runs before the backup and decides how the plan behaves; the
  // answer holds the plan's new id.
  const auto save = [&](const std::string& name, const std::string& command) {
    const Json spec = {{"name", name},
                       {"source", {{"kind", "local"}, {"path", (work / "source").string()}}},
                       {"targets",
                        {{{"destination", {{"kind", "local"}, {"path", (work / "destination").string()}}},
                          {"schedule", {{"kind", "manual"}}}}}},
                       {"before_command", command}};
    return program.call_ok("sync_save_job", {{"id", nullptr}, {"spec", spec}, {"sourceSecret", nullptr}});
  };
  // Fails with a chosen exit code and a line on standard error, both of which must turn up in the
  // notification's text.
  save("Nightly files", "echo 'share offline' >&2; exit 3");
  // Keeps the plan running until the test creates the file "go". This holds the destination busy
  // for as long as the test needs, without guessing a duration.
  const Json waiting = save("Waiting plan", "while [ ! -e '" + (work / "go").string() + "' ]; do sleep 0.05; done");
  // Reads the menu anew on each call. If the entry is missing, the empty JSON value gives no
  // labels, so the polling below tries again instead of throwing.
  const auto submenu = [&] {
    for (const auto& entry : desktop.layout(item)) {
      if (entry.value("label", "") == "Run backup plan now") return entry;
    }
    return Json();
  };
  ASSERT_TRUE(eventually([&] {
    return labels(submenu()["children"]) == std::vector<std::string>{"Nightly files", "Waiting plan"};
  })) << submenu().dump();
  EXPECT_EQ(submenu()["enabled"], true);

  desktop.click(item, "Nightly files");
  const auto failed = desktop.wait_record([](const Json& j) { return j.contains("notify"); });
  ASSERT_TRUE(failed) << desktop.records();
  EXPECT_EQ((*failed)["notify"],
            (Json{{"app", "Quelt Secure Data"},
                  {"summary", "Sync failed"},
                  {"body", "\"Nightly files\": The command to run first failed (exit code 3): share offline"}}));

  // A plan whose every destination runs already cannot start from the tray either.
  program.call_ok("sync_run_job", {{"id", waiting["id"]}, {"targetId", nullptr}});
  desktop.click(item, "Waiting plan");
  // Matches the summary too, because the desktop has already recorded the notification of the
  // failed plan.
  const auto refused = desktop.wait_record(
      [](const Json& j) { return j.contains("notify") && j["notify"]["summary"] == "Sync not started"; });
  ASSERT_TRUE(refused) << desktop.records();
  EXPECT_EQ((*refused)["notify"]["body"], "Every destination of this plan is already being backed up.");
  // Lets the waiting plan go on, but only after the refusal was seen; any earlier and the
  // destination might be free again.
  std::ofstream(work / "go") << "go";

  // Saves a third plan and deletes it by the id in the answer, after which the submenu must hold
  // the first two again.
  program.call_ok("sync_delete_job", {{"id", save("Third", "true")["id"]}});
  EXPECT_TRUE(eventually([&] { return labels(submenu()["children"]).size() == 2; }));
}

}  // namespace
}  // namespace quelt::testing
