// The command-line driver that scripts/bench-compare times against other S3 tools. It speaks to
// the server named by S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY and S3_REGION, and streams every
// body to and from files, so its memory stays flat whatever the sizes.
//
//   s3_compare_driver upload FILE BUCKET KEY            multipart upload, parts in parallel
//   s3_compare_driver download BUCKET KEY FILE
//   s3_compare_driver upload-dir DIR BUCKET PREFIX      every regular file below DIR, in parallel
//   s3_compare_driver download-prefix BUCKET PREFIX DIR every object under PREFIX, in parallel
//   s3_compare_driver list BUCKET PREFIX                prints the number of keys (all pages)
//   s3_compare_driver make-bucket BUCKET
//   s3_compare_driver delete-prefix BUCKET PREFIX       removes every object under PREFIX

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "net/file_body.hpp"
#include "s3/client.hpp"

namespace {

using namespace quelt;
using namespace quelt::s3;
namespace fs = std::filesystem;

// Runs one storage command per process: main builds a client from the environment, picks the
// command by its name and argument count, and turns thrown errors into exit status 1. Folder
// uploads and prefix downloads first gather a complete list of files or keys, then hand its
// indexes to a shared worker pool. Large files are themselves split into parts that run on a pool
// of their own, so a folder upload can nest one pool inside another. Failures travel as one
// exception type, which the pool carries from its workers back to the calling thread.
constexpr std::uint64_t kMiB = 1024 * 1024;
// S3 accepts parts below 5 MiB only in last place and at most 10,000 parts per upload, so this
// size allows objects up to 160,000 MiB.
constexpr std::uint64_t kPartSize = 16 * kMiB;
// Below this a file goes up in a single PutObject.
constexpr std::uint64_t kMultipartThreshold = kPartSize;
constexpr std::size_t kParallelParts = 8;
// In a folder upload each of these workers may start its own part pool, so up to 8 * 8 = 64 parts
// can be in flight.
constexpr std::size_t kParallelFiles = 8;
constexpr std::size_t kReadChunk = 1 * kMiB;
// S3 takes at most 1,000 keys in one DeleteObjects request.
constexpr std::size_t kDeleteBatch = 1000;

/// Thrown to end the command with a message and exit status 1.
struct DriverError {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw DriverError{std::move(message)}; }

std::shared_ptr<S3Client> make_client() {
  const char* endpoint = std::getenv("S3_ENDPOINT");
  const char* access = std::getenv("S3_ACCESS_KEY");
  const char* secret = std::getenv("S3_SECRET_KEY");
  if (!endpoint || !access || !secret) fail("S3_ENDPOINT, S3_ACCESS_KEY and S3_SECRET_KEY must be set");
  const char* region = std::getenv("S3_REGION");
  auto client = S3Client::create({endpoint, region ? region : "us-east-1", true, {access, secret, std::nullopt}});
  if (!client) fail("cannot make the client: " + client.error().detailed_text());
  return *client;
}

/// Runs `work(i)` for i in [0, count) on `threads` workers; the first failure ends them all.
void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
  // Workers draw indexes from this shared counter, so no index runs twice and a slow item holds up
  // only its own worker.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string first_error;
  std::vector<std::future<void>> workers;
  // Never starts more workers than items: 3 items with 8 threads give 3 workers. A count of 0
  // still starts one, which finds no index and returns.
  for (std::size_t w = 0; w < std::min(threads, std::max<std::size_t>(count, 1)); ++w) {
    workers.push_back(std::async(std::launch::async, [&] {
      // The flag is tested before an index is taken, so a failure stops new items while those
      // already running finish.
      for (std::size_t i; !failed && (i = next++) < count;) {
        try {
          work(i);
        } catch (const DriverError& e) {
          std::lock_guard lock(error_mutex);
          // exchange returns the previous value, so only the first failure stores its message and
          // later ones are dropped.
          if (!failed.exchange(true)) first_error = e.message;
        }
      }
    }));
  }
  // get waits for each worker and rethrows whatever it did not catch, such as a filesystem_error.
  // The workers hold references to the locals above; since the futures are declared last, they are
  // destroyed first, and a future from std::async waits for its thread.
  for (auto& w : workers) w.get();
  if (failed) fail(first_error);
}

void put_file(const S3Client& s3, const fs::path& file, const std::string& bucket, const std::string& key) {
  auto body = net::FileBody::open(file);
  if (!body) fail(fmt::format("{}: {}", file.string(), body.error()));
  PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  put.body = *body;
  if (auto done = s3.put_object(put); !done) fail(fmt::format("{}: {}", key, done.error().detailed_text()));
}

void upload(const S3Client& s3, const fs::path& file, const std::string& bucket, const std::string& key) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) fail(fmt::format("{}: {}", file.string(), ec.message()));
  // Empty files must take this path, because the part count below would be 0 for them. A file of
  // exactly 16 MiB goes on as a multipart upload with one part.
  if (size < kMultipartThreshold) return put_file(s3, file, bucket, key);

  CreateMultipartUploadRequest create;
  create.bucket = bucket;
  create.key = key;
  auto started = s3.create_multipart_upload(create);
  if (!started || !started->upload_id) fail("cannot start the upload: " + (started ? "no upload id" : started.error().detailed_text()));
  const std::string upload_id = *started->upload_id;
  // Rounds up, so a 40 MiB file gives 3 parts at offsets 0, 16 and 32 MiB, the last holding 8 MiB.
  const std::uint64_t count = (size + kPartSize - 1) / kPartSize;
  // Sized in advance so that each worker writes only its own slot, without a lock. The slots also
  // keep the parts in ascending order, which S3 demands on completion, whatever order they finish
  // in.
  std::vector<CompletedPart> parts(count);
  try {
    run_parallel(count, kParallelParts, [&](std::size_t i) {
      const std::uint64_t offset = i * kPartSize;
      // Each part opens the file for itself, so parallel workers share no read position.
      auto body = net::FileBody::open(file, offset, std::min(kPartSize, size - offset));
      if (!body) fail(fmt::format("{}: {}", file.string(), body.error()));
      UploadPartRequest part;
      part.bucket = bucket;
      part.key = key;
      part.upload_id = upload_id;
      part.part_number = static_cast<std::int32_t>(i + 1);
      part.body = *body;
      auto done = s3.upload_part(part);
      if (!done || !done->etag) fail(fmt::format("part {}: {}", i + 1, done ? "no ETag" : done.error().detailed_text()));
      parts[i] = {static_cast<std::int32_t>(i + 1), *done->etag};
    });
    // Stays inside the try block so that a failed completion also aborts the upload. By now the
    // pool has joined its workers, so every slot is filled.
    auto completed = s3.complete_multipart_upload({bucket, key, upload_id, parts, {}, {}});
    if (!completed) fail("cannot complete the upload: " + completed.error().detailed_text());
  } catch (const DriverError&) {
    // Leave no stored parts behind on the server.
    (void)s3.abort_multipart_upload({bucket, key, upload_id});
    // The abort's own result is ignored, so the caller sees the error that caused it. No part is
    // still being sent at that point, since the pool returns or throws only after its workers end.
    throw;
  }
}

void download(const S3Client& s3, const std::string& bucket, const std::string& key, const fs::path& file) {
  GetObjectRequest get;
  get.bucket = bucket;
  get.key = key;
  auto got = s3.get_object(get);
  if (!got) fail(fmt::format("{}: {}", key, got.error().detailed_text()));
  // Parallel downloads may need the same folder; one that already exists is not an error here.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // Written beside the target and renamed at the end, so a failed download leaves no partial file.
  const fs::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) fail(fmt::format("cannot write {}", partial.string()));
    std::vector<char> chunk(kReadChunk);
    for (;;) {
      auto n = got->body.read(chunk);
      if (!n) {
        // Closed before the removal because some platforms refuse to delete an open file.
        out.close();
        fs::remove(partial);
        fail(fmt::format("{}: {}", key, n.error().detailed_text()));
      }
      if (*n == 0) break;
      out.write(chunk.data(), static_cast<std::streamsize>(*n));
    }
    // Closing flushes the buffered bytes, so a full disk shows up in the stream state tested next.
    // Left to the destructor, that error would go unnoticed and a short file would be renamed into
    // place.
    out.close();
    if (!out) {
      fs::remove(partial);
      fail(fmt::format("cannot write {}", partial.string()));
    }
  }
  // The partial file lies in the target's own folder, so this is a rename within one directory,
  // and it replaces an existing file.
  fs::rename(partial, file);
}

std::vector<std::string> list_keys(const S3Client& s3, const std::string& bucket, const std::string& prefix) {
  std::vector<std::string> keys;
  ListObjectsV2Request request;
  request.bucket = bucket;
  if (!prefix.empty()) request.prefix = prefix;
  for (;;) {
    auto page = s3.list_objects_v2(request);
    if (!page) fail("cannot list: " + page.error().detailed_text());
    for (auto& object : page->contents) {
      if (object.key) keys.push_back(std::move(*object.key));
    }
    // A missing truncation flag counts as the last page. A truncated page without a token also
    // ends the loop, since repeating the request unchanged would fetch the same page forever.
    if (!page->is_truncated.value_or(false) || !page->next_continuation_token) break;
    request.continuation_token = page->next_continuation_token;
  }
  return keys;
}

void upload_dir(const S3Client& s3, const fs::path& dir, const std::string& bucket, const std::string& prefix) {
  std::vector<fs::path> files;
  // The walk does not descend into symlinked folders, but a link to a regular file counts as a
  // regular file.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  run_parallel(files.size(), kParallelFiles, [&](std::size_t i) {
    // The prefix is joined as given, with no slash added: "a/" and sub/x.txt give "a/sub/x.txt",
    // while "a" gives "asub/x.txt". generic_string keeps forward slashes in the key on every
    // platform.
    const std::string key = prefix + fs::relative(files[i], dir).generic_string();
    if (fs::file_size(files[i]) < kMultipartThreshold) {
      put_file(s3, files[i], bucket, key);
    } else {
      upload(s3, files[i], bucket, key);
    }
  });
}

void download_prefix(const S3Client& s3, const std::string& bucket, const std::string& prefix, const fs::path& dir) {
  const auto keys = list_keys(s3, bucket, prefix);
  run_parallel(keys.size(), kParallelFiles, [&](std::size_t i) {
    // Listed keys begin with the prefix, so cutting its length is in range. Normalizing folds
    // inner "..": under "docs/", the key "docs/a/../b.txt" becomes "b.txt". Any ".." that cannot
    // be folded ends up in front, which is why testing the first element is enough.
    const fs::path relative = fs::path(keys[i].substr(prefix.size())).lexically_normal();
    // A key such as "../x" must not write outside the target folder.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
      // A key equal to the prefix leaves an empty path and lands here too, which ends the whole
      // command.
      fail(fmt::format("{}: the key does not map to a file below {}", keys[i], dir.string()));
    }
    download(s3, bucket, keys[i], dir / relative);
  });
}

void delete_prefix(const S3Client& s3, const std::string& bucket, const std::string& prefix) {
  const auto keys = list_keys(s3, bucket, prefix);
  // 2,500 keys go out as batches of 1000, 1000 and 500; no keys means no request and a successful
  // exit.
  for (std::size_t at = 0; at < keys.size(); at += kDeleteBatch) {
    DeleteObjectsRequest request;
    request.bucket = bucket;
    request.quiet = true;
    for (std::size_t i = at; i < std::min(keys.size(), at + kDeleteBatch); ++i) request.objects.push_back({keys[i], {}});
    if (auto done = s3.delete_objects(request); !done) fail("cannot delete: " + done.error().detailed_text());
  }
}

// Status 2 sets a wrong command line apart from status 1, a command that failed.
int usage() {
  std::fputs(
      "usage: s3_compare_driver upload FILE BUCKET KEY | download BUCKET KEY FILE |\n"
      "       upload-dir DIR BUCKET PREFIX | download-prefix BUCKET PREFIX DIR | list BUCKET PREFIX |\n"
      "       make-bucket BUCKET | delete-prefix BUCKET PREFIX | presign BUCKET KEY\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  try {
    // The client comes before the command is examined, so even an unknown command needs the
    // environment set to reach the usage text.
    auto s3 = make_client();
    if (command == "upload" && args.size() == 4) {
      upload(*s3, args[1], args[2], args[3]);
    } else if (command == "download" && args.size() == 4) {
      download(*s3, args[1], args[2], args[3]);
    } else if (command == "upload-dir" && args.size() == 4) {
      upload_dir(*s3, args[1], args[2], args[3]);
    } else if (command == "download-prefix" && args.size() == 4) {
      download_prefix(*s3, args[1], args[2], args[3]);
    } else if (command == "list" && args.size() == 3) {
      fmt::print("{}\n", list_keys(*s3, args[1], args[2]).size());
    } else if (command == "make-bucket" && args.size() == 2) {
      if (auto done = s3->create_bucket({args[1], std::nullopt, std::nullopt, std::nullopt}); !done) {
        fail("cannot make the bucket: " + done.error().detailed_text());
      }
    } else if (command == "presign" && args.size() == 3) {
      PresignGetObjectRequest request;
      request.bucket = args[1];
      request.key = args[2];
      auto link = s3->presign_get_object(request);
      if (!link) fail("cannot sign the link: " + link.error().detailed_text());
      fmt::print("{}\n", *link);
    } else if (command == "delete-prefix" && args.size() == 3) {
      delete_prefix(*s3, args[1], args[2]);
    } else {
      return usage();
    }
  } catch (const DriverError& e) {
    std::fprintf(stderr, "s3_compare_driver: %s\n", e.message.c_str());
    return 1;
  } catch (const fs::filesystem_error& e) {
    // Reached by filesystem calls made without an error code, such as the folder walk, the rename
    // and the size check in a folder upload.
    std::fprintf(stderr, "s3_compare_driver: %s\n", e.what());
    return 1;
  }
  return 0;
}
