#pragma once
// The qcow2 writer's batches of full clusters and the threads that compress them while the
// writer goes on receiving the disk (writer.cpp is their one user; the tests drive them directly).
//
// Lock: `Compressors::mutex_` guards the queue, every submitted batch's counts and the stop mark;
// clusters are compressed outside it, and it nests no other lock. A batch's bytes and indexes are
// written by the owner before `submit` and after `wait`, its results by the compressors before
// they count it done, all ordered by the mutex.
//
// Threads: the owner (one thread) fills, submits, waits for and refills batches; `Compressors`
// keeps `threads - 1` worker threads, ended by its destructor.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "images/qcow2/compress.hpp"
#include "images/qcow2/layout.hpp"

namespace quelt::images::qcow2 {

// One batch of full clusters, with what their compression made of them. The owner fills it and
// hands it to the compressors; once every cluster of it is compressed it is written out and
// filled again.
struct Batch {
  // Left uninitialised: a page costs memory only once a cluster is put there.
  std::unique_ptr<char[]> clusters = std::make_unique_for_overwrite<char[]>(kBatchClusters * kClusterSize);
  std::vector<std::uint64_t> indexes;
  // The compressed form of cluster i at packed[i * kClusterSize], `lengths[i]` bytes; 0: plain.
  std::unique_ptr<char[]> packed = std::make_unique_for_overwrite<char[]>(kBatchClusters * kClusterSize);
  std::array<std::size_t, kBatchClusters> lengths{};
  // Behind the compressors' mutex from `submit` until it is done.
  std::size_t claimed = 0;
  std::size_t compressed = 0;

  Batch() { indexes.reserve(kBatchClusters); }
  std::span<const char> cluster(std::size_t i) const { return {clusters.get() + i * kClusterSize, kClusterSize}; }
  std::span<const char> packed_form(std::size_t i) const { return {packed.get() + i * kClusterSize, lengths[i]}; }
};

// The threads that compress submitted batches, cluster by cluster, oldest batch first, while the
// owner goes on receiving the disk. The owner lends a hand while it waits for a batch, so at
// most `threads` clusters are compressed at a time: the workers and the owner.
class Compressors {
 public:
  explicit Compressors(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
          log::get(log::targets::kImages)->warn("A compression thread could not be started; fewer clusters are compressed at once: {}",
                                           e.what());
        }
        break;
      }
    }
  }
  ~Compressors() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    workers_.clear();  // joins them
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;

  void submit(Batch& batch) {
    {
      std::lock_guard lock(mutex_);
      batch.claimed = 0;
      batch.compressed = 0;
      pending_.push_back(&batch);
    }
    work_.notify_all();
  }

  /// Waits until every cluster of `batch` is compressed, compressing clusters of the oldest
  /// batches itself meanwhile.
  void wait(Batch& batch) {
    std::unique_lock lock(mutex_);
    while (batch.compressed < batch.indexes.size()) {
      if (!compress_one(lock, owner_deflater_)) done_.wait(lock);
    }
  }

 private:
  void work() {
    ClusterDeflater deflater;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      compress_one(lock, deflater);
    }
  }

  // Claims the next cluster of the oldest batch that has one and compresses it with the lock
  // released; false when no cluster is waiting. A batch leaves the queue with the claim of its
  // last cluster: once the owner has waited for it, it fills the batch again without the lock,
  // and a batch still queued then would hand out clusters past its end.
  bool compress_one(std::unique_lock<std::mutex>& lock, ClusterDeflater& deflater) {
    if (pending_.empty()) return false;
    Batch& batch = *pending_.front();
    const std::size_t i = batch.claimed++;
    if (batch.claimed == batch.indexes.size()) pending_.pop_front();
    lock.unlock();
    batch.lengths[i] =
        deflater.compress_into(batch.cluster(i), {batch.packed.get() + i * kClusterSize, kClusterSize});
    lock.lock();
    if (++batch.compressed == batch.indexes.size()) done_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Batch*> pending_;
  bool stopping_ = false;
  ClusterDeflater owner_deflater_;
  std::vector<std::jthread> workers_;
};

}  // namespace quelt::images::qcow2
