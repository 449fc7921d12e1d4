// Whole transfers through the real program, timed by scripts/bench-compare and
// scripts/bench-folders: starts `quelt-data --headless` in a home folder of its own, adds the
// gateway's profile (S3_ENDPOINT and the keys in the environment), queues the transfers through
// the command channel and follows them until the last one is Completed. The program's start is
// not counted, its journal and every other file of its data folder are real.
//
//   queue_driver PROGRAM upload FILE BUCKET KEY
//   queue_driver PROGRAM download BUCKET KEY FILE
//   queue_driver PROGRAM upload-many DIR BUCKET PREFIX     every file of DIR queued at once
//       print "SECONDS PEAK_KIB": the time from the first queue command to the last Completed
//       and the program's peak resident memory (VmHWM) then.
//   queue_driver PROGRAM upload-folder DIR BUCKET PREFIX   queue_folder_upload
//       prints "SECONDS PEAK_KIB WRITTEN_BYTES LIST_MAX_MS LIST_CALLS": besides the above, the
//       bytes the program wrote to disk meanwhile (/proc/PID/io write_bytes) and the slowest of
//       the `list_transfers` calls made once a second while the folder ran (their count), each
//       timed from the request to the answer's last byte, over one kept-alive connection into a
//       body buffer used again. The objects under PREFIX are counted at the end.
//   queue_driver PROGRAM list-folder DIR BUCKET PREFIX ASKS  queue_folder_upload, then ASKS
//       `list_transfers` while the folder runs, one a second as above, and the program stopped
//       with the folder unfinished: prints "MEDIAN_MS MAX_MS BYTES JOBS ASKED", the median and
//       slowest answer, the median answer's size and job count, and how many were asked (fewer
//       when the folder ended first).
//   queue_driver PROGRAM download-folder BUCKET PREFIX DIR queue_folder_download: "SECONDS PEAK_KIB"
//   queue_driver PROGRAM preview DIR BUCKET PREFIX         preview_folder_sync, every file unchanged
//   queue_driver PROGRAM preview-new DIR BUCKET PREFIX     preview_folder_sync, every file new
//       print "SECONDS".
//   queue_driver PROGRAM start-journal COUNT               a journal of COUNT jobs of a folder upload
//       cut off by a kill, then a start: prints "START_MS LIST_MS", the time from starting the
//       process to its address line and that of the first `list_transfers`.
//
// Any job that fails ends the driver with exit code 1.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/transfer_job.hpp"
#include "s3/client.hpp"
#include "s3/folder_pager.hpp"
#include "support/channel_client.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using quelt::testing::EventClient;
using quelt::testing::TestProgram;

/// No single transfer of the benchmark may take longer; past it the run is a hang (a folder of
/// 100,000 files takes rclone 12 minutes at a load of 20 on 8 cores).
constexpr auto kTransferLimit = std::chrono::minutes(90);
/// No one command may take longer: a slow answer is a figure to report, a far slower one a hang.
constexpr auto kCommandLimit = std::chrono::minutes(20);
/// How often a folder's progress is read with `list_transfers`, as the transfers page does.
constexpr auto kListEvery = std::chrono::seconds(1);

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int fail(const std::string& text) {
  std::fprintf(stderr, "queue_driver: %s\n", text.c_str());
  return 1;
}

// Waits until every job of `ids` has reported its final status; false on a failure or time-out.
bool wait_completed(EventClient& events, std::set<std::string> ids, std::string& problem) {
  const auto deadline = Clock::now() + kTransferLimit;
  while (!ids.empty()) {
    if (Clock::now() > deadline) {
      problem = fmt::format("{} job(s) did not finish in time", ids.size());
      return false;
    }
    const auto text = events.receive(std::chrono::seconds(1));
    if (!text) {
      if (events.closed()) {
        problem = "the event socket closed";
        return false;
      }
      continue;
    }
    const auto e = Json::parse(*text, nullptr, false);
    if (!e.is_object() || e.value("event", "") != "transfer-update") continue;
    const auto& payload = e["payload"];
    const std::string id = payload.value("job_id", "");
    if (!ids.contains(id)) continue;
    const auto& status = payload["status"];
    if (status == "Completed") {
      ids.erase(id);
    } else if (status.is_object() || status == "Cancelled") {
      problem = fmt::format("job {} ended with {}", id, status.dump());
      return false;
    }
  }
  return true;
}

struct FolderRun {
  Clock::duration elapsed{};
  double list_max_ms = 0;
  int list_calls = 0;
};

// `list_transfers` as a page's network stack asks it: over one kept-alive connection, into a
// body buffer used again for every answer. A client that took fresh memory for each answer of
// 100,000 jobs (about 50 MB) would time its own page faults: on this kind of machine the first
// touch of 50 MB costs 0.25 to 1 s under load, more than the whole answer. Its reads take 64 KiB
// at a time, as a browser's do: a read buffer left at its first size reads 512 bytes at a time,
// and over 60 MB that client's own 120,000 reads outweigh everything the program does.
class ListClient {
 public:
  ListClient(std::uint16_t port, const std::string& token) : port_(port) {
    buffer_.reserve(kListReadBytes);
    request_.method(http::verb::post);
    request_.target("/ipc/list_transfers");
    request_.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    request_.set(http::field::authorization, "Bearer " + token);
    request_.set(http::field::content_type, "application/json");
    request_.body() = "{}";
    request_.keep_alive(true);
    request_.prepare_payload();
  }

  // The body of the next answer; valid until the next call.
  std::expected<std::string_view, std::string> list(std::chrono::milliseconds limit) {
    if (!stream_.socket().is_open()) stream_.connect({net::ip::make_address_v4("127.0.0.1"), port_});
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    body_.clear();
    parser.get().body() = std::move(body_);
    beast::error_code failure;
    bool done = false;
    stream_.expires_after(limit);
    http::async_write(stream_, request_, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        done = true;
        return;
      }
      http::async_read(stream_, buffer_, parser, [&](beast::error_code read_ec, std::size_t) {
        failure = read_ec;
        done = true;
      });
    });
    io_.restart();
    io_.run();
    auto& answer = parser.get();
    body_ = std::move(answer.body());
    if (!done || failure) {
      stream_.close();
      return std::unexpected(fmt::format("list_transfers failed: {}", failure.message()));
    }
    if (answer.result_int() != 200) return std::unexpected(fmt::format("list_transfers answered {}", answer.result_int()));
    if (!answer.keep_alive()) stream_.close();
    return std::string_view(body_);
  }

 private:
  // Beast reads at most this much at once, whatever room the buffer has.
  static constexpr std::size_t kListReadBytes = std::size_t{64} * 1024;

  net::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::string body_;
  std::uint16_t port_;
};

// What a list says of its jobs, read without building the whole document: each job's status,
// whether any is still waiting or running, and the first that failed or was cancelled.
class ListStatuses : public nlohmann::json_sax<Json> {
 public:
  bool active = false;
  std::optional<std::string> ended;  // "key: status"
  std::size_t jobs = 0;

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("bool"); }
  bool number_integer(number_integer_t) override { return value("number"); }
  bool number_unsigned(number_unsigned_t) override { return value("number"); }
  bool number_float(number_float_t, const string_t&) override { return value("number"); }
  bool string(string_t& text) override { return value(text); }
  bool binary(binary_t&) override { return value("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 2 && key_ == "status") failed_status_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) {
      ++jobs;
      if (failed_status_ && !ended) ended = job_key_ + ": failed";
      failed_status_ = false;
      job_key_.clear();
    }
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 2) key_ = name;
    return true;
  }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& e) override {
    ended = fmt::format("the list is not JSON at {}: {}", at, e.what());
    return false;
  }

 private:
  bool value(std::string_view text) {
    if (depth_ != 2) return true;
    if (key_ == "key") job_key_ = text;
    if (key_ == "status") {
      if (text == "Pending" || text == "InProgress") active = true;
      if (text == "Cancelled" && !ended) ended = job_key_ + ": Cancelled";
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string job_key_;
  bool failed_status_ = false;
};

// Follows a folder's jobs through `list_transfers` once a second (a page with thousands of jobs
// would outrun the event socket's queue) until none is waiting or running. Finished jobs beyond
// the newest 1,000 leave the list, so the caller counts the objects at the end.
std::expected<FolderRun, std::string> follow_folder(const TestProgram& program, Clock::time_point started) {
  FolderRun run;
  ListClient client(program.port(), program.token());
  const auto deadline = started + kTransferLimit;
  for (;;) {
    if (Clock::now() > deadline) return std::unexpected("the folder did not finish in time");
    const auto asked = Clock::now();
    // A slow answer is a figure to report, not a reason to stop.
    const auto body = client.list(kCommandLimit);
    const auto took = milliseconds(Clock::now() - asked);
    if (!body) return std::unexpected(body.error());
    run.list_max_ms = std::max(run.list_max_ms, took);
    ++run.list_calls;
    ListStatuses statuses;
    Json::sax_parse(*body, &statuses);
    if (statuses.ended) return std::unexpected(fmt::format("a job ended badly: {}", *statuses.ended));
    if (!statuses.active) {
      run.elapsed = Clock::now() - started;
      return run;
    }
    std::this_thread::sleep_until(asked + kListEvery);
  }
}

// Asks `list_transfers` up to `asks` times, one a second, while the folder's jobs wait or run.
struct ListAsk {
  double ms = 0;
  std::size_t bytes = 0;
  std::size_t jobs = 0;
};

std::expected<std::vector<ListAsk>, std::string> ask_while_running(const TestProgram& program, int asks) {
  std::vector<ListAsk> out;
  ListClient client(program.port(), program.token());
  while (static_cast<int>(out.size()) < asks) {
    const auto asked = Clock::now();
    const auto body = client.list(kCommandLimit);
    const auto took = milliseconds(Clock::now() - asked);
    if (!body) return std::unexpected(body.error());
    ListStatuses statuses;
    Json::sax_parse(*body, &statuses);
    if (statuses.ended) return std::unexpected(fmt::format("a job ended badly: {}", *statuses.ended));
    if (!statuses.active) break;  // the folder ended: this answer no longer shows it running
    out.push_back({took, body->size(), statuses.jobs});
    std::this_thread::sleep_until(asked + kListEvery);
  }
  if (out.empty()) return std::unexpected("the folder ended before the first list");
  return out;
}

std::size_t count_objects(const std::string& bucket, const std::string& prefix) {
  const auto env = quelt::testing::s3_env();
  if (!env) throw std::runtime_error("S3_ENDPOINT is not set");
  auto client = quelt::s3::S3Client::create({env->endpoint, env->region, true, env->main_user}).value();
  auto objects = quelt::s3::list_folder_objects(*client, bucket, prefix);
  if (!objects) throw std::runtime_error(objects.error().display());
  return objects->size();
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// The journal a folder upload of `count` files leaves when the program is killed while it
// runs: five jobs in progress, the rest waiting (the folder limit is 100,000).
std::string interrupted_folder_journal(std::size_t count, const std::string& profile) {
  std::vector<quelt::records::TransferJob> jobs(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& job = jobs[i];
    job.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    job.profile_id = profile;
    job.bucket = "bench-bucket";
    job.key = fmt::format("backup/photos/2026/{:06}.jpg", i);
    job.local_path = fmt::format("/home/user/photos/2026/{:06}.jpg", i);
    job.transfer_type = quelt::records::TransferType::Upload;
    job.status = i < 5 ? quelt::records::TransferStatus::in_progress() : quelt::records::TransferStatus::pending();
    job.total_bytes = 100;
    job.created_at = 1'797'000'000'000 + static_cast<std::int64_t>(i);
    job.bandwidth_limit = 0;
    job.parent_group_id = "6a1f6d0e-1f5b-4c83-9d1e-2b0f6f3f7a10";
    job.group_name = "s3://bench-bucket/backup/";
  }
  return quelt::records::write_transfer_journal(jobs).value();
}

int start_with_journal(const std::string& program_path, std::size_t count) {
  TestProgram program(program_path);
  program.start();
  const std::string profile =
      program.call_ok("add_profile", {{"profile", quelt::testing::gateway_profile_json("Bench")}}).at("id");
  program.stop();
  const auto journal = program.data_dir() / "transfers.json";
  quelt::testing::write_text(journal, interrupted_folder_journal(count, profile));
  // The program's own journal is always on disk (its saves end with fsync); one still in the page
  // cache would make the start's first save wait for its write-back, which is not what is timed.
  if (const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  const auto started = Clock::now();
  program.start();
  const auto start_ms = milliseconds(Clock::now() - started);
  const auto asked = Clock::now();
  const auto listed = program.call_ok("list_transfers");
  const auto list_ms = milliseconds(Clock::now() - asked);
  if (!listed.is_array() || listed.empty()) return fail("the restored journal lists no job");
  std::printf("%.1f %.1f\n", start_ms, list_ms);
  program.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: queue_driver PROGRAM upload FILE BUCKET KEY | download BUCKET KEY FILE | upload-many DIR BUCKET PREFIX | "
      "upload-folder DIR BUCKET PREFIX | list-folder DIR BUCKET PREFIX ASKS | download-folder BUCKET PREFIX DIR | preview[-new] DIR BUCKET PREFIX | "
      "start-journal COUNT";
  if (argc < 3) return fail(usage);
  const std::string mode = argv[2];
  try {
    if (mode == "start-journal") {
      if (argc != 4) return fail(usage);
      return start_with_journal(argv[1], std::stoul(argv[3]));
    }
    if (argc != (mode == "list-folder" ? 7 : 6)) return fail(usage);
    TestProgram program(argv[1]);
    program.start();
    const std::string profile =
        program.call_ok("add_profile", {{"profile", quelt::testing::gateway_profile_json("Bench")}}).at("id");
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});

    const auto upload_args = [&](const std::string& bucket, const std::string& key, const fs::path& file) {
      return Json{{"bucketName", bucket}, {"bucketRegion", nullptr},        {"key", key},
                  {"localPath", file.string()}, {"totalBytes", 0}, {"expectedProfileId", profile}};
    };
    const auto folder_args = [&](const std::string& bucket, const std::string& prefix, const fs::path& dir) {
      return Json{{"bucketName", bucket},
                  {"bucketRegion", nullptr},
                  {"prefix", prefix},
                  {"localPath", dir.string()},
                  {"expectedProfileId", profile}};
    };

    if (mode == "upload-folder" || mode == "download-folder") {
      const bool up = mode == "upload-folder";
      const fs::path dir = fs::absolute(up ? argv[3] : argv[5]);
      const std::string bucket = up ? argv[4] : argv[3];
      const std::string prefix = up ? argv[5] : argv[4];
      const auto before = quelt::testing::io_counters(program.pid());
      const auto started = Clock::now();
      const auto queued =
          program.call_ok(up ? "queue_folder_upload" : "queue_folder_download", folder_args(bucket, prefix, dir),
                          // Scans the folder and puts every job on disk before it answers.
                          kCommandLimit);
      auto run = follow_folder(program, started);
      if (!run) return fail(run.error() + "\n" + program.output());
      const auto written = quelt::testing::io_counters(program.pid()).write_bytes - before.write_bytes;
      const auto peak = quelt::testing::peak_resident_kib(program.pid());
      const auto arrived = up ? count_objects(bucket, prefix + dir.filename().string() + "/") : count_files(dir);
      if (arrived != queued.get<std::size_t>()) {
        return fail(fmt::format("{} of {} files arrived", arrived, queued.get<std::size_t>()));
      }
      if (up) {
        std::printf("%.3f %ld %llu %.1f %d\n", seconds(run->elapsed), peak, static_cast<unsigned long long>(written),
                    run->list_max_ms, run->list_calls);
      } else {
        std::printf("%.3f %ld\n", seconds(run->elapsed), peak);
      }
      program.stop();
      return 0;
    }

    if (mode == "list-folder") {
      const fs::path dir = fs::absolute(argv[3]);
      program.call_ok("queue_folder_upload", folder_args(argv[4], argv[5], dir), kCommandLimit);
      auto asked = ask_while_running(program, std::stoi(argv[6]));
      if (!asked) return fail(asked.error() + "\n" + program.output());
      auto& lists = *asked;
      std::ranges::sort(lists, {}, &ListAsk::ms);
      const auto& median = lists[lists.size() / 2];
      std::printf("%.1f %.1f %zu %zu %zu\n", median.ms, lists.back().ms, median.bytes, median.jobs, lists.size());
      program.stop();
      return 0;
    }

    if (mode == "preview" || mode == "preview-new") {
      const auto started = Clock::now();
      const auto preview = program.call_ok("preview_folder_sync", {{"localPath", fs::absolute(argv[3]).string()},
                                                                   {"bucketName", argv[4]},
                                                                   {"bucketRegion", nullptr},
                                                                   {"prefix", argv[5]},
                                                                   {"expectedProfileId", profile},
                                                                   {"options", nullptr}},
                                         // One HeadObject per unchanged file, in turn: minutes on a slow gateway.
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kTransferLimit));
      const auto took = Clock::now() - started;
      const auto files = preview.at("entries").size();
      const auto expected = preview.at(mode == "preview" ? "unchanged_files" : "new_files").get<std::size_t>();
      if (expected != files) return fail(fmt::format("preview: {} of {} files as expected", expected, files));
      std::printf("%.3f\n", seconds(took));
      program.stop();
      return 0;
    }

    std::set<std::string> ids;
    const auto started = Clock::now();
    if (mode == "upload") {
      ids.insert(program.call_ok("queue_upload", upload_args(argv[4], argv[5], fs::absolute(argv[3]))));
    } else if (mode == "download") {
      ids.insert(program.call_ok("queue_download", {{"bucketName", argv[3]},
                                                    {"key", argv[4]},
                                                    {"localPath", fs::absolute(argv[5]).string()},
                                                    {"totalBytes", 0},
                                                    {"expectedProfileId", profile}}));
    } else if (mode == "upload-many") {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(argv[3])) files.push_back(fs::absolute(entry.path()));
      for (const auto& file : files) {
        ids.insert(program.call_ok("queue_upload", upload_args(argv[4], argv[5] + file.filename().string(), file)));
      }
    } else {
      return fail("unknown mode " + mode);
    }
    std::string problem;
    if (!wait_completed(events, ids, problem)) return fail(problem + "\n" + program.output());
    std::printf("%.3f %ld\n", seconds(Clock::now() - started), quelt::testing::peak_resident_kib(program.pid()));
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
