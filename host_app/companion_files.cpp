#include "host_app/companion_files.h"

#include "platform/core/log.h"
#include "platform/files/file_manager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace hostapp {

namespace {

void putBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  putBE16(out, static_cast<uint16_t>(v >> 16));
  putBE16(out, static_cast<uint16_t>(v));
}
void putTag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

// An integer sample rate as the 80-bit IEEE extended number AIFF stores.
void putExtended(std::vector<uint8_t>& out, uint32_t rate) {
  // Finds the highest set bit, which the format wants at the top of the mantissa. For 22050 that
  // is bit 14: the exponent field becomes 16397 and the mantissa is 22050 shifted left by 49.
  int exponent = 31;
  while (exponent > 0 && !(rate & (1u << exponent))) --exponent;
  putBE16(out, static_cast<uint16_t>(16383 + exponent));
  const uint64_t mantissa = static_cast<uint64_t>(rate) << (63 - exponent);
  putBE32(out, static_cast<uint32_t>(mantissa >> 32));
  putBE32(out, static_cast<uint32_t>(mantissa));
}

// The inversions before and after cancel between calls, so passing an earlier result as crc
// continues it over further bytes. The table is built once, on the first call.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t adler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void putPngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  putBE32(out, static_cast<uint32_t>(data.size()));
  // An index rather than a pointer, because the appends below may reallocate. It is taken after
  // the length field, since the checksum covers the type and the data but not the length.
  const size_t start = out.size();
  putTag(out, type);
  out.insert(out.end(), data.begin(), data.end());
  putBE32(out, crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks: valid for every
// reader, and the picture is small.
std::vector<uint8_t> zlibStored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out{0x78, 0x01};
  size_t pos = 0;
  // The body runs at least once, so empty input still gets the final block a deflate stream must
  // have.
  do {
    // A stored block's length has 16 bits. The picture's 128 rows of 385 bytes make 49280, so it
    // fits in one block.
    const size_t len = std::min<size_t>(raw.size() - pos, 65535);
    const bool last = pos + len == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(static_cast<uint8_t>(len >> 8));
    // The length is repeated with its bits inverted, low byte first again: 49280 is written as 80
    // C0, then 7F 3F.
    out.push_back(static_cast<uint8_t>(~len));
    out.push_back(static_cast<uint8_t>(~len >> 8));
    out.insert(out.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + len));
    pos += len;
  } while (pos < raw.size());
  // The checksum is of the uncompressed bytes and is big-endian, unlike the block lengths.
  putBE32(out, adler32(raw));
  return out;
}

void installOne(const char* devicePath, const std::vector<uint8_t>& bytes) {
  if (platform::fileExists(devicePath)) return;
  platform::createDirectory(kCompanionBundle, true);
  if (auto ec = platform::writeFileAtomically(devicePath, bytes))
    platform::LogError("could not install %@: %@", devicePath, ec.message());
}

}  // namespace

std::vector<uint8_t> completionChimeAiff() {
  constexpr uint32_t kRate = 22050;
  constexpr double kSeconds = 0.6;
  const uint32_t frames = static_cast<uint32_t>(kRate * kSeconds);
  // Two bell-like notes, the second entering after 120 ms, each decaying.
  std::vector<uint8_t> samples;
  samples.reserve(frames * 2);
  const double pi = std::acos(-1.0);
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0.5 * std::exp(-6.0 * t) * std::sin(2 * pi * 1318.51 * t);
    if (t >= 0.12) {
      // The second note runs on its own clock, so its sine begins at zero and it enters without a
      // jump.
      const double u = t - 0.12;
      v += 0.45 * std::exp(-5.0 * u) * std::sin(2 * pi * 1760.0 * u);
    }
    // A 5 ms fade at either end keeps the edges from clicking.
    const double edge = std::min({1.0, t / 0.005, (kSeconds - t) / 0.005});
    // The two notes peak below 0.5 + 0.45, and the 0.9 leaves more headroom, so the rounded value
    // fits 16 signed bits.
    putBE16(samples, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * edge * 32767 * 0.9))));
  }

  std::vector<uint8_t> comm;
  putBE16(comm, 1);       // channels
  putBE32(comm, frames);  // sample frames
  putBE16(comm, 16);      // bits per sample
  putExtended(comm, kRate);

  std::vector<uint8_t> out;
  putTag(out, "FORM");
  // Counts what follows this field: the form type, two chunk headers of 8, the COMM data, the 8
  // bytes of offset and block size, and the samples. With 13230 frames that is 4 + 8 + 18 + 8 + 8
  // + 26460 = 26506. Both chunks have even length, so no pad byte is needed.
  putBE32(out, static_cast<uint32_t>(4 + 8 + comm.size() + 8 + 8 + samples.size()));
  putTag(out, "AIFF");
  putTag(out, "COMM");
  putBE32(out, static_cast<uint32_t>(comm.size()));
  out.insert(out.end(), comm.begin(), comm.end());
  putTag(out, "SSND");
  putBE32(out, static_cast<uint32_t>(8 + samples.size()));
  putBE32(out, 0);  // offset
  putBE32(out, 0);  // block size
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

std::vector<uint8_t> genericArtworkPng() {
  constexpr int kSize = 128;
  std::vector<uint8_t> raw;
  raw.reserve(kSize * (1 + kSize * 3));
  // The centre is 63.5, between two pixels, which keeps the record symmetrical.
  const double c = (kSize - 1) / 2.0;
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < kSize; ++x) {
      const double r = std::hypot(x - c, y - c);
      // Background: a diagonal gradient from slate to violet.
      double red = 40 + 60.0 * (x + y) / (2 * kSize), green = 44 + 20.0 * y / kSize, blue = 70 + 80.0 * x / kSize;
      if (r < 54) {  // the record, with faint grooves and a label
        // Whole radii divisible by 4 are lighter, giving rings one pixel wide. The label and the
        // hole are painted over them afterwards, so the tests must go from the larger radius to
        // the smaller.
        const double groove = (static_cast<int>(r) % 4 == 0) ? 14 : 0;
        red = green = blue = 24 + groove;
        if (r < 18) red = 230, green = 170, blue = 60;
        if (r < 3) red = green = blue = 20;
      }
      raw.push_back(static_cast<uint8_t>(red));
      raw.push_back(static_cast<uint8_t>(green));
      raw.push_back(static_cast<uint8_t>(blue));
    }
  }

  std::vector<uint8_t> ihdr;
  putBE32(ihdr, kSize);
  putBE32(ihdr, kSize);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter set, no interlace

  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  putPngChunk(out, "IHDR", ihdr);
  putPngChunk(out, "IDAT", zlibStored(raw));
  putPngChunk(out, "IEND", {});
  return out;
}

void installCompanionFiles() {
  // The bytes are built before installOne looks for the file, so that work is done even when
  // nothing gets written.
  installOne(kCompletionSoundPath, completionChimeAiff());
  installOne(kGenericArtworkPath, genericArtworkPng());
}

}  // namespace hostapp
