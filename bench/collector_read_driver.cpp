// The driver that scripts/bench-collector times: one disk read from the stand-in collector
// (tests/collector/standin_collector.py) over the real channel (pinned mutual TLS, HTTP/2,
// ReadDisk), and packed into qcow2 by the image writer as it arrives, zero runs as counts.
//
//   collector_read_driver identity FILE
//       makes a client identity, writes it to FILE (owner-only) as PEM and prints its fingerprint
//   collector_read_driver read PORT FINGERPRINT IDENTITY DISK_ID [IMAGE]
//       starts an image job on the collector at 127.0.0.1:PORT (its certificate pinned to
//       FINGERPRINT), reads DISK_ID and, with IMAGE, packs it there; then finishes the job.
//       Prints "seconds S bytes B peak_rss_kib K" (B: the image's size, or the disk's without one)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "collector/channel.hpp"
#include "collector/identity.hpp"
#include "images/qcow2/writer.hpp"

namespace {

using namespace quelt::collector;
namespace qcow2 = quelt::images::qcow2;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int make_identity(const char* path) {
  auto identity = generate_identity("Quelt Secure Data benchmark");
  if (!identity) throw std::runtime_error("cannot make an identity: " + identity.error());
  const std::string pem = identity_to_pem(*identity);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size()) || ::close(fd) != 0) {
    throw std::runtime_error(fmt::format("cannot write {}", path));
  }
  fmt::print("{}\n", cert_fingerprint(identity->certificate));
  return 0;
}

template <class T>
T checked(std::expected<T, Status> result, const char* step) {
  if (!result) throw std::runtime_error(fmt::format("{} failed: {}", step, result.error().message));
  return std::move(*result);
}

void write_or_throw(std::expected<void, qcow2::Qcow2Error> result) {
  if (!result) throw std::runtime_error("packing failed: " + result.error().message);
}

int read_disk(std::uint16_t port, std::string fingerprint, const char* identity_path, std::string disk_id,
              std::optional<std::string> image) {
  std::ifstream file(identity_path);
  std::stringstream text;
  text << file.rdbuf();
  auto identity = identity_from_pem(text.str());
  if (!identity) throw std::runtime_error("the identity file does not read");

  const auto started = std::chrono::steady_clock::now();
  auto opened = open_collector_channel("127.0.0.1", port, *identity, Fingerprint{std::move(fingerprint)});
  if (!opened) throw std::runtime_error("the channel did not open: " + opened.error().text);
  const CollectorClient& client = opened->client;
  const Job job = checked(client.start_image(ImageRequest{}), "StartImage");
  std::uint64_t size = 0;
  for (const auto& disk : job.disks) {
    if (disk.disk_id == disk_id) size = disk.size;
  }
  if (size == 0) throw std::runtime_error("the job has no such disk");

  std::optional<qcow2::Qcow2Writer> writer;
  if (image) {
    auto created = qcow2::qcow2_create(*image, size);
    if (!created) throw std::runtime_error("cannot create the image: " + created.error().message);
    writer.emplace(std::move(*created));
  }
  auto stream = client.read_disk(DiskRef{job.id, disk_id});
  std::uint64_t offset = 0;
  for (;;) {
    auto chunk = checked(stream.next(), "ReadDisk");
    if (!chunk) break;
    if (chunk->offset != offset) throw std::runtime_error(fmt::format("a chunk at {} where {} was due", chunk->offset, offset));
    if (writer) {
      if (!chunk->data.empty()) write_or_throw(qcow2::qcow2_write(*writer, chunk->data));
      if (chunk->zeros > 0) write_or_throw(qcow2::qcow2_write_zeros(*writer, chunk->zeros));
    }
    offset += chunk->data.size() + chunk->zeros;
  }
  if (offset != size) throw std::runtime_error(fmt::format("the disk ended at {} of {} bytes", offset, size));
  std::uint64_t bytes = size;
  if (writer) {
    auto finished = qcow2::qcow2_finish(std::move(*writer));
    if (!finished) throw std::runtime_error("finishing the image failed: " + finished.error().message);
    bytes = *finished;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  checked(client.finish(JobRef{job.id}), "Finish");
  fmt::print("seconds {:.3f} bytes {} peak_rss_kib {}\n", took.count(), bytes, peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "identity" && argc == 3) return make_identity(argv[2]);
    if (mode == "read" && (argc == 6 || argc == 7)) {
      return read_disk(static_cast<std::uint16_t>(std::stoul(argv[2])), argv[3], argv[4], argv[5],
                       argc == 7 ? std::optional<std::string>(argv[6]) : std::nullopt);
    }
    std::fprintf(stderr,
                 "usage: collector_read_driver identity FILE | read PORT FINGERPRINT IDENTITY DISK_ID [IMAGE]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "collector_read_driver: %s\n", e.what());
    return 1;
  }
}
