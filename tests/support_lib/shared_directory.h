// The data directory that a test of several workstations shares, as each workstation sees
// it: on one disk, or through the two client mounts of the GlusterFS test bed (two FUSE
// clients, as two machines have; tools/testbed). Workstation 1, and every odd-numbered one,
// goes through the first view, workstation 2 and every even-numbered one through the second.
//
// Tests take the kind as their value parameter, instantiated with
//   ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName
// so that the two-mount runs end in "/TwoMounts": ctest gives those the test bed (its
// SharedDirectory fixture, tests/CMakeLists.txt). Where the bed cannot exist (not root, no
// /dev/fuse) they skip and say why; anywhere else a bed that is not up is a failure.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace talwyn {

enum class Sharing { OneDisk, TwoMounts };
std::string SharingName(const ::testing::TestParamInfo<Sharing>& info);
void PrintTo(Sharing sharing, std::ostream* out);

struct SharedDirectory {
  Sharing sharing = Sharing::OneDisk;
  std::string first;    // each ends in '/'
  std::string second;
  // Where the test itself reads what the files hold: the brick of the bed, past every
  // client's cache. Files are written only through the views.
  std::string server;
  const std::string& ForWorkstation(int ws) const { return ws % 2 != 0 ? first : second; }
};

enum class BedAnswer { Ready, Skip, Broken };
// A fresh, empty directory whose name begins with prefix; why tells what stood in the way.
BedAnswer MakeSharedDirectory(Sharing sharing, const std::string& prefix, SharedDirectory& dir,
                              std::string& why);
// Removes the directory and everything in it (through the first view); safe to repeat.
void RemoveSharedDirectory(SharedDirectory& dir);

// For a fixture's SetUp: makes dir, or skips or fails the test with the reason.
#define TALWYN_MAKE_SHARED_DIRECTORY(sharing, prefix, dir)                      \
  do {                                                                          \
    std::string why_;                                                           \
    switch (::talwyn::MakeSharedDirectory((sharing), (prefix), (dir), why_)) {  \
      case ::talwyn::BedAnswer::Skip: GTEST_SKIP() << why_;                     \
      case ::talwyn::BedAnswer::Broken: FAIL() << why_;                         \
      case ::talwyn::BedAnswer::Ready: break;                                   \
    }                                                                           \
  } while (false)

}  // namespace talwyn
