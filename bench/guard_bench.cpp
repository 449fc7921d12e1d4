// The change guard's verdict on 100,000 planned changes of a mirror over a tree of 100,000
// files: the sample choice, the content check of the chosen samples and the assessment, as the
// copy step runs them between its dry run and its copy. Goal: under 200 ms.

#include <benchmark/benchmark.h>

#include <random>

#include <fmt/format.h>

#include "syncjobs/guard.hpp"

namespace {

using namespace quelt;

struct Scene {
  syncjobs::FileListing source;
  syncjobs::FileListing destination;
  syncjobs::PlannedChanges planned;
  std::string head;
};

// 100,000 destination files; the dry run replaces 40,000 and renames 30,000 (a new copy and a
// deletion each): 100,000 planned changes, spread over folders and a mix of extensions.
Scene make_scene() {
  constexpr std::size_t kFiles = 100'000;
  constexpr std::array<std::string_view, 6> kExtensions = {"docx", "pdf", "txt", "jpg", "xlsx", "csv"};
  std::mt19937_64 gen(7);
  Scene s;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const auto path = fmt::format("dept{}/project{}/file{:06}.{}", i % 17, i % 301, i, kExtensions[i % 6]);
    const auto size = gen() % 1'000'000 + 1;
    s.destination.emplace(path, size);
    if (i < 40'000) {
      s.source.emplace(path, size + 1);
      s.planned.copies.push_back({path, size + 1});
    } else if (i < 70'000) {
      auto renamed = path + ".enc";
      s.source.emplace(renamed, size);
      s.planned.copies.push_back({std::move(renamed), size});
      s.planned.deletes.push_back(path);
    } else {
      s.source.emplace(path, size);
    }
  }
  s.head.resize(syncjobs::kSampleHeadBytes);
  for (auto& c : s.head) c = static_cast<char>(gen());
  return s;
}

void BM_GuardVerdict(benchmark::State& state) {
  const Scene scene = make_scene();
  for (auto _ : state) {
    const auto samples = syncjobs::choose_copy_samples(scene.planned, scene.destination);
    std::vector<syncjobs::SampleVerdict> verdicts;
    for (const auto& path : samples) verdicts.push_back({path, syncjobs::check_sample_content(path, scene.head)});
    auto report = syncjobs::assess_planned_changes(
        {std::nullopt, scene.planned, scene.source, scene.destination, records::GuardSettings{}, true, verdicts});
    benchmark::DoNotOptimize(report);
  }
  state.counters["planned_changes"] =
      static_cast<double>(scene.planned.copies.size() + scene.planned.deletes.size());
}
BENCHMARK(BM_GuardVerdict)->Unit(benchmark::kMillisecond);

}  // namespace
