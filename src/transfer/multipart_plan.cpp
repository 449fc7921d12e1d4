/*
 * Splits an object of a given size into equal, aligned parts that cover it without gaps or
 * overlap. The part size grows with the object so that the count stays within the limit, and only
 * the last part may be shorter.
 */
#include "transfer/multipart_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quelt::transfer {

std::expected<PartPlan, AppError> plan_multipart_parts(std::uint64_t size) {
  if (size == 0) return std::unexpected(AppError::config("Cannot create a multipart upload for an empty object"));
  if (size > kMaxMultipartObjectSize) {
    return std::unexpected(AppError::config(fmt::format(
        "Object size {} bytes exceeds the S3 multipart object limit of {} bytes", size, kMaxMultipartObjectSize)));
  }
  const std::uint64_t spread = (size + kMaxMultipartParts - 1) / kMaxMultipartParts;
  std::uint64_t part_size = std::max(spread, kMinPlannedPartSize);
  // Rounding up can only lower the count: 2,000,000,000,000 bytes spread to 200,000,000 per part,
  // rounded to 191 MiB (200,278,016), give 9,987 parts.
  part_size = (part_size + kPartSizeAlignment - 1) / kPartSizeAlignment * kPartSizeAlignment;
  const std::uint64_t count = (size + part_size - 1) / part_size;
  if (count > kMaxMultipartParts) {
    return std::unexpected(AppError::config(fmt::format(
        "Multipart upload would require {} parts, exceeding the S3 limit of {}", count, kMaxMultipartParts)));
  }
  PartPlan plan;
  plan.part_size = part_size;
  plan.parts.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = i * part_size;
    plan.parts.push_back({offset, std::min(part_size, size - offset), static_cast<std::uint32_t>(i + 1)});
  }
  return plan;
}

}  // namespace quelt::transfer
