// Reading property lists from outside: time and peak memory of each hostile
// or large input, each case in a child process of its own (so one that
// hangs or balloons is cut off and measured alone), as ratios against an
// ordinary list of about the same size read in the same run.
//
//   plist_bench [--timeout SECONDS] [CASE...]
//
// Prints one line per case: its input size, what the reader did, the time,
// the peak memory above what the child held before reading, and the ratios
// (time per byte against the baseline's, memory against the input size).
// Linear cases also show time(4n) / time(n): about 4 when the cost is
// linear, about 16 when it is quadratic.
#include "platform/core/log.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/plist_samples.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ferrox::test::xmlPlist;

struct Outcome {
  double seconds = 0;
  long peakKiB = 0;  // above the resident size before reading
  std::string result;
  bool finished = false;
};

// A field of /proc/self/status, in KiB.
long statusKiB(const char* field) {
  long value = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, field, n) == 0) value = std::atol(line + n + 1);
    std::fclose(f);
  }
  return value;
}

// Resets the peak resident size to the present one.
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Runs work in a child with a time limit; work returns a short text.
Outcome measure(const std::function<std::string()>& work, int timeoutSeconds) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFd[0]);
    alarm(static_cast<unsigned>(timeoutSeconds));
    // Memory freed earlier goes back to the system, so that what reading
    // takes shows as growth.
    malloc_trim(0);
    resetPeak();
    const long before = statusKiB("VmRSS");
    const auto start = Clock::now();
    std::string result = work();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char line[512];
    std::snprintf(line, sizeof line, "%.6f %ld %s", seconds, statusKiB("VmHWM") - before,
                  result.substr(0, 300).c_str());
    if (write(pipeFd[1], line, std::strlen(line)) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFd[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFd[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome out;
  if (WIFSIGNALED(status)) {
    out.result = WTERMSIG(status) == SIGALRM ? "not done after " + std::to_string(timeoutSeconds) + " s"
                                             : std::string("crashed: ") + strsignal(WTERMSIG(status));
    return out;
  }
  double seconds = 0;
  long peak = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%lf %ld %n", &seconds, &peak, &used) >= 2) {
    out.seconds = seconds;
    out.peakKiB = peak;
    out.result = text.substr(static_cast<size_t>(used));
    out.finished = true;
  } else {
    out.result = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

std::string readOutcome(const std::string& bytes) {
  std::string error;
  auto value = platform::parsePlist(bytes, &error);
  if (!value) return "refused: " + error;
  return "read";
}

struct Case {
  std::string name;
  std::function<std::string()> input;
  // What the child does with the input; reading by default.
  std::function<std::string(const std::string&)> run = readOutcome;
  // Print the time against the case before (a hostile case after its
  // ordinary twin).
  bool againstPrevious = false;
};

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string roundTrip(const std::string& bytes) {
  std::string error;
  auto value = platform::parsePlist(bytes, &error);
  if (!value) return "refused: " + error;
  auto xml = platform::writePlistXML(*value, &error);
  if (!xml) return "read, not written: " + error;
  const std::string text(xml->begin(), xml->end());
  const size_t open = text.find("<date>") != std::string::npos ? text.find("<date>") : text.find("<integer>");
  const size_t close = text.find("</", open);
  if (open == std::string::npos || close == std::string::npos) return "written without the value";
  return "written back as " + text.substr(open, close - open);
}

std::string logged(const std::string& bytes) {
  auto value = platform::parsePlist(bytes);
  if (!value) return "refused";
  size_t length = 0;
  platform::setLogSink([&](const std::string& line) { length = line.size(); });
  platform::Log("%@: %@", "playbackErrorLog", *value);
  platform::setLogSink(nullptr);
  return "log entry of " + std::to_string(length) + " bytes";
}

std::vector<Case> cases() {
  using namespace ferrox::test;
  std::vector<Case> out;
  out.push_back({"NUL in an XML string (entity form)", [] { return std::string("<string>\0&amp;</string>\n", 24); }});
  out.push_back({"NUL in a binary UTF-16 key", [] {
                   BinaryPlistBuilder b;
                   const uint64_t key = b.utf16(std::u16string(u"a\0b", 3));
                   const uint64_t value = b.boolean(true);
                   return b.finish(b.dict({key}, {value}));
                 }});
  out.push_back({"XML 200000 deep, quotes in tags",
                 [] { return xmlPlist(repeated("<array \"/>\">", 200000) + repeated("</array>", 200000)); }});
  out.push_back({"XML DOCTYPE subset, 200000 deep", [] {
                   return "<!DOCTYPE plist [ <!ENTITY x \"<array>\"> ]>" +
                          xmlPlist(repeated("<array>", 200000) + repeated("</array>", 200000));
                 }});
  out.push_back({"binary 44000 deep, chains of 1000", [] { return segmentedChainBinaryPlist(44, 1000); }});
  out.push_back({"binary shared string, 100000 x 2000 bytes", [] { return sharedStringBinaryPlist(100000, 2000); }});
  out.push_back({"binary string shared by 1000 references", [] { return sharedStringBinaryPlist(1000, 100); }});
  out.push_back({"binary download list, 190000 records", [] { return downloadListBinaryPlist(190000); }});
  out.push_back({"XML dictionary, 75000 keys", [] { return manyKeysXmlPlist(75000); }});
  out.push_back({"XML dictionary, 300000 keys", [] { return manyKeysXmlPlist(300000); }});
  out.push_back({"binary dictionary, 75000 keys", [] { return manyKeysBinaryPlist(75000); }});
  out.push_back({"binary dictionary, 300000 keys", [] { return manyKeysBinaryPlist(300000); }});
  for (bool colliding : {false, true})
    out.push_back({colliding ? "XML dictionary, 128000 colliding keys" : "XML dictionary, 128000 ordinary keys",
                   [colliding] { return keysXmlPlist(hashFloodKeys(128000, colliding)); }, readOutcome, colliding});
  // One past a power of two, where growing by doubling overshoots most.
  for (const char* element : {"<true/>", "<dict/>"})
    out.push_back({std::string("XML array of ") + element + " x 4194305",
                   [element] { return xmlPlist("<array>" + repeated(element, (1u << 22) + 1) + "</array>"); }});
  out.push_back({"binary form of 10 MB of XML <true/>", [] {
                   const auto value = platform::parsePlist(xmlPlist("<array>" + repeated("<true/>", 1430000) + "</array>"));
                   const auto binary = platform::writePlistBinary(*value);
                   return std::string(binary->begin(), binary->end());
                 }});
  out.push_back({"binary, 1000 records sharing a 2000-byte text", [] {
                   platform::PlistArray records;
                   for (int i = 0; i < 1000; ++i)
                     records.push_back(platform::PlistDict{{"url", std::string(2000, 'u')}, {"n", i % 10}});
                   const auto binary = platform::writePlistBinary(platform::PlistValue(records));
                   return std::string(binary->begin(), binary->end());
                 }});
  out.push_back({"binary array, 3000 items", [] { return longArrayBinaryPlist(3000); }});
  out.push_back({"binary array, 12000 items", [] { return longArrayBinaryPlist(12000); }});
  out.push_back({"binary array, 48000 items", [] { return longArrayBinaryPlist(48000); }});
  out.push_back({"XML reply 500 deep, logged", [] { return deepDictXmlPlist(500, 385); }, logged});
  for (const char* date : {"0001-01-01T00:00:00Z", "1900-01-01T00:00:00Z", "2100-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z", "2023-06-01T12:00:00.25Z"})
    out.push_back({std::string("XML date ") + date,
                   [date] { return xmlPlist(std::string("<date>") + date + "</date>"); }, roundTrip});
  out.push_back({"XML integer 18446744073709551615", [] { return xmlPlist("<integer>18446744073709551615</integer>"); },
                 roundTrip});
  out.push_back({"binary integer 18446744073709551615",
                 [] {
                   BinaryPlistBuilder b;
                   return b.finish(b.unsignedInteger(UINT64_MAX));
                 },
                 roundTrip});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int timeout = 120;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      timeout = std::atoi(argv[++i]);
    else
      only.emplace_back(argv[i]);
  }
  // The baseline: an ordinary binary download list, read in this run.
  const std::string baselineInput = ferrox::test::downloadListBinaryPlist(20000);
  const Outcome baseline = measure([&] { return readOutcome(baselineInput); }, timeout);
  const double baselinePerByte = baseline.seconds / static_cast<double>(baselineInput.size());
  std::printf("baseline: an ordinary binary list of %zu bytes reads in %.1f ms\n", baselineInput.size(),
              baseline.seconds * 1e3);
  std::printf("%-46s %11s %10s %9s %9s %9s  %s\n", "case", "bytes", "ms", "peak MiB", "t/byte x", "mem/in x",
              "outcome");
  double previous = 0;
  std::string previousPrefix;
  for (const Case& c : cases()) {
    if (!only.empty()) {
      bool wanted = false;
      for (const auto& o : only) wanted |= c.name.find(o) != std::string::npos;
      if (!wanted) continue;
    }
    const std::string input = c.input();
    const Outcome o = measure([&] { return c.run(input); }, timeout);
    const double size = static_cast<double>(input.size());
    std::printf("%-46s %11zu %10.1f %9.1f %9.1f %9.1f  %s\n", c.name.c_str(), input.size(), o.seconds * 1e3,
                o.peakKiB / 1024.0, o.finished ? o.seconds / size / baselinePerByte : 0.0,
                o.finished ? o.peakKiB * 1024.0 / size : 0.0, o.result.c_str());
    // Consecutive cases of one kind at four times the size: the growth.
    const std::string prefix = c.name.substr(0, c.name.find(','));
    if (c.againstPrevious && previous > 0 && o.finished)
      std::printf("%-46s time / time of the case before = %.2f\n", "", o.seconds / previous);
    else if (prefix == previousPrefix && previous > 0 && o.finished)
      std::printf("%-46s time(4n)/time(n) = %.1f\n", "", o.seconds / previous);
    previous = o.finished ? o.seconds : 0;
    previousPrefix = prefix;
  }
  return 0;
}
