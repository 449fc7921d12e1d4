// Reading one ListObjectsV2 page of 1,000 keys, the largest page the service sends.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "s3/answers.hpp"

namespace {

// Generates one list response in memory and times only its parsing, since the text is built before
// the loop. Entries differ by index: entry 70 gets the time 12:10:10 and the size 1000 + 70 * 37 =
// 3590.
std::string page_of(int keys) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>media-store</Name><Prefix>photos/</Prefix><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>)";
  for (int i = 0; i < keys; ++i) {
    xml += fmt::format(
        "<Contents><Key>photos/2024/summer holiday/IMG_{:06}.jpg</Key><LastModified>2024-05-01T12:{:02}:{:02}.000Z</"
        "LastModified><ETag>&quot;9b2cf535f27731c974343645a39{:05}&quot;</ETag><Size>{}</Size><StorageClass>STANDARD</"
        "StorageClass></Contents>",
        i, i % 60, (i * 7) % 60, i, 1000 + i * 37);
  }
  // The key count and the token are fixed text that fits only a call with 1000 keys, whose last
  // entry is IMG_000999.
  xml += "<KeyCount>1000</KeyCount><NextContinuationToken>photos/2024/summer holiday/IMG_000999.jpg</NextContinuationToken></ListBucketResult>";
  return xml;
}

void BM_ParseListObjectsV2Page(benchmark::State& state) {
  const std::string xml = page_of(1000);
  for (auto _ : state) {
    auto page = quelt::s3::parse_list_objects_v2(xml);
    // Touching the parsed entries keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(page->contents.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
  state.counters["keys"] = 1000;
}
BENCHMARK(BM_ParseListObjectsV2Page)->Unit(benchmark::kMicrosecond);

}  // namespace
