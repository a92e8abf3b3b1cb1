// Store files deleted or replaced while workstations have the store open (the data
// directory removed, a copy put in a file's place, the dialog file deleted), with real
// processes: the next change fails at the exclusive lock (its dialog file gone) or is never
// confirmed (its files gone, or gone during the change); the code is one the error box
// shows.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/workstation_child.h"

namespace talwyn::nettest {
namespace {

namespace fs = std::filesystem;

class RemovedFilesTest : public NetTest {
 protected:
  std::string Store() const { return dir + "MAIL"; }

  void MakeStore(int records) {
    MakeStoreByWorkstation(AsNumber(25), Store(), records, 0);
  }
};

// What is done to the store while both workstations have it open.
void RemoveDirectoryWhole(const std::string& dir) { fs::remove_all(dir); }
void ReplaceIndexByACopy(const std::string& dir) {
  fs::copy_file(dir + "MAIL.IDX", dir + "COPY.IDX");
  fs::rename(dir + "COPY.IDX", dir + "MAIL.IDX");
}
void DeleteTheDialogFile(const std::string& dir) { fs::remove(dir + "MAIL.DIA"); }

// Taking the exclusive lock tests the dialog file, the notices of a change all three.
struct Removal {
  const char* what;
  void (*remove)(const std::string& dir);
  bool refusedAtLock;
};
const Removal removals[] = {{"the data directory removed", RemoveDirectoryWhole, true},
                            {"the index file replaced by a copy", ReplaceIndexByACopy, false},
                            {"the dialog file deleted", DeleteTheDialogFile, true}};

TEST_F(RemovedFilesTest, TheNextChangeOfEveryWorkstationIsNeverConfirmed) {
  ASSERT_EQ(EngineErrorClassOf(10306), 4);   // the error box shows it; never taken as done
  for (const Removal& r : removals) {
    SCOPED_TRACE(r.what);
    MakeStore(4);
    Workstation one = StartWorkstation(AsNumber(1), Store());
    Workstation two = StartWorkstation(AsNumber(2), Store());
    ASSERT_EQ(Order(one, "open"), "0");
    ASSERT_EQ(Order(two, "open"), "0");
    r.remove(dir);
    for (Workstation* w : {&one, &two}) {
      if (r.refusedAtLock) {
        EXPECT_EQ(Order(*w, "lock"), "10306");
        EXPECT_EQ(Order(*w, "lock"), "10306") << "every attempt says so";
        EXPECT_EQ(Order(*w, "add LOST"), "10376") << "no lock was kept";
      } else {
        EXPECT_EQ(Order(*w, "lock"), "0");
        EXPECT_EQ(Order(*w, "add LOST" + std::to_string(w->number)), "0");
        EXPECT_EQ(Order(*w, "unlock"), "10306");
        EXPECT_EQ(Order(*w, "unlock"), "10306") << "every attempt says so";
      }
      EXPECT_EQ(Order(*w, "count").substr(0, 2), "0 ") << "reads go on: they pay nothing for the check";
      EXPECT_EQ(Order(*w, "close"), "0");
      EXPECT_EQ(Stop(*w), 0);
    }
    RemoveDirectory(dir);
    dir = MakeTempDirectory();
  }
}

// The files go while a workstation is in the middle of a change: the change is made into
// files no path names, but it is never confirmed: the lock cannot be given up, every
// attempt says why, and the other workstation's next change is refused as well.
TEST_F(RemovedFilesTest, AChangeWhoseFilesWentIsNeverConfirmed) {
  for (const Removal& r : removals) {
    SCOPED_TRACE(r.what);
    MakeStore(4);
    Workstation one = StartWorkstation(AsNumber(1), Store());
    Workstation two = StartWorkstation(AsNumber(2), Store());
    ASSERT_EQ(Order(one, "open"), "0");
    ASSERT_EQ(Order(two, "open"), "0");
    ASSERT_EQ(Order(one, "lock"), "0");
    ASSERT_EQ(Order(one, "add NEW1"), "0");
    r.remove(dir);
    EXPECT_EQ(Order(one, "add NEW2"), "0");
    EXPECT_EQ(Order(one, "unlock"), "10306");
    EXPECT_EQ(Order(one, "unlock"), "10306");
    EXPECT_EQ(Order(one, "close"), "0");
    if (r.refusedAtLock) {
      EXPECT_EQ(Order(two, "lock"), "10306");
    } else {
      // A lock under which nothing is changed confirms nothing: it goes without a word.
      EXPECT_EQ(Order(two, "lock"), "0");
      EXPECT_EQ(Order(two, "unlock"), "0");
      EXPECT_EQ(Order(two, "lock"), "0");
      EXPECT_EQ(Order(two, "add NEW3"), "0");
      EXPECT_EQ(Order(two, "unlock"), "10306");
    }
    EXPECT_EQ(Order(two, "close"), "0");
    EXPECT_EQ(Stop(one), 0);
    EXPECT_EQ(Stop(two), 0);
    RemoveDirectory(dir);
    dir = MakeTempDirectory();
  }
}

// A change made after SharedEndChange or SharedAbandonChange, under the same exclusive
// lock, is confirmed only where the lock's end would be: once the files are found in place.
// With the files in place the lock's end makes it whole; with one gone nothing of it reaches
// the data file (which the path still names when only the index or the dialog file went),
// and the lock cannot be given up.
TEST_F(RemovedFilesTest, AChangeAfterAnEndedOneIsNeverConfirmedIntoFilesThatWent) {
  const Removal nothing = {"nothing removed", [](const std::string&) {}, false};
  for (const char* first : {"end", "abandon"}) {
    for (const Removal* r : {&nothing, &removals[0], &removals[1], &removals[2]}) {
      SCOPED_TRACE(std::string(first) + ", " + r->what);
      const bool inPlace = r == &nothing;
      MakeStore(4);
      Workstation one = StartWorkstation(AsNumber(1), Store());
      ASSERT_EQ(Order(one, "open"), "0");
      ASSERT_EQ(Order(one, "lock"), "0");
      ASSERT_EQ(Order(one, "add FIRST"), "0");
      ASSERT_EQ(Order(one, first), "0");
      r->remove(dir);
      const std::vector<uint8_t> data = FileBytes(dir + "MAIL.DAT");
      EXPECT_EQ(Order(one, "add AFTER"), "0");
      EXPECT_EQ(FileBytes(dir + "MAIL.DAT"), data) << "nothing made whole by the call alone";
      if (inPlace) {
        EXPECT_EQ(Order(one, "unlock"), "0");
        // After an end its record follows the first change's; after a rollback it takes
        // the record the rolled-back one had.
        EXPECT_EQ(Order(one, "find AFTER"), std::string(first) == "end" ? "0 6" : "0 5");
      } else {
        EXPECT_EQ(Order(one, "end"), "10306");
        EXPECT_EQ(Order(one, "unlock"), "10306");
        EXPECT_EQ(FileBytes(dir + "MAIL.DAT"), data);
      }
      EXPECT_EQ(Order(one, "close"), "0");
      EXPECT_EQ(Stop(one), 0);
      RemoveDirectory(dir);
      dir = MakeTempDirectory();
    }
  }
}

// A workstation that starts after the dialog file was deleted makes a new one; the one that
// still holds the old file cannot change the store behind the new one's locks.
TEST_F(RemovedFilesTest, AWorkstationOnADeletedDialogFileCannotChangeBehindANewOne) {
  MakeStore(2);
  Workstation old = StartWorkstation(AsNumber(1), Store());
  ASSERT_EQ(Order(old, "open"), "0");
  DeleteTheDialogFile(dir);
  Workstation later = StartWorkstation(AsNumber(2), Store());
  ASSERT_EQ(Order(later, "open"), "0");
  ASSERT_EQ(Order(later, "lock"), "0");
  EXPECT_EQ(Order(old, "lock"), "10306");
  ASSERT_EQ(Order(later, "add LATER"), "0");
  ASSERT_EQ(Order(later, "unlock"), "0");
  EXPECT_EQ(Order(later, "count"), "0 3");
  EXPECT_EQ(Order(later, "close"), "0");
  EXPECT_EQ(Order(old, "close"), "0");
  EXPECT_EQ(Stop(old), 0);
  EXPECT_EQ(Stop(later), 0);
}

}  // namespace
}  // namespace talwyn::nettest
