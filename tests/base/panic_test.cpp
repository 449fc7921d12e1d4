#include "base/panic.hpp"

#include <signal.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;

// Each panic runs in a death-test child: the hook is installed there, never in the test
// process itself. The child is forked ("fast" style) so that it writes into the parent's
// temporary folder; a re-executed child would make a folder of its own.
class PanicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "fast"); }

  void install_in_child() {
    log::start_logging(log::LogSettings{.file = log_file, .to_stdout = false});
    install_panic_hook(app_data);
  }

  std::string panic_log() const { return testing::read_text(panic_log_path(app_data)); }

  testing::TempDir dir;
  // Not created beforehand: the hook creates it.
  fs::path app_data = dir / "roaming" / "vn.quelt.securedata";
  fs::path log_file = dir / "logs" / "Quelt Secure Data.log";
};

[[noreturn]] void throw_boom() { throw std::runtime_error("boom"); }
// The exception leaves a noexcept function, so nothing can catch it and terminate runs.
void throw_without_handler() noexcept { throw_boom(); }

TEST_F(PanicTest, UncaughtExceptionWritesAndLogsTheEntryThenAborts) {
  EXPECT_EXIT(
      {
        install_in_child();
        throw_without_handler();
      },
      ::testing::KilledBySignal(SIGABRT), "");

  const std::string entry = panic_log();
  // The abort that follows must not replace the entry with one for SIGABRT.
  EXPECT_TRUE(entry.starts_with("Panic at unknown location: uncaught exception of type std::runtime_error: boom\n"
                                "Backtrace:\n"))
      << entry;
  EXPECT_GT(entry.size(), entry.find("Backtrace:\n") + 11) << "empty backtrace";
  const std::string log = testing::read_text(log_file);
  EXPECT_NE(log.find("[quelt_data_lib][ERROR] Panic at unknown location: uncaught exception"), std::string::npos)
      << log;
}

TEST_F(PanicTest, PanicNamesTheCallersLocationAndOnlyTheLastEntryRemains) {
  int first_line = 0;
  EXPECT_EXIT(
      {
        install_in_child();
        first_line = __LINE__; panic("first failure");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string first = panic_log();
  // The death test ran in a fresh process, so the line is known only from the source text.
  EXPECT_TRUE(first.starts_with(fmt::format("Panic at {}:", __FILE__))) << first;
  EXPECT_NE(first.find(": first failure\nBacktrace:\n"), std::string::npos) << first;

  EXPECT_EXIT(
      {
        install_in_child();
        panic("second failure");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string second = panic_log();
  EXPECT_NE(second.find(": second failure\nBacktrace:\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("first failure"), std::string::npos) << second;
  static_cast<void>(first_line);
}

TEST_F(PanicTest, FatalSignalWritesAnEntryAndKeepsItsDefaultAction) {
  EXPECT_EXIT(
      {
        install_in_child();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string entry = panic_log();
  EXPECT_TRUE(entry.starts_with("Panic at unknown location: fatal signal SIGSEGV (11)\nBacktrace:\n")) << entry;
  EXPECT_GT(entry.size(), entry.find("Backtrace:\n") + 11) << "empty backtrace";
}

TEST_F(PanicTest, PanicBeforeTheHookIsPrintedOnStandardError) {
  EXPECT_DEATH(panic("too early"), "Panic at .*panic_test.cpp:[0-9]+:[0-9]+: too early");
  EXPECT_FALSE(fs::exists(app_data));
}

}  // namespace
}  // namespace quelt
