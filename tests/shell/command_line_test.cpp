/*
 * Runs argument lists through parse_start_options and compares the outcome with the expected
 * StartOptions or error. A table of cases covers accepted input by comparing whole option values,
 * so a field set by mistake fails a case just as a missing one does. The other tests cover the
 * condition for an upload and the port values that must give an error. Nothing is shared between
 * tests except the fixed working directory.
 */
#include "shell/command_line.hpp"

#include <gtest/gtest.h>

namespace quelt::shell {
namespace {

namespace fs = std::filesystem;

// Absolute, so a relative "a.txt" is expected back as /home/user/work/a.txt, while "/data/b.txt"
// stays as given.
const fs::path kCwd = "/home/user/work";

std::expected<StartOptions, std::string> parse(std::vector<std::string> args) {
  // Stands where a program's own path comes in argv; the "nothing" case shows that it must not end
  // up among the files.
  args.insert(args.begin(), "/opt/quelt/quelt-data");
  return parse_start_options(args, kCwd);
}

TEST(CommandLineTest, ReadsTheOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    StartOptions expected;
  };
  // Fields named one by one: designated initializers of only some fields trip -Wextra here.
  const auto with = [](auto set) {
    StartOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"flags", {"--headless", "--hidden"}, with([](auto& o) { o.headless = o.hidden = true; })},
      {"port apart", {"--port", "8123"}, with([](auto& o) { o.port = 8123; })},
      {"port joined", {"--port=0"}, with([](auto& o) { o.port = 0; })},
      {"upload relative and absolute",
       {"--upload", "a.txt", "/data/b.txt", "sub/c.txt"},
       with([](auto& o) {
         o.upload = true;
         o.files = {kCwd / "a.txt", "/data/b.txt", kCwd / "sub/c.txt"};
       })},
      {"dest apart", {"--upload", "--dest", "pin-1", "a.txt"}, with([](auto& o) {
         o.upload = true;
         o.files = {kCwd / "a.txt"};
         o.destination = "pin-1";
       })},
      {"dest joined", {"--dest=pin-2", "--upload", "a.txt"}, with([](auto& o) {
         o.upload = true;
         o.files = {kCwd / "a.txt"};
         o.destination = "pin-2";
       })},
      {"empty dest names none", {"--dest=pin-1", "--dest=", "--upload", "a.txt"}, with([](auto& o) {
         // The destination keeps its default here: the later empty value clears "pin-1".
         o.upload = true;
         o.files = {kCwd / "a.txt"};
       })},
      {"dest without id", {"--upload", "a.txt", "--dest"}, with([](auto& o) {
         // Unlike a trailing --port, a trailing --dest is no error and leaves the destination at
         // its default.
         o.upload = true;
         o.files = {kCwd / "a.txt"};
       })},
      {"a later dest wins; its value is an id even when it looks like a path",
       {"--upload", "--dest=a", "x.txt", "--dest", "/tmp/b"}, with([](auto& o) {
         o.upload = true;
         o.files = {kCwd / "x.txt"};
         o.destination = "/tmp/b";
       })},
      {"dest followed by an empty argument names none", {"--dest=a", "--dest", "", "--upload", "x.txt"},
       with([](auto& o) {
         o.upload = true;
         o.files = {kCwd / "x.txt"};
       })},
      {"port value is not a file", {"--port", "9000", "a.txt"}, with([](auto& o) {
         o.port = 9000;
         o.files = {kCwd / "a.txt"};
       })},
      {"unknown options ignored", {"-v", "--what", "--upload"}, with([](auto& o) { o.upload = true; })},
      {"empty argument ignored", {"", "--upload"}, with([](auto& o) { o.upload = true; })},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = parse(c.args);
    // Must stop the test here on failure, since the comparison below dereferences the result.
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(*options, c.expected);
  }
}

// The results are dereferenced unchecked, so use only arguments that parse.
TEST(CommandLineTest, UploadNeedsTheFlagAndAFile) {
  EXPECT_TRUE(parse({"--upload", "a.txt"})->wants_upload());
  EXPECT_FALSE(parse({"--upload"})->wants_upload());
  EXPECT_FALSE(parse({"a.txt"})->wants_upload());
}

TEST(CommandLineTest, RefusesABadPort) {
  // Covers a missing value, both sides of the range, and "80x", where leading digits alone must
  // not pass.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "x"}, {"--port=65536"}, {"--port=-1"}, {"--port="}, {"--port", "80x"}}) {
    const auto options = parse(args);
    ASSERT_FALSE(options.has_value()) << args.back();
    EXPECT_NE(options.error().find("--port"), std::string::npos) << options.error();
  }
  // The highest port still passes, one below the refused 65536.
  EXPECT_EQ(parse({"--port=65535"})->port, 65535);
}

}  // namespace
}  // namespace quelt::shell
