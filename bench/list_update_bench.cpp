// How long one update of the download list takes at 1, 1,000 and 100,000
// records (or the counts given), against `cp` of the same file in the same
// run: the list is built under a temporary device root in the form the
// companion writes (XML), then the store marks the last record finished,
// REPEATS times (each from a fresh copy of the list).  Prints the median
// and spread of each, and the ratio to cp's median.
//
//   build/bench/list_update_bench [REPEATS [COUNT...]]
#include "downloads/download_list.h"
#include "downloads/download_list_store.h"
#include "platform/core/main_loop.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"
#include "platform/plist/plist_codec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

std::vector<uint8_t> listOf(size_t count) {
  platform::PlistArray list;
  list.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    list.push_back(platform::PlistValue(platform::PlistDict{{"title", "Title " + n},
                                                            {"url", "http://127.0.0.1:8080/media/file-" + n + ".mp3"},
                                                            {"outputFilename", "file-" + n + ".mp3"},
                                                            {"duration", int64_t{215}},
                                                            {"inProgress", true}}));
  }
  return *platform::writePlistXML(platform::PlistValue(std::move(list)));
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<size_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (counts.empty()) counts = {1, 1000, 100000};

  char pattern[] = "/tmp/ferrox-list-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  platform::setDeviceRoot(root);
  platform::setMainThread();
  const std::string machineList = platform::hostPath(downloads::kDownloadListPath);
  const std::string source = root + "/source.plist";
  const std::string copyTarget = root + "/copy.plist";

  std::printf("list update vs cp of the same file (median of %d, [min max]; shared machine)\n", repeats);
  std::printf("%10s %10s %22s %22s %22s %8s\n", "records", "bytes", "first update ms", "own list ms", "cp ms",
              "ratio");
  for (size_t count : counts) {
    const std::vector<uint8_t> bytes = listOf(count);
    std::filesystem::create_directories(std::filesystem::path(machineList).parent_path());
    {
      FILE* f = std::fopen(source.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    // First: a list another writer made, which the store reads whole once
    // before it updates records by their bytes; then: the list as the
    // store itself last wrote it (the service's usual case).
    std::vector<double> first, update, cp;
    for (int r = 0; r < repeats; ++r) {
      std::filesystem::copy_file(source, machineList, std::filesystem::copy_options::overwrite_existing);
      downloads::DownloadListStore store(platform::mainContext());
      for (std::vector<double>* times : {&first, &update}) {
        bool done = false;
        const size_t title = times == &first ? count - 1 : count / 2;
        const platform::PlistDict record{{"title", "Title " + std::to_string(title)}, {"outputFilename", "file.mp3"}};
        const auto began = Clock::now();
        store.updateDownloadsProgress(record, [&] { done = true; });
        if (!platform::runMainLoopUntil([&] { return done; }, std::chrono::seconds(60))) return 1;
        times->push_back(ms(Clock::now() - began));
      }

      const std::string command = "cp " + source + " " + copyTarget;
      const auto cpBegan = Clock::now();
      if (std::system(command.c_str()) != 0) return 1;
      cp.push_back(ms(Clock::now() - cpBegan));
    }
    const Spread f = spread(first), u = spread(update), c = spread(cp);
    std::printf("%10zu %10zu %8.2f [%5.2f %6.2f] %8.2f [%5.2f %6.2f] %8.2f [%5.2f %6.2f] %8.2f\n", count, bytes.size(),
                f.median, f.low, f.high, u.median, u.low, u.high, c.median, c.low, c.high, u.median / c.median);
  }
  std::filesystem::remove_all(root);
  return 0;
}
