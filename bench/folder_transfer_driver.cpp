// The folder driver that scripts/bench-folders times against rclone. It runs the program's own
// command bodies in-process (a profile store in a scratch folder, the transfer queue at its
// default concurrency) against the server named by S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY and
// S3_REGION, and prints the seconds taken.
//
//   folder_transfer_driver upload DIR BUCKET PREFIX       queue_folder_upload, until the queue is idle
//   folder_transfer_driver download BUCKET PREFIX DIR     queue_folder_download, until the queue is idle
//   folder_transfer_driver preview DIR BUCKET PREFIX      preview_folder_sync, every file unchanged
//   folder_transfer_driver preview-new DIR BUCKET PREFIX  preview_folder_sync, every file new (no HeadObject)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "commands/folder_sync.hpp"
#include "commands/folder_transfers.hpp"
#include "commands/profiles.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"

namespace {

using namespace quelt;
namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(fmt::format("{} is not set", name));
  return v;
}

int run(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: folder_transfer_driver upload|download|preview A B C\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto scratch = fs::temp_directory_path() / fmt::format("quelt-folder-driver-{}", ::getpid());
  fs::create_directories(scratch);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{scratch};

  auto profiles = credentials::ProfileManager::open(scratch, true).value();
  records::Profile profile;
  profile.name = "bench";
  profile.credential_type = records::credential::CustomEndpoint{env("S3_ENDPOINT"), env("S3_ACCESS_KEY"),
                                                                records::SecretInput(env("S3_SECRET_KEY"))};
  profile.region = env("S3_REGION");
  profile.path_style = true;
  const auto added = commands::add_profile(profile, *profiles);
  commands::set_active_profile(added.id, *profiles);
  auto clients = std::make_shared<s3::S3ClientManager>();
  auto transfers = std::make_shared<transfer::TransferManager>();
  auto plans = std::make_shared<transfer::SyncPlans>();
  const transfer::EventChannel events;

  const auto start = std::chrono::steady_clock::now();
  std::uint32_t count = 0;
  if (mode == "upload") {
    count = commands::queue_folder_upload(argv[3], std::nullopt, argv[4], argv[2], added.id, events, profiles, clients,
                                          transfers);
  } else if (mode == "download") {
    count = commands::queue_folder_download(argv[2], std::nullopt, argv[3], argv[4], added.id, events, profiles,
                                            clients, transfers);
  } else if (mode == "preview" || mode == "preview-new") {
    const auto preview = commands::preview_folder_sync(argv[2], argv[3], std::nullopt, argv[4], added.id, std::nullopt,
                                                       profiles, clients, plans);
    count = static_cast<std::uint32_t>(preview.entries.size());
    const bool all_new = mode == "preview-new";
    const auto expected = all_new ? preview.new_files : preview.unchanged_files;
    if (expected != preview.entries.size()) {
      std::fprintf(stderr, "preview: %llu of %u files %s\n", static_cast<unsigned long long>(expected), count,
                   all_new ? "new" : "unchanged");
      return 1;
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (!mode.starts_with("preview") && !transfers->wait_idle(std::chrono::hours(1))) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& job : transfers->list_transfer_jobs()) {
    if (job.record.status.kind != records::TransferStatus::Kind::Completed) {
      std::fprintf(stderr, "%s: %s\n", job.record.key.c_str(), job.record.status.message.c_str());
      return 1;
    }
  }
  std::printf("%u %.3f\n", count, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "folder_transfer_driver: %s\n", e.what());
    return 1;
  }
}
