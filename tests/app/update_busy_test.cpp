/*
 * Checks which transfers make an update wait: four queued uploads are moved to different statuses
 * through the queue, and the returned pair must count just the live ones.
 */
#include "app/update_busy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/job.hpp"
#include "transfer/manager.hpp"

namespace quelt::app {
namespace {

TEST(UpdateBusyCount, CountsPendingAndRunningTransfersOnly) {
  EXPECT_EQ(busy_counts(nullptr, nullptr), (records::UpdateBusy{0, 0}));
  transfer::TransferManager queue;
  std::vector<transfer::QueuedJob> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(transfer::new_transfer_job(records::TransferType::Upload, "p", "b", std::nullopt,
                                              "k" + std::to_string(i), "/tmp/f", 1));
  }
  const auto id = [&](int i) { return jobs[i].record.id; };
  queue.enqueue_transfer_job(jobs);
  queue.set_transfer_status(id(1), records::TransferStatus::in_progress());
  queue.set_transfer_status(id(2), records::TransferStatus::paused());
  queue.set_transfer_status(id(3), records::TransferStatus::failed("no"));
  // Job 0 is still pending and job 1 is in progress, so both count; paused job 2 and failed job 3
  // do not.
  EXPECT_EQ(busy_counts(&queue, nullptr), (records::UpdateBusy{0, 2}));
}

}  // namespace
}  // namespace quelt::app
