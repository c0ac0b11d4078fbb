// The Debian package and the build without tests: the package made with
// CPack from this build tree, installed into a throw-away root with dpkg,
// runs from there; a configuration with FERROX_TESTS and FERROX_BENCH off
// looks for none of the test libraries.
// ferrox-test-lock: install  (packages from the one build tree)
#include "tests/support/bus_fixture.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace ferrox::test {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path buildDir() { return fs::path(binDir()).parent_path(); }

bool onPath(const std::string& program) {
  return runProgram({"sh", "-c", "command -v " + program}).status == 0;
}

class PackageTest : public DeviceTest {};

TEST_F(PackageTest, TheDebInstalledIntoAnEmptyRootRunsFromThere) {
  if (!onPath("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed: no package is made";
  // The package of this build, made in a directory of the test's own.
  const fs::path work = fs::path(root_) / "package";
  auto r = runProgram({"cpack", "--config", (buildDir() / "CPackConfig.cmake").string(), "-B", work.string()},
                      {}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(work))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << r.out;
  EXPECT_TRUE(std::regex_match(deb.filename().string(), std::regex(R"(ferrox_\d+\.\d+\.\d+_[a-z0-9]+\.deb)")))
      << deb;

  r = runProgram({"dpkg-deb", "--field", deb.string(), "Depends"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* depends : {"ffmpeg", "libc6 (>=", "libcurl4", "libsystemd0", "libsqlite3-0"})
    EXPECT_NE(r.out.find(depends), std::string::npos) << depends << " in " << r.out;

  // A root with an empty package database: nothing is installed there, so
  // the dependencies cannot be met.  Unpacked, not configured: the one
  // maintainer script (CPack's ldconfig call) would run chrooted into a
  // root without a shell.
  const fs::path target = fs::path(root_) / "target";
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"})
    fs::create_directories(target / dir);
  std::ofstream(target / "var/lib/dpkg/status").close();
  r = runProgram({"dpkg", "--root=" + target.string(), "--force-depends", "--force-not-root", "--force-bad-path",
                  "--log=/dev/null", "--unpack", deb.string()},
                 {}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = runProgram({"dpkg-query", "--admindir=" + (target / "var/lib/dpkg").string(), "-W", "-f", "${Package} ${Status}",
                  "ferrox"});
  EXPECT_EQ(r.out, "ferrox install ok unpacked") << r.err;

  for (const char* file :
       {"usr/bin/ferrox-host", "usr/bin/pivane", "usr/lib/ferrox/libferrox.so", "usr/lib/ferrox/libferrox-platform.so",
        "usr/share/dbus-1/services/org.brel.ferrox.service", "usr/lib/systemd/user/ferrox.service",
        "usr/share/dbus-1/interfaces/org.brel.MessageCenter.xml",
        "usr/share/dbus-1/interfaces/org.brel.ferrox.Downloads.xml", "usr/share/man/man1/ferrox-host.1.gz",
        "usr/share/man/man1/pivane.1.gz", "usr/share/bash-completion/completions/pivane",
        "usr/share/doc/ferrox/copyright"})
    EXPECT_TRUE(fs::is_regular_file(target / file)) << file;
  // The files name the host where the package puts it on the machine.
  EXPECT_NE(readText(target / "usr/share/dbus-1/services/org.brel.ferrox.service").find("\nExec=/usr/bin/ferrox-host\n"),
            std::string::npos);
  EXPECT_NE(readText(target / "usr/lib/systemd/user/ferrox.service").find("\nExecStart=/usr/bin/ferrox-host\n"),
            std::string::npos);

  // Stripped programs and libraries.
  for (const char* file : {"usr/bin/ferrox-host", "usr/bin/pivane", "usr/lib/ferrox/libferrox.so"}) {
    r = runProgram({"readelf", "-S", "-W", (target / file).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(".symtab"), std::string::npos) << file;
    EXPECT_EQ(r.out.find(".debug_info"), std::string::npos) << file;
  }

  // Both programs run from the root: the host finds its libraries through
  // its relative run path, not through the build tree's.
  for (const char* program : {"usr/bin/pivane", "usr/bin/ferrox-host"}) {
    r = runProgram({(target / program).string(), "--version"}, {"LD_LIBRARY_PATH="});
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    EXPECT_EQ(r.out, "ferrox " FERROX_VERSION "\n") << program;
  }
  r = runProgram({"readelf", "-d", (target / "usr/bin/ferrox-host").string()});
  EXPECT_NE(r.out.find("[$ORIGIN/../lib/ferrox]"), std::string::npos) << r.out;
}

TEST_F(PackageTest, ABuildWithoutTestsLooksForNoTestLibrary) {
  const fs::path dir = fs::path(root_) / "runtime-build";
  const auto r = runProgram({"cmake", "-S", FERROX_SOURCE_DIR, "-B", dir.string(), "-G", "Ninja",
                             "-DFERROX_TESTS=OFF", "-DFERROX_BENCH=OFF"},
                            {}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // What configuring looked for is in the cache (found or not).
  const std::string cache = readText(dir / "CMakeCache.txt");
  ASSERT_NE(cache.find("CURL_FOUND"), std::string::npos) << "the cache records what was looked for";
  for (const char* entry : {"PLIST_", "HTTPLIB_", "GTest_DIR", "GTEST_", "benchmark_DIR"})
    EXPECT_EQ(cache.find(entry), std::string::npos) << entry;
}

}  // namespace
}  // namespace ferrox::test
