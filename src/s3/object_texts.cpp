/*
 * Turns optional S3 object fields into optional record texts; an absent field stays absent instead
 * of becoming an empty text.
 */
#include "s3/object_texts.hpp"

#include "records/time_text.hpp"

namespace quelt::s3 {

std::optional<std::string> last_modified_text(const std::optional<Timestamp>& time) {
  if (!time) return std::nullopt;
  return records::service_time_text(*time);
}

std::optional<std::string> storage_class_text(const std::optional<std::string>& storage_class) { return storage_class; }

}  // namespace quelt::s3
