// The memory reading takes at its peak, counted on the heap (every
// operator new of this program), against the bound the readers keep:
// kPlistMemoryFactor times the input and kPlistMemorySlack.  Containers of
// many small children are the worst case: growing one by doubling (and
// then trimming it) held up to three times its final size at once.
#include "platform/plist/plist_codec.h"
#include "platform/plist/plist_limits.h"
#include "tests/support/plist_samples.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<uint64_t> heapInUse{0};
std::atomic<uint64_t> heapPeak{0};

void* allocate(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const uint64_t now = heapInUse += malloc_usable_size(p);
  uint64_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  heapInUse -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The heap reading bytes takes at its peak, beyond what was in use before.
uint64_t peakOfReading(const std::string& bytes) {
  const uint64_t before = heapInUse.load();
  heapPeak = before;
  auto value = platform::parsePlist(bytes);
  EXPECT_TRUE(value);
  return heapPeak.load() - before;
}

TEST(PlistMemoryTest, ReadingXmlPeaksWithinTheBoundForEveryShape) {
  // One past a power of two, where doubling overshoots most.
  constexpr size_t kCount = (size_t{1} << 19) + 1;
  const std::string cases[] = {
      ferrox::test::xmlPlist("<array>" + repeated("<true/>", kCount) + "</array>"),
      ferrox::test::xmlPlist("<array>" + repeated("<dict/>", kCount) + "</array>"),
      ferrox::test::manyKeysXmlPlist(kCount),
      ferrox::test::xmlPlist(repeated("<array>", 1000) + repeated("<true/>", kCount) + repeated("</array>", 1000)),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 80));
    const uint64_t peak = peakOfReading(bytes);
    const uint64_t bound = bytes.size() * platform::kPlistMemoryFactor + platform::kPlistMemorySlack;
    EXPECT_LE(peak, bound) << peak / static_cast<double>(bytes.size()) << " times the input";
  }
}

}  // namespace
