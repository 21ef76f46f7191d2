// The search of a removal on the benchmark's large ".b01" (500,000 application records of 82
// bytes, named APP000000 on, as bench/make_big_set.py makes them): the CPU time of finding
// the record at the middle, APP250000, through the record layer, the file in the page cache.
//   bench/run_bench.sh runs it as: search_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "applications/application_records.h"
#include "records/record_file.h"

namespace {

constexpr int kRecordLength = 82;
constexpr long kRecords = 500'000;
constexpr int kChannel = 40;

// The file, made once; never destroyed, so that the exit handler can still name it.
const std::string& source_file() {
  static const std::string* const path = [] {
    char templ[] = "/tmp/kitprune-search-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    auto* p = new std::string(std::string(templ) + "/big.b01");
    std::FILE* f = std::fopen(p->c_str(), "wb");
    if (f == nullptr) std::abort();
    static char buffer[1 << 20];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    for (long i = 0; i < kRecords; ++i) {
      // As make_big_set.py: "#1", the number in 4 columns, the name in 20, further text.
      char record[kRecordLength + 1];
      std::snprintf(record, sizeof record, "#1%4ldAPP%06ld%-11s%-56s", i % 9000 + 1, i, "",
                    ("application " + std::to_string(i)).c_str());
      std::fwrite(record, 1, kRecordLength, f);
    }
    std::fclose(f);
    std::atexit([] {
      const std::string& file = source_file();
      unlink(file.c_str());
      rmdir(file.substr(0, file.rfind('/')).c_str());
    });
    return p;
  }();
  return *path;
}

void SearchAtRecord250000(benchmark::State& state) {
  if (!kitprune::open_record_file(source_file(), kChannel, kRecordLength,
                                  kitprune::Opening::existing)) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    int number = 0;
    const int record = kitprune::find_application_record(kChannel, kitprune::kApplicationMarker,
                                                         "APP250000", &number);
    if (record != 250'001) {
      state.SkipWithError("the search did not find record 250,001");
      break;
    }
    benchmark::DoNotOptimize(number);
  }
  kitprune::close_record_file(kChannel);
}
BENCHMARK(SearchAtRecord250000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
