#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/io_thread.hpp"
#include "support/temp_dir.hpp"

namespace quelt::shell {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A raw connection to the socket that sends `bytes` and closes; answers whether it could connect.
bool send_raw(const fs::path& socket_path, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected) {
    [[maybe_unused]] const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  }
  ::close(fd);
  return connected;
}

TEST(SecondStartTest, TravelsAsJson) {
  const SecondStart start{{"/opt/quelt-data", "--upload", "a b.txt", "\"q\".txt"}, "/home/u/work dir"};
  const std::string text = encode_second_start(start);
  EXPECT_EQ(text, R"({"args":["/opt/quelt-data","--upload","a b.txt","\"q\".txt"],"cwd":"/home/u/work dir"})");
  EXPECT_EQ(decode_second_start(text), start);

  for (const std::string_view bad : {"", "[]", R"({"cwd":"/"})", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                                     R"({"args":[]})"}) {
    EXPECT_FALSE(decode_second_start(bad).has_value()) << bad;
  }
}

TEST(InstanceSocketDirTest, UsesTheRuntimeFolderOrAPrivateOneUnderTheBase) {
  testing::TempDir dir;
  const uid_t me = ::geteuid();
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  EXPECT_EQ(instance_socket_dir(env_of({{"XDG_RUNTIME_DIR", runtime.string()}}), me, dir.path()), runtime);

  const fs::path fallback = dir / ("quelt-data-" + std::to_string(me));
  for (const std::string& value : std::vector<std::string>{"", "relative/run", (dir / "missing").string()}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(instance_socket_dir(env_of({{"XDG_RUNTIME_DIR", value}}), me, dir.path()), fallback);
  }
  EXPECT_EQ(instance_socket_dir(env_of({}), me, dir.path()), fallback);
  EXPECT_EQ(mode_of(fallback) & 0777, 0700u);
}

TEST(InstanceSocketDirTest, RefusesAFallbackFolderOthersCouldHaveMade) {
  testing::TempDir dir;
  const uid_t me = ::geteuid();
  const fs::path fallback = dir / ("quelt-data-" + std::to_string(me));

  fs::create_directories(fallback);
  fs::permissions(fallback, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  auto result = instance_socket_dir(env_of({}), me, dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("open to other users"), std::string::npos) << result.error();

  fs::remove(fallback);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", fallback);
  result = instance_socket_dir(env_of({}), me, dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("is not a folder"), std::string::npos) << result.error();

  if (me != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::remove(fallback);
  fs::create_directory(fallback);
  fs::permissions(fallback, fs::perms::owner_all);
  ASSERT_EQ(::chown(fallback.c_str(), kNobody, kNobody), 0);
  result = instance_socket_dir(env_of({}), me, dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("belongs to another user"), std::string::npos) << result.error();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::unique_ptr<PrimaryInstance> claim_primary() {
    auto claim = claim_single_instance(dir.path(), SecondStart{{"first"}, "/"});
    EXPECT_TRUE(claim.has_value()) << claim.error();
    if (!claim || !std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*claim)) return nullptr;
    auto primary = std::move(std::get<std::unique_ptr<PrimaryInstance>>(*claim));
    primary->listen(io.context(), [this](SecondStart start) {
      std::scoped_lock lock(mutex);
      received.push_back(std::move(start));
      arrived.notify_all();
    });
    return primary;
  }

  // Hands `start` over as a second start would, and waits until the primary has taken it.
  void hand_over(const SecondStart& start) {
    const std::size_t before = [&] {
      std::scoped_lock lock(mutex);
      return received.size();
    }();
    auto claim = claim_single_instance(dir.path(), start);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(std::holds_alternative<HandedOver>(*claim));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() > before; }));
  }

  std::vector<SecondStart> taken() {
    std::scoped_lock lock(mutex);
    return received;
  }

  testing::TempDir dir;
  IoThread io;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondStart> received;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->socket_path(), dir / kInstanceSocketName);
  EXPECT_TRUE(S_ISSOCK(mode_of(primary->socket_path())));
  EXPECT_EQ(mode_of(primary->socket_path()) & 0777, 0600u);

  const SecondStart second{{"/usr/bin/quelt-data", "--upload", "a.txt", "b.txt"}, "/home/u/docs"};
  hand_over(second);
  hand_over(SecondStart{{"/usr/bin/quelt-data"}, "/"});
  EXPECT_EQ(taken(), (std::vector<SecondStart>{second, SecondStart{{"/usr/bin/quelt-data"}, "/"}}));

  // Ending the first start frees the place for the next one.
  primary.reset();
  EXPECT_FALSE(fs::exists(dir / kInstanceSocketName));
  primary = claim_primary();
  ASSERT_TRUE(primary);
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndGarbageIgnored) {
  // A socket file whose listener is gone, as a crashed instance leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir / kInstanceSocketName).c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(dir / kInstanceSocketName));
  auto primary = claim_primary();
  ASSERT_TRUE(primary);

  EXPECT_TRUE(send_raw(primary->socket_path(), "not a hand-over"));
  EXPECT_TRUE(send_raw(primary->socket_path(), R"({"args":[1],"cwd":"/"})"));
  const SecondStart second{{"quelt-data", "--hidden"}, "/tmp"};
  hand_over(second);
  EXPECT_EQ(taken(), std::vector<SecondStart>{second});
}

TEST_F(SingleInstanceTest, RefusesASenderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root (fork, then setuid to nobody)";
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  // Open the way for the other user, so that only the peer check can refuse it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(primary->socket_path(), fs::perms::all);

  const std::string message = encode_second_start(SecondStart{{"quelt-data", "--upload", "/etc/shadow"}, "/"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ::_exit(send_raw(primary->socket_path(), message) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 0: it reached the socket and the instance closed it without taking anything.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const SecondStart own{{"quelt-data"}, "/"};
  hand_over(own);
  EXPECT_EQ(taken(), std::vector<SecondStart>{own});
}

}  // namespace
}  // namespace quelt::shell
