/*
 * Writes report objects to an S3 bucket and reads back the reports kept in the folders under
 * "machines/". Both publishing calls go through `put_report` and differ just in how the key is
 * chosen. Reading first lists the folders page by page, then lets several threads fetch one object
 * per folder, and finally gathers the texts that arrived. A listing error fails the whole call,
 * while a single unreadable report is dropped so that one computer cannot hide the others.
 */
#include "syncjobs/machine_reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "net/http.hpp"

namespace quelt::syncjobs {
namespace {

constexpr std::string_view kMachinesFolder = "machines/";
constexpr std::string_view kReportName = "status.json";
constexpr std::string_view kReportContentType = "application/json";

std::string machines_prefix(std::string_view prefix) { return fmt::format("{}{}", prefix, kMachinesFolder); }

// The folder's report text, or none when it cannot be had or is too large.
std::optional<std::string> fetch_report(const s3::S3Client& client, const std::string& bucket,
                                        const std::string& folder, const s3::CallOptions& options) {
  s3::GetObjectRequest request;
  request.bucket = bucket;
  // `folder` comes from the listing's common prefixes, which end with the delimiter "/", so the
  // name can be appended directly.
  request.key = folder + std::string(kReportName);
  auto object = client.get_object(request, options);
  if (!object) return std::nullopt;
  const auto length = object->head.content_length;
  // An announced length over the limit is refused before the body is read. The limit handed to
  // `read_all` is needed as well, for replies that announce no length.
  if (length && *length > static_cast<std::int64_t>(kMaxMachineReportBytes)) return std::nullopt;
  auto text = object->body.read_all(kMaxMachineReportBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::string> put_report(const s3::S3Client& client, const std::string& bucket, std::string key,
                                            std::string text, const s3::CallOptions& options) {
  s3::PutObjectRequest request;
  request.bucket = bucket;
  request.key = std::move(key);
  request.body = std::make_shared<net::MemoryBody>(std::move(text));
  request.attributes.content_type = std::string(kReportContentType);
  // The key was moved into the request, so the error text has to take it from there.
  if (auto put = client.put_object(request, options); !put) {
    return std::unexpected(fmt::format("Could not write {}: {}", request.key, put.error().error_text()));
  }
  return {};
}

}  // namespace

std::string machine_report_key(std::string_view prefix, std::string_view machine_id) {
  return fmt::format("{}{}/{}", machines_prefix(prefix), machine_id, kReportName);
}

std::expected<void, std::string> publish_machine_report(const s3::S3Client& client, const std::string& bucket,
                                                        std::string_view prefix, std::string_view machine_id,
                                                        std::string text, const s3::CallOptions& options) {
  return put_report(client, bucket, machine_report_key(prefix, machine_id), std::move(text), options);
}

std::expected<void, std::string> publish_run_report(const s3::S3Client& client, const std::string& bucket,
                                                    std::string key, std::string text, const s3::CallOptions& options) {
  return put_report(client, bucket, std::move(key), std::move(text), options);
}

std::expected<std::vector<std::string>, std::string> fetch_machine_report_texts(const s3::S3Client& client,
                                                                                const std::string& bucket,
                                                                                std::string_view prefix,
                                                                                const s3::CallOptions& options) {
  s3::ListObjectsV2Request request;
  request.bucket = bucket;
  request.prefix = machines_prefix(prefix);
  // With the delimiter, S3 folds the keys below each machine folder into one common prefix, so the
  // listing returns folders and not every object in them.
  request.delimiter = "/";
  std::vector<std::string> folders;
  while (folders.size() < kMaxMachineFolders) {
    auto page = client.list_objects_v2(request, options);
    if (!page) {
      return std::unexpected(
          fmt::format("Could not read the reports in {}/{}: {}", bucket, *request.prefix, page.error().error_text()));
    }
    for (auto& folder : page->common_prefixes) folders.push_back(std::move(folder));
    // A truncated page without a token also ends the loop, since asking again would return the
    // same page.
    if (!page->is_truncated.value_or(false) || !page->next_continuation_token) break;
    request.continuation_token = std::move(page->next_continuation_token);
  }
  // The loop checks the count between pages, so the last page can overshoot: 400 folders followed
  // by 300 more make 700, cut here to 500.
  if (folders.size() > kMaxMachineFolders) folders.resize(kMaxMachineFolders);

  // Up to `kReportReaders` reports are read at once; each lands in its folder's place, so the
  // listing order stays.
  std::vector<std::optional<std::string>> fetched(folders.size());
  // Each `next++` hands an index to exactly one thread. The threads therefore write to different
  // elements of `fetched`, which is never resized meanwhile, and need no lock.
  std::atomic<std::size_t> next{0};
  const auto read_reports = [&] {
    for (std::size_t i = next++; i < folders.size(); i = next++) {
      // An exception that left a `std::jthread` function would end the process, so it is stopped
      // here and the slot stays empty.
      try {
        fetched[i] = fetch_report(client, bucket, folders[i], options);
      } catch (const std::exception&) {
        // Left out, as a report that cannot be fetched is.
      }
    }
  };
  {
    std::vector<std::jthread> readers;
    // Counting starts at 1 because the calling thread is a reader too: three folders start two
    // threads, and none or one starts no thread. The block's end joins them, so `fetched` is
    // complete before it is read below.
    for (std::size_t i = 1; i < std::min(kReportReaders, folders.size()); ++i) readers.emplace_back(read_reports);
    read_reports();
  }
  std::vector<std::string> texts;
  for (auto& text : fetched) {
    if (text) texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace quelt::syncjobs
