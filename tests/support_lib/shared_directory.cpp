// The shared directory of a multi-workstation test, on one disk or on the test bed.
#include "support_lib/shared_directory.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#ifndef TALWYN_TESTBED_MOUNTS
#define TALWYN_TESTBED_MOUNTS ""
#endif

namespace talwyn {
namespace {

namespace fs = std::filesystem;

// Creates and removes the directory that several simulated workstations share. For one disk the
// three paths are the same scratch directory; for two mounts the directory is made through the
// first view and then awaited in the second, with the server path recorded beside them. What
// cannot run on this machine is answered with Skip, other failures with Broken, and the reason
// goes into the caller's string.
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> count{0};
  // The process id separates test programs running side by side, and the counter separates calls
  // within one program. The clock digits make a clash unlikely with a directory left by an ended
  // process that had the same id.
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++count) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// The bed's description: key=value lines (first, second, server, volume).
std::map<std::string, std::string> ReadMounts(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    // Splits at the first '=', so "a=b=c" stores "b=c" under "a". Lines without '=' are passed
    // over, and a repeated key keeps its last value. A file that cannot be opened gives an empty
    // map, which MakeOnTheBed reports as a bed that is not up.
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// A path that statfs cannot examine counts as not mounted.
bool IsFuseMount(const std::string& path) {
  struct statfs facts {};
  return statfs(path.c_str(), &facts) == 0 &&
         static_cast<uint32_t>(facts.f_type) == FUSE_SUPER_MAGIC;
}

// Why the two-mount case cannot run on this machine at all, or "".
std::string WhyNoBedHere() {
  if (geteuid() != 0) return "the two-mount case needs root (it mounts GlusterFS)";
  struct stat facts {};
  if (stat("/dev/fuse", &facts) != 0 || !S_ISCHR(facts.st_mode))
    return "the two-mount case needs /dev/fuse, which this machine lacks";
  return "";
}

BedAnswer MakeOnTheBed(const std::string& prefix, SharedDirectory& dir, std::string& why) {
  if (std::string none = WhyNoBedHere(); !none.empty()) {
    why = none;
    return BedAnswer::Skip;
  }
  const char* given = std::getenv("TALWYN_TESTBED");
  // The environment variable goes before the path built in at compile time; set but empty, it
  // counts as unset.
  const std::string mountsFile = given && *given ? given : TALWYN_TESTBED_MOUNTS;
  const auto mounts = ReadMounts(mountsFile);
  if (!mounts.count("first") || !mounts.count("second") || !mounts.count("server")) {
    why = "the GlusterFS test bed is not up (no " + mountsFile +
          "): ctest brings it up for the /TwoMounts tests (fixture SharedDirectory), or run "
          "tools/testbed/gluster_up.sh with the build's testbed directory";
    return BedAnswer::Broken;
  }
  // Both views are checked before anything is created: an unmounted mount point is an ordinary
  // local directory, and the test would quietly run there without two clients.
  for (const char* view : {"first", "second"}) {
    if (!IsFuseMount(mounts.at(view))) {
      why = "the test bed's " + std::string(view) + " view " + mounts.at(view) +
            " is not a GlusterFS mount any more";
      return BedAnswer::Broken;
    }
  }
  const std::string name = UniqueName(prefix);
  std::error_code error;
  // The result is also false when the name already exists, so an old directory is not taken over.
  if (!fs::create_directory(mounts.at("first") + "/" + name, error)) {
    why = "cannot make a directory on the test bed: " + error.message();
    return BedAnswer::Broken;
  }
  // Filled in before the wait, so that RemoveSharedDirectory can find the new directory even if
  // the wait ends in Broken.
  dir.sharing = Sharing::TwoMounts;
  dir.first = mounts.at("first") + "/" + name + "/";
  dir.second = mounts.at("second") + "/" + name + "/";
  dir.server = mounts.at("server") + "/" + name + "/";
  // The other client sees the new directory as soon as it asks the server.
  for (int waited = 0; !fs::is_directory(dir.second, error); waited += 50) {
    // Counts the sleeps alone: 200 of 50 ms make the limit of 10 seconds.
    if (waited >= 10000) {
      why = "the test bed's second view never showed " + dir.second;
      return BedAnswer::Broken;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return BedAnswer::Ready;
}

}  // namespace

std::string SharingName(const ::testing::TestParamInfo<Sharing>& info) {
  return info.param == Sharing::OneDisk ? "OneDisk" : "TwoMounts";
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Sharing.
void PrintTo(Sharing sharing, std::ostream* out) {
  *out << (sharing == Sharing::OneDisk ? "OneDisk" : "TwoMounts");
}

BedAnswer MakeSharedDirectory(Sharing sharing, const std::string& prefix, SharedDirectory& dir,
                              std::string& why) {
  // Starts from an empty record, so after an early failure RemoveSharedDirectory finds no path and
  // does nothing.
  dir = SharedDirectory{};
  if (sharing == Sharing::TwoMounts) return MakeOnTheBed(prefix, dir, why);
  std::error_code error;
  const fs::path path = fs::temp_directory_path(error) / UniqueName(prefix);
  // The first test must come first: without a temporary directory the path would be relative, and
  // the scratch directory would land in the current one.
  if (error || !fs::create_directory(path, error)) {
    why = "cannot make a scratch directory: " + error.message();
    return BedAnswer::Broken;
  }
  dir.first = dir.second = dir.server = path.string() + "/";
  return BedAnswer::Ready;
}

void RemoveSharedDirectory(SharedDirectory& dir) {
  if (dir.first.empty()) return;
  std::error_code error;
  fs::remove_all(dir.first, error);
  dir = SharedDirectory{};
}

}  // namespace talwyn
