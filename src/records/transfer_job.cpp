/*
 * Converts transfer jobs and statuses to and from JSON text and checks beforehand whether a job
 * can be written at all. A status has its own codec because only a failure carries text. Reader
 * and writer errors are thrown as exceptions; the functions that drive a reader or writer
 * themselves catch them and return a text in the std::expected.
 */
#include "records/transfer_job.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::records {
namespace {

constexpr std::size_t kFailed = static_cast<std::size_t>(TransferStatus::Kind::Failed);
// One flag for each Kind in declaration order; the true stands at index 3, Failed. The order must
// match kTransferStatusNames, since one index serves both.
constexpr std::array<bool, 6> kStatusCarriesText = {false, false, false, true, false, false};

// Where paths are made of char, the bytes are returned unchanged, so a name that is not UTF-8 can
// still be detected by check_journal_storable.
std::string path_bytes(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    return path.native();
  } else {
    const auto u8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
  }
}

}  // namespace

std::string status_diagnostic(const TransferStatus& status) {
  const auto name = kTransferStatusNames[static_cast<std::size_t>(status.kind)];
  if (status.kind != TransferStatus::Kind::Failed) return std::string(name);
  return fmt::format("{}({})", name, quoted_for_error(status.message));
}

void Codec<TransferStatus>::read(TextReader& in, TransferStatus& out) {
  const auto pick = detail::begin_enum(in, kTransferStatusNames, kStatusCarriesText);
  out.kind = static_cast<TransferStatus::Kind>(pick.index);
  // The caller may pass an object used before, as read_transfer_journal_each does; an old failure
  // text must not survive into a status such as Completed.
  out.message.clear();
  if (pick.index == kFailed) {
    Codec<std::string>::read(in, out.message);
    detail::end_enum(in, pick);
  }
}

void Codec<TransferStatus>::read(const Json& in, TransferStatus& out) {
  const auto [index, payload] = detail::read_enum(in, kTransferStatusNames, kStatusCarriesText);
  out.kind = static_cast<TransferStatus::Kind>(index);
  out.message.clear();
  if (index == kFailed) Codec<std::string>::read(*payload, out.message);
}

void Codec<TransferStatus>::write(JsonWriter& w, const TransferStatus& value) {
  const auto index = static_cast<std::size_t>(value.kind);
  // Checked before the name lookup: Kind can hold a cast value such as 6, which would read past
  // the six names.
  if (index >= kTransferStatusNames.size()) throw_write_error("enumeration value out of range");
  if (index != kFailed) {
    w.string(kTransferStatusNames[index]);
    return;
  }
  w.begin_object();
  w.key(kTransferStatusNames[index]);
  w.string(value.message);
  w.end_object();
}

std::string local_path_text(const std::filesystem::path& path) { return to_utf8_lossy(path_bytes(path)); }

std::expected<void, std::string> check_journal_storable(const TransferJob& job) {
  const auto refuse_path = [](std::string_view bytes) {
    return std::unexpected(fmt::format(
        "The path \"{}\" is not valid Unicode, so the transfer could not be kept in the queue. Rename it and try "
        "again.",
        to_utf8_lossy(bytes)));
  };
  if (!is_valid_utf8(job.local_path)) return refuse_path(job.local_path);
  if (job.sync_source) {
    for (const auto* path : {&job.sync_source->root, &job.sync_source->relative}) {
      const std::string bytes = path_bytes(*path);
      if (!is_valid_utf8(bytes)) return refuse_path(bytes);
    }
  }
  // A trial write whose text is dropped: it finds bad text in fields the path checks above do not
  // cover, such as key.
  JsonWriter w(JsonWriter::Style::Compact);
  try {
    write_value(w, job);
  } catch (WriteError& e) {
    return std::unexpected(
        fmt::format("The transfer could not be kept in the queue: its {} is not valid Unicode.", e.path));
  }
  return {};
}

std::expected<std::string, std::string> serialize_transfer_job(const TransferJob& job) { return write_compact(job); }

std::expected<std::string, std::string> serialize_journal_entry(const TransferJob& job, std::size_t index) {
  JsonWriter w(JsonWriter::Style::Compact);
  try {
    write_value(w, job);
  } catch (WriteError& e) {
    // The job is written on its own, so the error path starts at its field; with index 4, a
    // failure in key is reported under [4].key.
    prefix_write_path(e, "[" + std::to_string(index) + "]");
    return std::unexpected(e.text());
  }
  return w.take();
}

std::string join_json_texts(const JsonTextList& list) { return list.joined(); }

std::expected<TransferJob, std::string> deserialize_transfer_job(std::string_view text) {
  return read_text<TransferJob>(text);
}

std::expected<TransferStatus, std::string> deserialize_transfer_status(std::string_view text) {
  return read_text<TransferStatus>(text);
}

std::string invalid_journal_file_name(std::string_view uuid) { return fmt::format("transfers.invalid-{}.json", uuid); }

std::expected<std::vector<TransferJob>, std::string> read_transfer_journal(std::string_view text) {
  return read_text<std::vector<TransferJob>>(text);
}

std::expected<void, std::string> read_transfer_journal_each(std::string_view text,
                                                            const std::function<void(TransferJob&&)>& take) {
  TextReader in(text);
  try {
    in.begin_array(Codec<std::vector<TransferJob>>::expected);
    bool first = true;
    // One object serves for all elements and take may leave it moved from, so nothing may rely on
    // its content between two reads.
    TransferJob job;
    while (in.next_element(first)) {
      Codec<TransferJob>::read(in, job);
      take(std::move(job));
    }
    in.end_array();
    in.finish();
  } catch (ReadError& e) {
    // Only reader errors become a result; an exception of another type thrown by take passes
    // through to the caller.
    return std::unexpected(std::move(e.message));
  }
  return {};
}

}  // namespace quelt::records
