// Complete-result sorting of the biggest folder a sorted listing may hold (100,000 rows), and the
// cost of serving one page of it from the cache.

#include <benchmark/benchmark.h>

#include <random>

#include <fmt/format.h>

#include "commands/sorted_listing.hpp"

namespace {

using namespace quelt;

// The fixed seed gives each benchmark the same rows on every run, so timings stay comparable. The
// index at the end of the key keeps keys unique even if two random numbers were equal.
s3::SortedListing make_listing(std::size_t count) {
  std::mt19937_64 gen(42);
  s3::SortedListing listing;
  listing.listing_id = "bench";
  listing.objects.reserve(count);
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  for (std::size_t i = 0; i < count; ++i) {
    s3::ObjectSummary o;
    o.key = fmt::format("photos/2026/{:08x}-{}.jpg", gen(), i);
    o.size = static_cast<std::int64_t>(gen() % 50'000'000);
    // Many rows share a second: the date sort must order within it.
    o.last_modified = s3::Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(base.time_since_epoch())) +
                      std::chrono::microseconds(static_cast<std::int64_t>(gen() % 3'600'000'000ULL));
    // Rows 0, 3, 6 and so on get STANDARD_IA, 33,334 of 100,000, so a sort by class meets two
    // distinct values and almost nothing but ties.
    o.storage_class = (i % 3 == 0) ? "STANDARD_IA" : "STANDARD";
    listing.objects.push_back(std::move(o));
  }
  return listing;
}

// Each pass sorts a fresh copy, made while the clock is paused; sorting the same object again
// would time input that is already in order.
void BM_SortListing(benchmark::State& state, const char* field) {
  const auto original = make_listing(100'000);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = original;
    state.ResumeTiming();
    commands::sort_listing(copy, field, "desc");
    benchmark::DoNotOptimize(copy.objects.data());
  }
  // Turns the result into rows per second; the factor must match the count given to make_listing.
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK_CAPTURE(BM_SortListing, name, "name")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortListing, size, "size")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortListing, date, "date")->Unit(benchmark::kMillisecond);
// The macro turns its second argument into text for the benchmark's name, so the keyword class is
// allowed here; the quoted string is what reaches sort_listing.
BENCHMARK_CAPTURE(BM_SortListing, class, "class")->Unit(benchmark::kMillisecond);

// The sort runs once, before the timed loop. The token starts with the listing_id that
// make_listing sets, so change both together.
void BM_PageFromCache(benchmark::State& state) {
  auto listing = make_listing(100'000);
  commands::sort_listing(listing, "size", "asc");
  const std::string token = "bench:50000";
  for (auto _ : state) {
    auto page = commands::sorted_listing_page(listing, "photos/2026/", std::nullopt, token, 1'000);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageFromCache)->Unit(benchmark::kMicrosecond);

}  // namespace
