#pragma once
// What every execution step of one job shares: the host, the job snapshot, its tracker and the
// one stop signal of its requests (the job's cancel or the program's end).

#include <memory>
#include <stop_token>
#include <string>

#include "base/linked_stop.hpp"
#include "base/shutdown.hpp"
#include "records/transfer_job.hpp"
#include "transfer/job_host.hpp"

namespace quelt::transfer {

struct JobContext {
  JobHost& host;
  /// The job as the run started it; the live entry stays in the host.
  const records::TransferJob& job;
  std::shared_ptr<TransferTracker> tracker;
  /// The job's cancel or the program's end.
  std::stop_token stop;
  /// The program's end alone.
  std::stop_token shutdown;

  /// Whether the program is ending (and the job was not cancelled): what a restart resumes
  /// must then be kept. The process-wide stop counts at once: it ends the requests in flight
  /// before the queue's own stop reaches the job.
  [[nodiscard]] bool shutting_down() const {
    return (shutdown.stop_requested() || shutdown_token().stop_requested()) && !tracker->cancelled();
  }
};

}  // namespace quelt::transfer
