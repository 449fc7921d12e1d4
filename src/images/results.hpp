#pragma once
// What passes between the image backup run and its platform steps (KVM, LVM, OpenStack, the
// collector): the result of one machine's step (`MachineImages`), where its image set lies
// (`ImageLocation`) and the progress handle every step reports through (`ProgressSink`).
//
// Locks and threads: none; a sink is called from the step's thread (or the thread that reads a
// command's output) and must not fail.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelt::images {

/// The image set lies in this folder on the server (an absolute path there); the run copies it
/// through the SFTP connection.
struct OnServer {
  std::string folder;
  friend bool operator==(const OnServer&, const OnServer&) = default;
};

/// The image set lies in this folder on this computer, under the run's staging folder; the run
/// removes it after the copy, whatever the copy's result.
struct Local {
  std::filesystem::path folder;
  friend bool operator==(const Local&, const Local&) = default;
};

using ImageLocation = std::variant<OnServer, Local>;

/// Progress of a stream (a volume read over SSH, a download) is reported at most this often.
inline constexpr std::chrono::milliseconds kStreamReportInterval{900};

/// The result of one machine's image step.
struct MachineImages {
  /// File-name-safe name of the machine: its folder name in the destination.
  std::string name;
  /// Lines added to the run's final message.
  std::vector<std::string> warnings;
  ImageLocation location;
  /// Size of the image set in bytes, added to the run's copied bytes.
  std::uint64_t bytes = 0;
};

/// Why one machine's step failed: the sentence of the run's failure line "{machine}: {error}",
/// and whether a snapshot of it still lives on the server (the run then leaves the work folder
/// there for the server's operator).
struct StepFailure {
  std::string message;
  bool snapshot_left = false;
};

/// Publishes the run's progress: a phase text and two counts (bytes or percent, as the caller
/// chooses). Both counts 0 announce a new stage. Never fails.
using ProgressSink = std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

/// Calls `sink` when it is set.
inline void report(const ProgressSink& sink, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  if (sink) sink(phase, done, total);
}

}  // namespace quelt::images
