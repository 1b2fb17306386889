// The cost of answering one page request: looking a file up and decompressing
// it anew, as the window shell does for every request.
#include <benchmark/benchmark.h>

#include "app/page_assets.h"

namespace {

void LookupFile(benchmark::State& st, const char* path) {
  auto assets = app::PageAssets::embedded();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto file = assets.lookup(path);
    if (!file) {
      st.SkipWithError("page file missing");
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["served_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(LookupFile, app_js, "/app.js")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LookupFile, index_html, "/index.html")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LookupFile, kiro_step_2_png, "/kiro-step-2.png")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
