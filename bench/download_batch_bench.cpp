// One client that hands the service many downloads at once and waits for
// all of them: it sends "addDownload" for each line of a file
// ("TITLE<TAB>URL<TAB>OUTPUT_FILENAME"), without waiting for answers in
// between, and follows the Downloads signals until every title has
// finished or failed.  Prints one line:
//   done=N failed=F seconds=S [peak_rss_kib=K]
// --rss-pid PID samples that process's resident memory every 20 ms while
// the downloads run and prints its peak.  Uses $DBUS_SESSION_BUS_ADDRESS.
// bench/many_downloads_bench.sh runs it.
//
//   download_batch_bench LIST_FILE [--rss-pid PID] [--timeout SECONDS]
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::unordered_set<std::string> open;  // titles not yet ended
  int done = 0;
  int failed = 0;
  std::string firstFailure;
};

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<State*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  if (!member || (std::strcmp(member, "Finished") != 0 && std::strcmp(member, "Failed") != 0)) return 0;
  const char* title = nullptr;
  if (sd_bus_message_read(m, "s", &title) < 0 || !title) return 0;
  auto it = state->open.find(title);
  if (it == state->open.end()) return 0;
  if (std::strcmp(member, "Finished") == 0) {
    ++state->done;
  } else {
    ++state->failed;
    const char* file = nullptr;
    const char* reason = nullptr;
    if (state->firstFailure.empty() && sd_bus_message_read(m, "ss", &file, &reason) >= 0 && reason)
      state->firstFailure = std::string(title) + ": " + reason;
  }
  state->open.erase(it);
  return 0;
}

long rssKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int appendEntry(sd_bus_message* m, const char* key, const char* value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "s", value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: download_batch_bench LIST_FILE [--rss-pid PID] [--timeout SECONDS]\n");
    return 2;
  }
  std::string rssPid;
  double timeout = 600;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rss-pid") == 0) rssPid = argv[i + 1];
    if (std::strcmp(argv[i], "--timeout") == 0) timeout = std::atof(argv[i + 1]);
  }
  struct Entry {
    std::string title, url, file;
  };
  std::vector<Entry> entries;
  {
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      entries.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
  }
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) {
    std::fprintf(stderr, "download_batch_bench: no session bus: %s\n", std::strerror(-r));
    return 1;
  }
  State state;
  for (const auto& e : entries) state.open.insert(e.title);
  // Subscribed before the first download goes out.
  if (int r = sd_bus_match_signal(bus, nullptr, "org.brel.ferrox", "/org/brel/ferrox", "org.brel.ferrox.Downloads",
                                  nullptr, onSignal, &state);
      r < 0) {
    std::fprintf(stderr, "download_batch_bench: cannot follow the signals: %s\n", std::strerror(-r));
    return 1;
  }
  long peak = -1;
  const auto began = Clock::now();
  for (const auto& e : entries) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, "org.brel.ferrox", "/org/brel/ferrox", "org.brel.MessageCenter",
                                           "SendMessage");
    if (r >= 0) r = sd_bus_message_append(m, "s", "org.brel.ferrox.addDownload");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = appendEntry(m, "title", e.title.c_str());
    if (r >= 0) r = appendEntry(m, "url", e.url.c_str());
    if (r >= 0) r = appendEntry(m, "outputFilename", e.file.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "duration");
    if (r >= 0) r = sd_bus_message_append(m, "v", "x", int64_t{1});
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, m, nullptr, nullptr, 0);
    sd_bus_message_unref(m);
    if (r < 0) {
      std::fprintf(stderr, "download_batch_bench: cannot send: %s\n", std::strerror(-r));
      return 1;
    }
  }
  auto lastSample = Clock::now() - std::chrono::seconds(1);
  while (!state.open.empty()) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    const auto now = Clock::now();
    if (!rssPid.empty() && now - lastSample >= std::chrono::milliseconds(20)) {
      lastSample = now;
      peak = std::max(peak, rssKiB(rssPid));
    }
    if (now - began > std::chrono::duration<double>(timeout)) break;
    sd_bus_wait(bus, 20000);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("done=%d failed=%d seconds=%.3f", state.done, state.failed + static_cast<int>(state.open.size()),
              seconds);
  if (!rssPid.empty()) std::printf(" peak_rss_kib=%ld", peak);
  std::printf("\n");
  if (!state.firstFailure.empty()) std::fprintf(stderr, "download_batch_bench: first failure: %s\n", state.firstFailure.c_str());
  sd_bus_flush_close_unref(bus);
  return state.open.empty() && state.failed == 0 ? 0 : 1;
}
