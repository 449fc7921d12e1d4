#include "base/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quelt {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueueBytes = 64 * 1024;

// A pipe whose read end the test reads only when it says so.
class LineWriterTest : public ::testing::Test {
 protected:
  LineWriterTest() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~LineWriterTest() override {
    writer.reset();
    if (write_fd >= 0) ::close(write_fd);
    if (read_fd >= 0) ::close(read_fd);
  }

  // Everything the writer wrote: drained, the writer gone, then read to the end.
  std::string read_all() {
    std::string out;
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t got; (got = ::read(read_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    });
    EXPECT_TRUE(writer->drain(10s));
    writer.reset();
    ::close(write_fd);
    write_fd = -1;
    reader.join();
    return out;
  }

  int read_fd = -1;
  int write_fd = -1;
  std::optional<QueuedLineWriter> writer;
};

TEST_F(LineWriterTest, LinesArriveWholeAndInOrder) {
  writer.emplace(write_fd, kQueueBytes);
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    const std::string line = fmt::format("line {}\n", i);
    writer->write(line);
    expected += line;
  }
  EXPECT_EQ(read_all(), expected);
}

// Nobody reads: writing never waits, the oldest lines give way, the first line jumps the queue
// and is never dropped, and once the reader comes the output says how many lines it missed.
TEST_F(LineWriterTest, AReaderThatDoesNotReadHoldsUpNobody) {
  writer.emplace(write_fd, kQueueBytes);
  const std::string filler(99, 'x');
  constexpr int kLines = 40'000;  // 4 MB: far beyond the pipe and the queue
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) writer->write(fmt::format("{:05} {}\n", i, filler));
  writer->write_first("ADDRESS LINE\n");
  // Only a writer that waited for the reader would take this long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const auto dropped = writer->dropped();
  EXPECT_GT(dropped, 0U);

  const int pipe_capacity = ::fcntl(write_fd, F_GETPIPE_SZ);
  ASSERT_GT(pipe_capacity, 0);
  const std::string out = read_all();
  const auto address = out.find("ADDRESS LINE\n");
  ASSERT_NE(address, std::string::npos);
  // Ahead of everything still queued: only what the pipe already held (and the one line being
  // written) came before it.
  EXPECT_LE(address, static_cast<std::size_t>(pipe_capacity) + filler.size() + 7);
  // Every drop is told (in one note, or in several when the reader caught up for a moment).
  std::uint64_t told = 0;
  const std::regex note(R"(\((\d+) log lines were dropped: the output was not being read\)\n)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), note); it != std::sregex_iterator(); ++it) {
    told += std::stoull((*it)[1]);
  }
  EXPECT_EQ(told, dropped);
  EXPECT_NE(out.find(fmt::format("{:05} {}\n", kLines - 1, filler)), std::string::npos);  // the newest stays
  // Whole lines only.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(out.data() + start, end - start);
    EXPECT_TRUE(line == "ADDRESS LINE" || line.starts_with("(") || line.size() == filler.size() + 6) << line;
  }
}

// A reader that went away ends the writing, not the process (no SIGPIPE).
TEST_F(LineWriterTest, AClosedReaderIsNoCrash) {
  ::close(read_fd);
  read_fd = -1;
  writer.emplace(write_fd, kQueueBytes);
  for (int i = 0; i < 100; ++i) writer->write("gone\n");
  writer->write_first("first\n");
  EXPECT_TRUE(writer->drain(10s));
  writer.reset();
}

}  // namespace
}  // namespace quelt
