#pragma once
// The machine reports in the reporting bucket: publishing this computer's report and fetching the
// reports of every computer that reports into the same folder. Only the storage side is here; the
// report records and their reading and sorting belong to the backup records.
//
// Threads: every function blocks the caller's thread for its requests; the reading of the
// reports adds up to 7 threads of its own for the call, sharing the client (which is
// thread-safe) and nothing else.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "s3/client.hpp"

namespace quelt::syncjobs {

/// At most this many machine folders are read.
inline constexpr std::size_t kMaxMachineFolders = 500;
/// A report object larger than this is left out unread.
inline constexpr std::size_t kMaxMachineReportBytes = 4 * 1024 * 1024;
/// Reports read at once.
inline constexpr std::size_t kReportReaders = 8;

/// The key of a computer's report: `prefix` (empty or ending with "/"), "machines/", the machine id
/// and "/status.json".
std::string machine_report_key(std::string_view prefix, std::string_view machine_id);

/// Replaces the computer's report with `text` (content type "application/json"). Fails with "Could
/// not write {key}: {storage error}".
std::expected<void, std::string> publish_machine_report(const s3::S3Client& client, const std::string& bucket,
                                                        std::string_view prefix, std::string_view machine_id,
                                                        std::string text, const s3::CallOptions& options = {});

/// Writes one run's object under `key` (content type "application/json"). Fails with "Could not
/// write {key}: {storage error}".
std::expected<void, std::string> publish_run_report(const s3::S3Client& client, const std::string& bucket,
                                                    std::string key, std::string text,
                                                    const s3::CallOptions& options = {});

/// The texts of the "status.json" objects of the first 500 machine folders under `prefix` +
/// "machines/", in listing order, up to 8 read at once (on threads of their own; the caller's
/// thread reads too and waits for the others). A folder whose object cannot be fetched or is larger than 4 MiB
/// is left out without a message. A listing failure fails with "Could not read the reports in
/// {bucket}/{listed prefix}: {storage error}".
std::expected<std::vector<std::string>, std::string> fetch_machine_report_texts(const s3::S3Client& client,
                                                                                const std::string& bucket,
                                                                                std::string_view prefix,
                                                                                const s3::CallOptions& options = {});

}  // namespace quelt::syncjobs
