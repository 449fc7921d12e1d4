/*
 * Drives the dispatcher from a named request with JSON arguments to its answer. One group of tests
 * uses the program's real command table and compares it with a fixture file, with the calls found
 * in the page's sources and with the expected error texts. The other group builds small tables of
 * its own to show what bodies receive, how results become JSON, and on which side of `dispatch`
 * the answer arrives. Services are registered on the fixture's `app` before the commands that need
 * them are invoked; the tests on the real table register none, so valid calls that need a service
 * end in a "state not managed" text.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "support/fixed_folders.hpp"
#include "support/temp_dir.hpp"

namespace quelt::app {
namespace {

using nlohmann::json;

struct Counter {
  // Atomic because `Task` bodies run on the runtime and not on the test's thread.
  std::atomic<int> calls{0};
};

// Members are initialized in the order of their declaration, so `dir` has to stay before `app`,
// which is built from its path. Each test gets a fresh fixture, so a service registered in one is
// absent from the next.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app(std::make_shared<testing::FixedKnownFolders>(dir.path())), runtime(4) {}

  // Sends a request through `dispatch` and waits for its one answer.
  std::optional<shell::InvokeAnswer> invoke(Dispatcher& d, std::string name, json args) {
    // The reply captures these locals by reference. They outlive it because `future.get()` below
    // blocks until the answer has been set.
    std::promise<shell::InvokeAnswer> answer;
    auto future = answer.get_future();
    std::atomic<int> replies{0};
    shell::InvokeRequest request{std::move(name), std::move(args), [&](shell::InvokeAnswer a) {
                                   // Counted before the promise is fulfilled, so the count is
                                   // visible once `get` returns. A second reply would make
                                   // `set_value` throw, as a promise takes one value.
                                   ++replies;
                                   answer.set_value(std::move(a));
                                 }};
    // A refused request has no answer to wait for: waiting on the future here would block forever.
    // Callers read the empty result as an unknown command.
    if (!d.dispatch(std::move(request))) return std::nullopt;
    auto result = future.get();
    EXPECT_EQ(replies.load(), 1);
    return result;
  }

  testing::TempDir dir;
  AppHandle app;
  TaskRuntime runtime;
};

struct TableRow {
  std::string name;
  Mode mode;
  std::vector<std::string> keys;
};

// Reads one command per line as name, mode and comma-separated argument keys, parted by white
// space; blank lines and lines starting with `#` are skipped. A line `foo task a,b` gives the name
// `foo`, `Mode::Task` and the keys `a` and `b`.
std::vector<TableRow> expected_table() {
  std::ifstream in(std::string(QUELT_SOURCE_DIR) + "/tests/app/fixtures/command_table.txt");
  std::vector<TableRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string name, mode, keys;
    ss >> name >> mode >> keys;
    // Any word other than `invoke` counts as a task, so a misspelt mode shows up later as a mode
    // mismatch or a wrong total.
    TableRow row{name, mode == "invoke" ? Mode::InvokeThread : Mode::Task, {}};
    std::istringstream ks(keys);
    for (std::string k; std::getline(ks, k, ',');) {
      // A lone `-` fills the column of a command without arguments and leaves `keys` empty.
      if (k != "-") row.keys.push_back(k);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(DispatcherTest, TableHoldsExactlyTheCommandsOfTheChannel) {
  Dispatcher d(command_table(), app, runtime);
  const auto rows = expected_table();
  // A fixture that cannot be opened yields no rows, and the loop below would then pass without
  // checking anything. A command added to the table needs a row in the file and a new number here.
  ASSERT_EQ(rows.size(), 116u);
  // Equal sizes together with every row being found leave no room for a command that the fixture
  // does not name, as long as the rows are distinct.
  EXPECT_EQ(d.commands().size(), rows.size());
  int invoke_thread = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandEntry* e = d.find(row.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, row.mode);
    // Compared as a sequence, because the order of the keys decides which missing one an error
    // names.
    EXPECT_EQ(std::vector<std::string>(e->argument_keys.begin(), e->argument_keys.end()), row.keys);
    invoke_thread += row.mode == Mode::InvokeThread;
  }
  // With 116 rows in all, the other 104 run as tasks.
  EXPECT_EQ(invoke_thread, 12);
}

// The command names the page's calls name: the first argument of `invokeCommand`, `invoke`,
// `call` and `copyLike` when it is a literal.
std::set<std::string> page_command_names() {
  std::set<std::string> names;
  // The optional part in angle brackets skips a type argument, so `invoke<Foo>("bar")` yields
  // `bar` from the first group. A name held in a variable does not match, since a quote has to
  // follow the parenthesis.
  const std::regex call_of_a_name(R"re(\b(?:invokeCommand|invoke|call|copyLike)\s*(?:<[^()"]*>)?\(\s*"([^"]+)")re");
  for (const char* file : {"/ui/src/lib/api.ts", "/ui/src/lib/stores.ts"}) {
    std::ifstream in(std::string(QUELT_SOURCE_DIR) + file);
    EXPECT_TRUE(in) << file;
    // The whole file is read at once because a call may put its name on the next line, which `\s*`
    // spans but reading line by line would miss.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), call_of_a_name), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

// Checks both directions: a name that only the page knows would fail at run time, and an entry
// that only the table knows is one the page cannot reach by a literal name.
TEST_F(DispatcherTest, ThePageCallsExactlyTheCommandsOfTheTable) {
  Dispatcher d(command_table(), app, runtime);
  const auto page = page_command_names();
  for (const auto& name : page) EXPECT_NE(d.find(name), nullptr) << "the page calls " << name << ", not in the table";
  for (const auto& entry : d.commands()) {
    EXPECT_TRUE(page.contains(std::string(entry.name))) << "the page never calls " << entry.name;
  }
}

TEST_F(DispatcherTest, EveryCommandAnswersWithoutRunningOnMissingArguments) {
  Dispatcher d(command_table(), app, runtime);
  for (const auto& row : expected_table()) {
    SCOPED_TRACE(row.name);
    // An empty object makes any required argument missing, so a command with required keys has to
    // be refused before its body does any work.
    const auto answer = invoke(d, row.name, json::object());
    ASSERT_TRUE(answer.has_value());
    if (answer->ok) {
      // Built commands without arguments answer at once.
      EXPECT_TRUE(row.name == "get_log_file_info" || row.name == "get_endpoint_policy" ||
                  row.name == "get_system_language" || row.name == "collector_installers")
          << row.name;
      continue;
    }
    const std::string message = answer->message();
    // Searched anywhere in the message and not just at its start, since some commands wrap this
    // text: `sync_delete_job` answers "invalid args `id` for command `sync_delete_job`: command
    // sync_delete_job missing required key id".
    const bool missing_key = message.find("command " + row.name + " missing required key ") != std::string::npos;
    // The test registers no services; a built command that needs one is refused before its body.
    const bool no_service = message.starts_with("state not managed for field ");
    // A built command without arguments has nothing to miss and runs its body.
    const bool runs_without_arguments = row.keys.empty();
    EXPECT_TRUE(missing_key || no_service || runs_without_arguments) << message;
  }
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  Dispatcher d(command_table(), app, runtime);
  for (const char* name : {"list_objects ", "List_Objects", "LIST_OBJECTS", "list_object", "list_objectss", "",
                           " list_objects", "list-objects"}) {
    // `dispatch` refuses an unknown name without replying, while `call_now` turns the same case
    // into an error answer. Both paths are checked for each spelling, including the empty name.
    EXPECT_FALSE(invoke(d, name, json::object()).has_value()) << '"' << name << '"';
    EXPECT_EQ(d.call_now(name, json::object()).message(), "Command " + std::string(name) + " not found");
  }
  // The exact spelling is accepted even though its arguments are missing, so the refusals above
  // are due to the names alone.
  EXPECT_TRUE(invoke(d, "list_objects", json::object()).has_value());
}

TEST_F(DispatcherTest, ArgumentErrorsHaveTheFrameworkTexts) {
  Dispatcher d(command_table(), app, runtime);
  struct Case {
    const char* command;
    json args;
    std::string message;
  };
  const json profile = "p";
  // Numbers out of range and numbers of the wrong kind give different texts: -1 and 4294967296,
  // which is one more than the largest u32, are an "invalid value", while 1.5 and "4" are an
  // "invalid type". For the u16 port the limit is 65535, so 70000 is refused. The rows ending in
  // "state not managed" prove that the arguments were accepted, because a bad argument is reported
  // first.
  const Case cases[] = {
      {"list_objects", {{"expectedProfileId", profile}}, "command list_objects missing required key bucketName"},
      // The first missing key in parameter order is the one named.
      {"create_bucket", json::object(), "command create_bucket missing required key bucketName"},
      {"create_bucket", {{"bucketName", "b"}}, "command create_bucket missing required key region"},
      {"set_transfer_concurrency",
       {{"maxConcurrency", "4"}},
       "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid type: string \"4\", expected "
       "u32"},
      {"set_transfer_concurrency",
       {{"maxConcurrency", -1}},
       "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid value: integer `-1`, expected "
       "u32"},
      {"set_transfer_concurrency",
       {{"maxConcurrency", 1.5}},
       "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"set_transfer_concurrency",
       {{"maxConcurrency", 4294967296ull}},
       "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"set_transfer_concurrency",
       {{"maxConcurrency", nullptr}},
       "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid type: null, expected u32"},
      {"update_install_when_idle",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `update_install_when_idle`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"delete_objects",
       {{"bucketName", "b"}, {"keys", json::array({"a", 1})}, {"expectedProfileId", profile}},
       "invalid args `keys` for command `delete_objects`: invalid type: integer `1`, expected a string"},
      {"delete_objects",
       {{"bucketName", "b"}, {"keys", "a"}, {"expectedProfileId", profile}},
       "invalid args `keys` for command `delete_objects`: invalid type: string \"a\", expected a sequence"},
      {"collector_pair",
       {{"host", "h"}, {"port", 70000}, {"code", "c"}},
       "invalid args `port` for command `collector_pair`: invalid value: integer `70000`, expected u16"},
      // The backup commands name a missing key inside the invalid-args text.
      {"sync_delete_job",
       json::object(),
       "invalid args `id` for command `sync_delete_job`: command sync_delete_job missing required key id"},
      // Record arguments are read by their records' readers.
      {"list_object_versions",
       {{"bucket", "b"}, {"region", "r"}, {"key", "k"}, {"cursor", {{"key_marker", "a"}}}, {"expectedProfileId", profile}},
       "invalid args `cursor` for command `list_object_versions`: missing field `version_id_marker`"},
      {"preview_folder_sync",
       {{"localPath", "/x"}, {"bucketName", "b"}, {"prefix", ""}, {"expectedProfileId", profile},
        {"options", {{"include", json::array()}, {"mode", 1}}}},
       "invalid args `options` for command `preview_folder_sync`: unknown field `mode`, expected one of `include`, "
       "`exclude`, `skip_existing`"},
      {"list_object_versions",
       {{"bucket", "b"}, {"region", "r"}, {"key", "k"}, {"cursor", nullptr}, {"expectedProfileId", profile}},
       "state not managed for field `profileState` on command `list_object_versions`: no service of this type is "
       "registered"},
      // Optional arguments may be absent or null; the call then gets past its arguments (to the
      // services, which this test does not register).
      {"list_objects",
       {{"bucketName", "b"}, {"prefix", nullptr}, {"expectedProfileId", profile}},
       "state not managed for field `profileState` on command `list_objects`: no service of this type is registered"},
      {"set_transfer_concurrency",
       {{"maxConcurrency", 4}},
       "state not managed for field `transferState` on command `set_transfer_concurrency`: no service of this type "
       "is registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = invoke(d, c.command, c.args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->message(), c.message);
  }
}

// A small table of our own shows what bodies receive and answer.
struct Registered {
  // The start value behind the answers 42 and 43 expected further down.
  int value = 41;
};
// Kept out of the registered services on purpose, so that a command asking for it has to fail.
struct NeverRegistered {};

// The bodies keep a reference to `counter`, so it has to outlive the dispatcher that receives this
// table; the tests declare it first. `echo_count` answers with an `ordered_json` because plain
// `json` sorts its keys and would put `label` before `n` in the text.
std::vector<CommandEntry> probe_table(Counter& counter) {
  return {
      command<Mode::Task>(
          "echo_count",
          [&counter](std::uint32_t n, const std::optional<std::string>& label) {
            // Counts the runs of the body, which lets a test tell a refused call from one that ran
            // and then failed.
            ++counter.calls;
            return nlohmann::ordered_json{{"n", n}, {"label", label ? json(*label) : json(nullptr)}};
          },
          arg<std::uint32_t>("n"), arg<std::optional<std::string>>("label")),
      command<Mode::InvokeThread>(
          "with_service", [](const std::shared_ptr<Registered>& s) { return s->value + 1; },
          service<Registered>("registered")),
      command<Mode::Task>("bumps_service", [](Registered& s) { return ++s.value; }, service<Registered>("registered")),
      command<Mode::Task>(
          "needs_missing_service", [&counter](std::shared_ptr<NeverRegistered>) { ++counter.calls; },
          service<NeverRegistered>("ghostState")),
      command<Mode::Task>("returns_nothing", [] {}),
      command<Mode::Task>("returns_texts",
                          [] {
                            return JsonTextList{{std::make_shared<const std::string>(R"({"a":1})"),
                                                 std::make_shared<const std::string>("[2]")}};
                          }),
      command<Mode::Task>("fails", []() -> int { throw AppError::io("disk full"); }),
      command<Mode::Task>("fails_with_text", []() -> int { throw make_sync_error("Refresh the list."); }),
  };
}

TEST_F(DispatcherTest, BodiesReceiveDecodedArgumentsAndServices) {
  Counter counter;
  app.services().manage(std::make_shared<Registered>());
  Dispatcher d(probe_table(counter), app, runtime);

  // An absent optional argument reaches the body as an empty optional and comes back as null. The
  // next call shows that a key the command does not declare is ignored.
  EXPECT_EQ(invoke(d, "echo_count", {{"n", 3}})->body, R"({"n":3,"label":null})");
  EXPECT_EQ(invoke(d, "echo_count", {{"n", 3}, {"label", "x"}, {"extra", true}})->body, R"({"n":3,"label":"x"})");
  EXPECT_EQ(counter.calls.load(), 2);

  EXPECT_EQ(invoke(d, "echo_count", {{"n", "3"}})->message(),
            "invalid args `n` for command `echo_count`: invalid type: string \"3\", expected u32");
  EXPECT_EQ(invoke(d, "echo_count", {{"n", 1}, {"label", 5}})->message(),
            "invalid args `label` for command `echo_count`: invalid type: integer `5`, expected a string");
  // An array has no named keys, so it is treated like an object that lacks them all.
  EXPECT_EQ(invoke(d, "echo_count", json::array())->message(), "command echo_count missing required key n");
  EXPECT_EQ(invoke(d, "needs_missing_service", json::object())->message(),
            "state not managed for field `ghostState` on command `needs_missing_service`: no service of this type "
            "is registered");
  // Still 2 after four refused calls: two with a wrong type, one without its key and one without
  // its service.
  EXPECT_EQ(counter.calls.load(), 2) << "a body ran despite a bad parameter";

  // Answers 41 + 1 and leaves the service unchanged, so the next command also arrives at 42, this
  // time by raising the stored value.
  EXPECT_EQ(invoke(d, "with_service", json::object())->body, "42");
  // A body taking the service by reference changes the registered one itself.
  EXPECT_EQ(invoke(d, "bumps_service", json::object())->body, "42");
  // Now 42 + 1, because the value raised by the previous call is still in the shared service. The
  // order of these three calls matters.
  EXPECT_EQ(invoke(d, "with_service", json::object())->body, "43");
  const auto nothing = invoke(d, "returns_nothing", json::object());
  EXPECT_TRUE(nothing->ok);
  EXPECT_EQ(nothing->body, "null");
  // Kept texts reach the channel as they are, to be sent without being joined first.
  const auto texts = invoke(d, "returns_texts", json::object());
  // Stops the test before `texts->texts` is dereferenced, which a joined answer would leave empty.
  ASSERT_TRUE(texts->ok && texts->texts);
  EXPECT_EQ(texts->texts->items.size(), 2u);
  EXPECT_EQ(texts->text(), R"([{"a":1},[2]])");
  // An `AppError` made by `io` gains the prefix "IO error: ", whereas the sync error in the next
  // check arrives word for word.
  EXPECT_EQ(invoke(d, "fails", json::object())->message(), "IO error: disk full");
  EXPECT_EQ(invoke(d, "fails_with_text", json::object())->message(), "Refresh the list.");
}

TEST_F(DispatcherTest, TasksRunConcurrentlyAndAnswerTheirOwnCalls) {
  // Each body waits until both have started: with tasks run one after the other this would hang,
  // so the latch proves they overlap.
  std::latch both_started(2);
  std::vector<CommandEntry> table;
  table.push_back(command<Mode::Task>(
      "meet",
      [&](const std::string& who) {
        // Blocks until the count of 2 is used up, so the first body cannot finish before the
        // second has begun.
        both_started.arrive_and_wait();
        return who;
      },
      arg<std::string>("who")));
  Dispatcher d(std::move(table), app, runtime);

  std::promise<std::string> a, b;
  // `dispatch` has to return while this body still waits at the latch; otherwise the second
  // request would not be sent.
  ASSERT_TRUE(d.dispatch({"meet", {{"who", "a"}}, [&](shell::InvokeAnswer x) { a.set_value(x.body); }}));
  ASSERT_TRUE(d.dispatch({"meet", {{"who", "b"}}, [&](shell::InvokeAnswer x) { b.set_value(x.body); }}));
  // The body's text is encoded as JSON, hence the quotes. Each call has a promise of its own, so
  // swapped answers would show here.
  EXPECT_EQ(a.get_future().get(), "\"a\"");
  EXPECT_EQ(b.get_future().get(), "\"b\"");
}

TEST_F(DispatcherTest, InvokeThreadCommandsAnswerBeforeDispatchReturns) {
  Counter counter;
  app.services().manage(std::make_shared<Registered>());
  Dispatcher d(probe_table(counter), app, runtime);
  // A plain `bool` is enough, because the reply runs on this thread before `dispatch` returns. No
  // future is waited for, so a late answer fails the test.
  bool answered = false;
  ASSERT_TRUE(d.dispatch({"with_service", json::object(), [&](shell::InvokeAnswer) { answered = true; }}));
  EXPECT_TRUE(answered);
}

TEST_F(DispatcherTest, DuplicateDeclarationIsRefused) {
  std::vector<CommandEntry> table;
  table.push_back(command<Mode::Task>("twice", [] {}));
  table.push_back(command<Mode::Task>("twice", [] {}));
  // The constructor itself refuses the table, so a doubled name shows when the dispatcher is built
  // and not at the first call that would have to choose between two bodies.
  EXPECT_THROW(Dispatcher(std::move(table), app, runtime), std::logic_error);
}

}  // namespace
}  // namespace quelt::app
