// The driver that scripts/bench-qcow2 times against `qemu-img convert -c`. It makes the mixed
// test disk, and packs a raw file the way the image steps pack a stream: this thread reads it in
// pieces of 256 KiB, as an SSH read hands them over, into a `PackingThread`, which gathers them
// into 1 MiB chunks for the packing queue (16 chunks) and `pack_stream_to_qcow2` on its thread.
//
//   qcow2_pack_driver make-disk RAW GIB   a disk of GIB GiB: in 1 MiB pieces, half zeros (written
//                                         as bytes, as a device read gives them), a quarter
//                                         random bytes, a quarter log-like text
//   qcow2_pack_driver pack RAW IMAGE      prints "seconds S bytes B peak_rss_kib K"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "images/packing_thread.hpp"

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::size_t kReadPiece = 256 * 1024;

std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Lines as a server's logs and configuration hold them: words, numbers and times.
std::string text_piece(std::uint64_t& state) {
  static constexpr const char* kWords[] = {"GET",     "POST",   "/api/v1/items", "200",    "404",  "user",
                                           "session", "backup", "volume",        "disk",   "info", "warning",
                                           "error",   "worker", "request",       "client", "done", "started"};
  std::string text;
  text.reserve(kPiece + 128);
  while (text.size() < kPiece) {
    const std::uint64_t r = next_random(state);
    text += fmt::format("2026-12-{:02} {:02}:{:02}:{:02} ", 1 + r % 28, (r >> 5) % 24, (r >> 10) % 60, (r >> 16) % 60);
    for (int word = 0; word < 4 + static_cast<int>((r >> 22) % 6); ++word) {
      text += kWords[next_random(state) % std::size(kWords)];
      text += ' ';
    }
    text += fmt::format("{}\n", (r >> 30) % 100000);
  }
  text.resize(kPiece);
  return text;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) throw std::runtime_error(fmt::format("write failed: {}", std::strerror(errno)));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

int make_disk(const char* path, std::uint64_t gib) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  const std::string zeros(kPiece, '\0');
  std::string noise(kPiece, '\0');
  std::uint64_t choice = 0x2545F4914F6CDD1DULL;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t piece = 0; piece < gib * 1024; ++piece) {
    switch (next_random(choice) % 4) {
      case 0:
      case 1:
        write_all(fd, zeros.data(), zeros.size());
        break;
      case 2:
        for (std::size_t i = 0; i < kPiece; i += 8) {
          const std::uint64_t value = next_random(state);
          std::memcpy(noise.data() + i, &value, 8);
        }
        write_all(fd, noise.data(), noise.size());
        break;
      default: {
        const std::string text = text_piece(state);
        write_all(fd, text.data(), text.size());
      }
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("cannot complete the disk");
  return 0;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int pack(const char* raw, const char* image) {
  const int fd = ::open(raw, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", raw, std::strerror(errno)));
  struct stat st {};
  ::fstat(fd, &st);
  const auto started = std::chrono::steady_clock::now();
  quelt::images::PackingThread packer(image, static_cast<std::uint64_t>(st.st_size));
  std::vector<char> piece(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n <= 0) break;  // the end of the file (or a failure, which the packer sees as a short disk)
    if (!packer.send({piece.data(), static_cast<std::size_t>(n)})) break;
  }
  const auto packed = packer.finish();
  ::close(fd);
  if (packed.breakdown) throw std::runtime_error("packing broke down: " + *packed.breakdown);
  if (!packed.result) throw std::runtime_error("packing failed: " + packed.result.error().message);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  struct stat out {};
  ::stat(image, &out);
  fmt::print("seconds {:.3f} bytes {} peak_rss_kib {}\n", took.count(), out.st_size, peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make-disk" && argc == 4) return make_disk(argv[2], std::stoull(argv[3]));
    if (mode == "pack" && argc == 4) return pack(argv[2], argv[3]);
    std::fprintf(stderr, "usage: qcow2_pack_driver make-disk RAW GIB | pack RAW IMAGE\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qcow2_pack_driver: %s\n", e.what());
    return 1;
  }
}
