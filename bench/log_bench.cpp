// The cost of one record on the helper's path: an Info record that passes the
// standard log specification, formatted and written to the log file with one
// write(2). A filtered-out record is measured beside it.
//
//   build/bin/log_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "qv-log/src/lib.hpp"
#include "qv-log/src/private.hpp"

namespace {

// A logger writing to a fresh log directory, installed for one benchmark run.
class FileLoggerFixture {
 public:
  FileLoggerFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv_log_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    dir_ = pattern;
    qv_log::LoggerInitializer initializer;
    initializer.log_dir = dir_;
    initializer.log_spec = qv_log::construct_log_spec(qv_log::Level::Info);
    initializer.write_log_file = true;
    auto built = qv_log::build_logger(std::move(initializer));
    if (!built) {
      std::abort();
    }
    built_ = std::move(*built);
    previous_ = qv_log::testing::replace_logger(built_.logger.get());
    qv_log::set_max_level(built_.max_level);
    // The first record opens the file; keep that out of the measurement.
    QV_INFO("benchmark start");
  }
  FileLoggerFixture(const FileLoggerFixture&) = delete;
  FileLoggerFixture& operator=(const FileLoggerFixture&) = delete;
  ~FileLoggerFixture() {
    qv_log::testing::replace_logger(previous_);
    qv_log::set_max_level(qv_log::LevelFilter::Off);
    built_ = {};
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  qv_log::BuiltLogger built_;
  qv_log::Logger* previous_ = nullptr;
};

void BM_InfoRecordToFile(benchmark::State& state) {
  const FileLoggerFixture fixture;
  for (auto _ : state) {
    QV_INFO("initializing HID helper");
  }
}
BENCHMARK(BM_InfoRecordToFile);

void BM_InfoRecordWithValuesToFile(benchmark::State& state) {
  const FileLoggerFixture fixture;
  const std::filesystem::path path = "/usr/libexec/brindle/hid_helper";
  for (auto _ : state) {
    QV_INFO("verified ", path, " for process ", 4242);
  }
}
BENCHMARK(BM_InfoRecordWithValuesToFile);

void BM_FilteredDebugRecord(benchmark::State& state) {
  const FileLoggerFixture fixture;
  for (auto _ : state) {
    QV_DEBUG("not admitted by the standard log specification at Info");
  }
}
BENCHMARK(BM_FilteredDebugRecord);

}  // namespace

BENCHMARK_MAIN();
