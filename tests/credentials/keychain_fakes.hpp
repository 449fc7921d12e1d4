#pragma once
// Test doubles of the credential store: an in-memory store whose operations can be made to fail
// (and whose listing can be switched off), and a capture of a log target's lines.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "credentials/keychain.hpp"

namespace quelt::credentials::testing {

/// Entries in memory; each operation fails with its set failure, if any, and is counted. A secret
/// that is not UTF-8 reads as "not text", as on the Secret Service.
class FakeKeychain final : public KeychainBackend {
 public:
  std::optional<KeychainFailure> form_failure, read_failure, write_failure, remove_failure, list_failure;
  /// Whether `list` is offered.
  bool listing = true;
  std::atomic<int> calls{0};
  std::atomic<int> reads{0};
  std::atomic<int> lists{0};

  std::expected<KeychainEntry, KeychainFailure> form_entry(std::string_view service, std::string_view account) override {
    ++calls;
    if (form_failure) return std::unexpected(*form_failure);
    return KeychainEntry{std::string(service), std::string(account)};
  }
  std::expected<std::string, KeychainFailure> read(const KeychainEntry& entry) override {
    ++calls;
    ++reads;
    if (read_failure) return std::unexpected(*read_failure);
    std::scoped_lock lock(mutex_);
    const auto it = entries_.find(key(entry));
    if (it == entries_.end()) return std::unexpected(KeychainFailure::no_entry());
    if (!is_valid_utf8(it->second)) return std::unexpected(KeychainFailure::bad_encoding());
    return it->second;
  }
  std::expected<void, KeychainFailure> write(const KeychainEntry& entry, std::string_view secret) override {
    ++calls;
    if (write_failure) return std::unexpected(*write_failure);
    std::scoped_lock lock(mutex_);
    entries_.insert_or_assign(key(entry), std::string(secret));
    return {};
  }
  std::expected<void, KeychainFailure> remove(const KeychainEntry& entry) override {
    ++calls;
    if (remove_failure) return std::unexpected(*remove_failure);
    std::scoped_lock lock(mutex_);
    if (entries_.erase(key(entry)) == 0) return std::unexpected(KeychainFailure::no_entry());
    return {};
  }
  [[nodiscard]] bool can_list() const noexcept override { return listing; }
  std::expected<std::vector<KeychainItem>, KeychainFailure> list(std::string_view service) override {
    ++calls;
    ++lists;
    if (list_failure) return std::unexpected(*list_failure);
    std::scoped_lock lock(mutex_);
    std::vector<KeychainItem> items;
    for (const auto& [at, secret] : entries_) {
      if (at.first != service) continue;
      items.push_back({at.second, is_valid_utf8(secret) ? KeychainItemState::Readable : KeychainItemState::NotText});
    }
    return items;
  }

  /// Direct access, bypassing failures and the count.
  void put(std::string service, std::string account, std::string secret) {
    std::scoped_lock lock(mutex_);
    entries_.insert_or_assign({std::move(service), std::move(account)}, std::move(secret));
  }
  std::optional<std::string> get(const std::string& service, const std::string& account) const {
    std::scoped_lock lock(mutex_);
    const auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::pair<std::string, std::string> key(const KeychainEntry& e) { return {e.service, e.account}; }
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

/// The lines a log target writes while alive.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view target) : logger_(log::get(target)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, ""));
    logger_->sinks().push_back(sink_);
    previous_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  ~CapturedLog() {
    logger_->set_level(previous_);
    std::erase(logger_->sinks(), sink_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  /// Each line as "level|message", e.g. "warning|Trying local secrets file for 'k'".
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(std::string_view line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::level::level_enum previous_{};
};

}  // namespace quelt::credentials::testing
