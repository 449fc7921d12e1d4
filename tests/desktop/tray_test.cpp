// The tray's menu, rate texts and status ticks, in both languages.
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include "desktop/language.hpp"
#include "desktop/notifications.hpp"

namespace quelt::desktop {
namespace {

// Tests that switch the interface to Vietnamese build on this fixture, because the language is a
// flag that outlives a test. Resetting it in TearDown lets the next test expect English texts
// again, also after a failed assertion.
class TrayTexts : public ::testing::Test {
 protected:
  void TearDown() override { set_ui_language_flag(UiLanguage::English); }
};

// The menu's shape as "id:label" lines, submenu entries indented, "-" for separators, "(off)"
// for disabled entries.
std::vector<std::string> shape(const std::vector<TrayMenuEntry>& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    // A separator is written as a bare dash, and the loop moves on before it looks at id, label or
    // children.
    if (e.kind == TrayMenuEntry::Kind::Separator) {
      out.push_back(indent + "-");
      continue;
    }
    out.push_back(indent + e.id + ":" + e.label + (e.enabled ? "" : " (off)"));
    // The recursion puts a submenu's lines right after their parent, two spaces deeper, so one
    // flat list checks both order and nesting.
    for (const auto& line : shape(e.children, indent + "  ")) out.push_back(line);
  }
  return out;
}

TEST_F(TrayTexts, MenuWithoutPlansOrUpdate) {
  // With no plans the backup entry stays in the menu but is disabled and has no children, and with
  // no version there is no update entry.
  EXPECT_EQ(shape(build_tray_menu({}, std::nullopt)),
            (std::vector<std::string>{"tray-open:Open Quelt Secure Data", "tray-sync:Run backup plan now (off)", "-",
                                      "tray-quit:Quit Quelt Secure Data"}));
  set_ui_language_flag(UiLanguage::Vietnamese);
  // A pending version puts the update entry and its own separator at the top. The plan's id "p" is
  // appended to "tray-sync-run:", which is how a click can be traced back to its plan.
  EXPECT_EQ(shape(build_tray_menu({{"p", "Ảnh"}}, std::string("2.0.1"))),
            (std::vector<std::string>{"tray-update:Khởi động lại để cập nhật lên 2.0.1", "-",
                                      "tray-open:Mở Quelt Secure Data", "tray-sync:Chạy kế hoạch sao lưu ngay",
                                      "  tray-sync-run:p:Ảnh", "-", "tray-quit:Thoát Quelt Secure Data"}));
}

TEST_F(TrayTexts, PlansAreCappedAndNamesCutByCharacters) {
  std::vector<TrayPlanEntry> plans;
  // One plan more than the 30 the menu is expected to show.
  for (int i = 0; i < 31; ++i) plans.push_back({"id" + std::to_string(i), "Plan " + std::to_string(i)});
  // 61 characters, each two bytes in UTF-8: the cut keeps 60 whole characters.
  std::string long_name;
  for (int i = 0; i < 61; ++i) long_name += "é";
  plans[0].name = long_name;
  const auto menu = build_tray_menu(plans, std::nullopt);
  // Index 1 holds because no update is passed: "tray-open" comes first and the backup entry
  // second. The id is asserted before the children are read.
  const auto& sync = menu[1];
  ASSERT_EQ(sync.id, "tray-sync");
  ASSERT_EQ(sync.children.size(), 30u);
  EXPECT_EQ(sync.children[0].label, long_name.substr(0, 120));
  EXPECT_EQ(sync.children[0].id, "tray-sync-run:id0");
  // The first 30 plans are kept in their given order, so the last one shown is id29 and id30 is
  // left out.
  EXPECT_EQ(sync.children[29].id, "tray-sync-run:id29");
}

TEST(TrayRate, UnitsAndRounding) {
  // The unit is chosen before rounding: 1048575 is one byte short of 1024 * 1024, so it stays in
  // KB and rounds up to 1024. 1536 / 1024 = 1.5 becomes 2, while MB values keep one decimal.
  const std::pair<double, std::string_view> cases[] = {
      {0, "0 KB/s"}, {1536, "2 KB/s"}, {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}, {1572864, "1.5 MB/s"},
  };
  for (const auto& [speed, text] : cases) EXPECT_EQ(format_transfer_rate(speed), text) << speed;
}

// The total comes before the done bytes. A job made with the defaults has a total of zero, which
// the tooltip must show as 0% without dividing by it.
TrayJob job(std::string id, TrayJob::State state, std::uint64_t total = 0, std::uint64_t done = 0, double bps = 0) {
  return {std::move(id), state, total, done, bps};
}

using S = TrayJob::State;

// The percentage is cut, not rounded: 350 / 400 is 87.5% and shows as 87%. Speeds are added up,
// 1048576 + 524288 = 1572864, which gives 1.5 MB/s. The completed job counts in neither the number
// left nor the bytes.
TEST_F(TrayTexts, TooltipSumsTheActiveJobs) {
  TrayProgress progress;
  EXPECT_EQ(progress.tick({job("a", S::Active)}, false).tooltip,
            "Quelt Secure Data \u2014 1 transfer left \u00b7 0% \u00b7 0 KB/s");
  // 50 of 100 and 300 (capped) of 300: 350 of 400.
  EXPECT_EQ(progress.tick({job("a", S::Active, 100, 50, 1048576), job("b", S::Active, 300, 400, 524288),
                           job("c", S::Completed, 999, 999)},
                          false)
                .tooltip,
            "Quelt Secure Data \u2014 2 transfers left \u00b7 87% \u00b7 1.5 MB/s");
  // The same tracker goes on after the switch, so the text follows the language at the time of the
  // tick.
  set_ui_language_flag(UiLanguage::Vietnamese);
  EXPECT_EQ(progress.tick({job("a", S::Active, 10, 10)}, false).tooltip,
            "Quelt Secure Data \u2014 còn 1 lượt truyền \u00b7 100% \u00b7 0 KB/s");
}

TEST_F(TrayTexts, IdleQueueNotifiesWhatFinished) {
  struct Case {
    const char* name;
    std::vector<TrayJob> finished;
    bool window_active;
    // Empty when the idle tick must not notify.
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"one done", {job("a", S::Completed)}, false, "1 transfer finished."},
      {"two done", {job("a", S::Completed), job("b", S::Completed)}, false, "2 transfers finished."},
      {"one failed", {job("a", S::Completed), job("b", S::Failed)}, false,
       "1 finished, 1 failed. Open the app to retry."},
      {"only cancelled", {job("a", S::Other), job("b", S::Other)}, false, std::nullopt},
      {"gone from the queue", {}, false, std::nullopt},
      {"window in front", {job("a", S::Completed), job("b", S::Completed)}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TrayProgress progress;
    // Jobs a and b are seen active here, which is what makes their later end worth telling. Job x
    // is already completed at its first sight and is not part of the expected counts.
    progress.tick({job("a", S::Active), job("b", S::Active), job("x", S::Completed)}, false);
    // No job is active now, so the tooltip falls back to the bare name. A job missing from the
    // list, like b in "one done", counts as neither finished nor failed.
    const auto idle = progress.tick(c.finished, c.window_active);
    EXPECT_EQ(idle.tooltip, "Quelt Secure Data") << c.name;
    EXPECT_EQ(idle.notification, c.body) << c.name;
    // The tracked jobs are forgotten either way: a later idle tick says nothing.
    const auto again = progress.tick(c.finished, false);
    // The tooltip is empty too, unlike in the tick that first found the queue idle.
    EXPECT_EQ(again.tooltip, std::nullopt) << c.name;
    EXPECT_EQ(again.notification, std::nullopt) << c.name;
  }
}

TEST_F(TrayTexts, QueuedFilesText) {
  EXPECT_EQ(files_queued_text(1), "1 file queued.");
  EXPECT_EQ(files_queued_text(3), "3 files queued.");
  set_ui_language_flag(UiLanguage::Vietnamese);
  EXPECT_EQ(files_queued_text(3), "Đã xếp 3 file vào hàng chờ.");
}

TEST(TrayLabels, UnderscoresAndMarkupShowAsWritten) {
  // In a dbusmenu label a single underscore marks the access key and a doubled one shows as
  // itself, so one becomes two and two become four.
  EXPECT_EQ(dbusmenu_label("my_plan__x"), "my__plan____x");
  EXPECT_EQ(escape_notification_markup("<b>A & B</b>"), "&lt;b&gt;A &amp; B&lt;/b&gt;");
}

TEST(PreferredLanguage, LocaleEnvironmentOrder) {
  using Env = std::map<std::string, std::string>;
  // The first variable that is set and not empty decides, in the order LANGUAGE, LC_ALL,
  // LC_MESSAGES, LANG. An empty LANGUAGE is passed over, but LC_ALL=C does count and hides the
  // Vietnamese LANG. Languages other than Vietnamese, such as French, end as English.
  const std::pair<Env, std::string_view> cases[] = {
      {{{"LANGUAGE", "vi:en"}, {"LANG", "en_US.UTF-8"}}, "vi"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "vi_VN.UTF-8"}, {"LANG", "en_US"}}, "vi"},
      {{{"LC_MESSAGES", "vi_VN"}, {"LANG", "fr_FR"}}, "vi"},
      {{{"LANG", "fr_FR.UTF-8"}}, "en"},
      {{{"LC_ALL", "C"}, {"LANG", "vi_VN"}}, "en"},
      {{}, "en"},
  };
  for (const auto& [env, expected] : cases) {
    // Keeps an unset variable (nullopt) apart from one set to an empty string, as the environment
    // itself does.
    const auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(system_language_from(preferred_language_name(lookup)), expected);
  }
}

}  // namespace
}  // namespace quelt::desktop
