#pragma once
// `Qcow2Writer`: turns one disk, delivered in order as bytes and runs of zeros, into a qcow2
// image file (version 3, 64 KiB clusters). Clusters that hold data are compressed with raw
// deflate when that saves space and stored plain otherwise; all-zero clusters are not stored.
//
// Layout of a finished file, by ascending offset: the header cluster; the data area (stored
// clusters in ascending cluster index, compressed ones byte after byte, plain ones on the next
// cluster boundary); the L2 tables that hold stored clusters, in ascending L2 index; the L1
// table; the refcount table; the refcount blocks, where the file ends.
//
// It owns the output file; four batches of clusters (64 each, 4 MiB, with room for their
// compressed forms), one being filled while the others are compressed or wait to be written;
// the written list, one record of 16 bytes per stored cluster,
// of which at most `Qcow2Options::records_in_memory` are held in memory and the rest in an
// unnamed scratch file beside the image, so that memory stays bounded whatever the disk's
// size. The L2 tables are built from that list one at a time by `qcow2_finish`, and the L1
// table (8 bytes per 512 MiB of disk) exists only while it runs.
//
// Threads and locks: a writer has one owner and is used from one thread at a time. From its
// first full batch on it keeps up to seven compression threads (one fewer than
// `compression_threads()`), which take the submitted batches' clusters one by one, oldest batch
// first, while the owner goes on receiving the disk; the owner compresses too while it waits for
// the batch it must write next, so at most eight clusters are compressed at a time. One mutex,
// taken by no one else and nesting no other lock, guards the batches' counts; the threads end in
// `qcow2_finish` or when the writer is dropped. Every file write happens on the owner's thread,
// in cluster order, so the image is the same whatever the threads' timing.
//
//   auto writer = qcow2_create(path, size);           // the OS error when it cannot be created
//   qcow2_write(*writer, bytes); qcow2_write_zeros(*writer, count); ...   // from offset 0, in order
//   auto length = qcow2_finish(std::move(*writer));   // the file's length
//
// After an error the caller drops the writer; the file stays as far as it was written and is
// not a usable image (its header is written last), and removing it is the caller's business.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quelt::images::qcow2 {

/// What went wrong, as callers tell it apart.
enum class Qcow2ErrorKind {
  InvalidData,    // "the disk sent more data than its size", or a size no image can have
  UnexpectedEnd,  // "the disk ended after {received} of {size} bytes"
  System,         // creating, writing, setting the length or flushing failed; `code` holds it
};

/// A failure of the writer. `message` is the text callers put into theirs ("Packing {entry}
/// failed: {message}"): the writer's own texts, or the operating system's text of `code`.
struct Qcow2Error {
  Qcow2ErrorKind kind = Qcow2ErrorKind::System;
  std::string message;
  std::error_code code;
};

inline constexpr std::string_view kMoreDataThanSize = "the disk sent more data than its size";

class Qcow2Writer;

/// Records of stored clusters kept in memory before they go to the scratch file: 16 MiB, the
/// records of 64 GiB of stored clusters.
inline constexpr std::size_t kRecordsInMemory = std::size_t{1} << 20;

/// The writer's memory bound beyond its batch.
struct Qcow2Options {
  /// Records (16 bytes each) of the written list kept in memory; at least 1.
  std::size_t records_in_memory = kRecordsInMemory;
};

/// Creates (or truncates) `path`, owner-only, and a writer for a disk of `virtual_size` bytes.
/// Fails with the operating system's error when the file cannot be made, and with
/// `InvalidData` for a size above `kMaxVirtualSize`, which no qcow2 image of this geometry can
/// describe.
std::expected<Qcow2Writer, Qcow2Error> qcow2_create(const std::filesystem::path& path, std::uint64_t virtual_size,
                                                    const Qcow2Options& options = {});

/// Appends `bytes` to the disk. Fails with `InvalidData` when a complete cluster lies at or
/// beyond the virtual size, or with the operating system's error of writing a batch.
std::expected<void, Qcow2Error> qcow2_write(Qcow2Writer& writer, std::span<const char> bytes);

/// Appends `count` zero bytes to the disk; whole zero clusters cost neither memory nor file
/// space. Fails as `qcow2_write` does, also when a skipped cluster lies at or beyond the size.
std::expected<void, Qcow2Error> qcow2_write_zeros(Qcow2Writer& writer, std::uint64_t count);

/// Completes the image: the last partial cluster padded with zeros, the tables, the header,
/// everything flushed to stable storage. Answers the file's length. Fails with `UnexpectedEnd`
/// when fewer clusters arrived than the virtual size needs.
std::expected<std::uint64_t, Qcow2Error> qcow2_finish(Qcow2Writer writer);

/// The writer's state between `qcow2_create` and `qcow2_finish`; move-only.
class Qcow2Writer {
 public:
  Qcow2Writer(Qcow2Writer&&) noexcept;
  Qcow2Writer& operator=(Qcow2Writer&&) noexcept;
  /// Closes the files as they are (an image not finished is incomplete).
  ~Qcow2Writer();

  struct State;

 private:
  explicit Qcow2Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend std::expected<Qcow2Writer, Qcow2Error> qcow2_create(const std::filesystem::path&, std::uint64_t,
                                                             const Qcow2Options&);
  friend std::expected<void, Qcow2Error> qcow2_write(Qcow2Writer&, std::span<const char>);
  friend std::expected<void, Qcow2Error> qcow2_write_zeros(Qcow2Writer&, std::uint64_t);
  friend std::expected<std::uint64_t, Qcow2Error> qcow2_finish(Qcow2Writer);
};

}  // namespace quelt::images::qcow2
