#include "transfer/job_execution.hpp"

#include "transfer/bandwidth.hpp"

namespace quelt::transfer {

std::expected<void, AppError> run_transfer_job(JobHost& host, const records::TransferJob& job,
                                               const JobRuntime& runtime, s3::S3ClientManager& clients,
                                               const records::Profile& profile,
                                               credentials::ProfileManager& profiles) {
  (void)host;
  (void)runtime;
  (void)clients;
  (void)profile;
  (void)profiles;
  if (auto valid = validate_bandwidth_limit(job.bandwidth_limit.value_or(0)); !valid) return valid;
  return std::unexpected(AppError::config("Transfers cannot run yet."));
}

}  // namespace quelt::transfer
