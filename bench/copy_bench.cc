// The record copy of a 40 MB file of 82-byte records through the record layer, against a
// plain loop of 16 KiB read and write calls moving the same bytes. Each copy makes its
// target anew, as the run does. Fixed iterations, so that `strace -c` counts divide evenly:
//   strace -c -f copy_bench --benchmark_filter=RecordCopy  (counts / 10 per copy)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "records/record_file.h"

namespace {

constexpr int kRecordLength = 82;
constexpr long kRecords = 40'000'000 / kRecordLength;
constexpr std::size_t kBlock = 16384;
constexpr int kIterations = 10;

// The directory of the benchmark's files, with the source made once. It is never
// destroyed, so that the exit handler that removes the files can still name them.
const std::string& work_directory() {
  static const std::string* const directory = [] {
    char templ[] = "/tmp/kitprune-copy-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    auto* d = new std::string(templ);
    std::FILE* f = std::fopen((*d + "/source.b01").c_str(), "wb");
    if (f == nullptr) std::abort();
    static char buffer[1 << 20];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    std::string record(kRecordLength, ' ');
    for (long i = 0; i < kRecords; ++i) {
      std::snprintf(record.data(), record.size(), "#1%4ldAPP%06ld", i % 9999 + 1, i);
      record[record.find('\0')] = ' ';
      std::fwrite(record.data(), 1, record.size(), f);
    }
    std::fclose(f);
    std::atexit([] {
      const std::string& dir = work_directory();
      unlink((dir + "/source.b01").c_str());
      unlink((dir + "/target.b01").c_str());
      rmdir(dir.c_str());
    });
    return d;
  }();
  return *directory;
}

void RecordCopy(benchmark::State& state) {
  const std::string source = work_directory() + "/source.b01";
  const std::string target = work_directory() + "/target.b01";
  for (auto _ : state) {
    if (!kitprune::open_record_file(source, 30, kRecordLength, kitprune::Opening::existing) ||
        !kitprune::open_record_file(target, 31, kRecordLength, kitprune::Opening::new_file)) {
      state.SkipWithError("cannot open the files");
      return;
    }
    const int status = kitprune::copy_record_file(30, 31);
    kitprune::close_record_file(30);
    kitprune::close_record_file(31);
    if (status != 0) {
      state.SkipWithError("copy_record_file failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kRecords * kRecordLength);
}
BENCHMARK(RecordCopy)->Iterations(kIterations)->Unit(benchmark::kMillisecond);

void PlainLoop(benchmark::State& state) {
  const std::string source = work_directory() + "/source.b01";
  const std::string target = work_directory() + "/target.b01";
  auto buffer = std::make_unique<char[]>(kBlock);
  for (auto _ : state) {
    unlink(target.c_str());
    const int in = open(source.c_str(), O_RDONLY);
    const int out = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (in < 0 || out < 0) {
      state.SkipWithError("cannot open the files");
      return;
    }
    for (;;) {
      const ssize_t got = read(in, buffer.get(), kBlock);
      if (got <= 0) break;
      if (write(out, buffer.get(), static_cast<std::size_t>(got)) != got) {
        state.SkipWithError("short write");
        break;
      }
    }
    close(in);
    close(out);
  }
  state.SetBytesProcessed(state.iterations() * kRecords * kRecordLength);
}
BENCHMARK(PlainLoop)->Iterations(kIterations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
