// Reading the argument bodies and page messages of the command channel: wide arrays of empty
// objects (which took quadratic time with a parser callback) and the largest bodies the channel
// takes. The goal: time linear in the body, 40,000 objects in well under 50 ms, a 60 MB body in
// a few seconds at most (off the io thread).

#include <benchmark/benchmark.h>

#include <string>

#include "shell/bounded_json.hpp"
#include "shell/channel_server.hpp"

namespace {

std::string array_body(std::string_view element, std::size_t count) {
  std::string text = R"({"a":[)";
  text.reserve(count * (element.size() + 1) + 8);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text + "]}";
}

void parse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto value = quelt::shell::parse_bounded_json(body, quelt::shell::kMaxArgumentDepth);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_WideObjects(benchmark::State& state) {
  parse(state, array_body("{}", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_WideObjects)->Arg(10'000)->Arg(40'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

void BM_NumbersOf60MB(benchmark::State& state) { parse(state, array_body("1", 30'000'000)); }
BENCHMARK(BM_NumbersOf60MB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TextOf60MB(benchmark::State& state) {
  parse(state, R"({"content":")" + std::string(60'000'000, 'x') + "\"}");
}
BENCHMARK(BM_TextOf60MB)->Unit(benchmark::kMillisecond);

}  // namespace
