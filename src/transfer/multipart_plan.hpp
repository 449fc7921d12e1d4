#pragma once
// The part plan of a multipart upload or a multipart server-side copy: equal parts of at least
// 128 MiB, aligned to 1 MiB, within the service's limits of 10,000 parts and 50 TB per object.

#include <cstdint>
#include <expected>
#include <vector>

#include "base/app_error.hpp"

namespace quelt::transfer {

/// The largest object a multipart upload may build.
inline constexpr std::uint64_t kMaxMultipartObjectSize = 50'000'000'000'000ULL;
/// The most parts one upload may have.
inline constexpr std::uint64_t kMaxMultipartParts = 10'000;
/// The smallest part size the plan uses.
inline constexpr std::uint64_t kMinPlannedPartSize = 134'217'728;  // 128 MiB
/// Part sizes are whole multiples of this.
inline constexpr std::uint64_t kPartSizeAlignment = 1'048'576;  // 1 MiB

/// One part: its byte range in the object and its number (from 1).
struct PlannedPart {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t part_number = 0;
  friend bool operator==(const PlannedPart&, const PlannedPart&) = default;
};

/// Every part but the last is `part_size` long; the lengths add up to the object size.
struct PartPlan {
  std::uint64_t part_size = 0;
  std::vector<PlannedPart> parts;
};

/// The plan for an object of `size` bytes, or `ConfigError` for an empty object, an object above
/// `kMaxMultipartObjectSize`, or a plan of more than `kMaxMultipartParts` parts.
std::expected<PartPlan, AppError> plan_multipart_parts(std::uint64_t size);

}  // namespace quelt::transfer
