// The cache boundary of the file layer, on one disk and across the two client mounts of the
// test bed: one process opens a file through both views, as two machines would. Locks pass
// between the views by themselves; cached pages and lengths pass only once forgotten; and
// on one disk the coherence entries do nothing at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support_lib/shared_directory.h"

namespace talwyn {
namespace {

class CoherenceTest : public ::testing::TestWithParam<Sharing> {
 protected:
  void SetUp() override {
    ResetFileLayer();
    TALWYN_MAKE_SHARED_DIRECTORY(GetParam(), "talwyn-coherence", dir);
  }
  void TearDown() override {
    for (FileHandle h : handles) Files().Close(h);
    ResetFileLayer();
    RemoveSharedDirectory(dir);
  }
  bool Cached() const { return GetParam() == Sharing::TwoMounts; }

  FileHandle Open(const std::string& path, bool create = false) {
    FileHandle h = NoHandle;
    const int result = create ? Files().Create(path, true, h) : Files().Open(path, true, h);
    EXPECT_EQ(result, DosOk) << path;
    if (h != NoHandle) handles.push_back(h);
    return h;
  }
  static int WriteAt(FileHandle h, int64_t position, const std::string& bytes) {
    int64_t at = 0;
    if (int result = Files().Seek(h, position, 0, at)) return result;
    uint32_t done = 0;
    return Files().Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), done);
  }
  static std::string ReadAt(FileHandle h, int64_t position, uint32_t count) {
    int64_t at = 0;
    std::string bytes(count, '\0');
    uint32_t done = 0;
    if (Files().Seek(h, position, 0, at) || Files().Read(h, bytes.data(), count, done))
      return "failed";
    bytes.resize(done);
    return bytes;
  }

  SharedDirectory dir;
  std::vector<FileHandle> handles;
};

TEST_P(CoherenceTest, TheFileSystemTellsWhetherItsClientsCache) {
  const FileHandle created = Open(dir.first + "NEW.DAT", true);
  const FileHandle opened = Open(dir.second + "NEW.DAT");
  EXPECT_EQ(IsClientCached(created), Cached());
  EXPECT_EQ(IsClientCached(opened), Cached());
  FileHandle copy = NoHandle;
  ASSERT_EQ(Files().Duplicate(opened, copy), DosOk);
  handles.push_back(copy);
  EXPECT_EQ(IsClientCached(copy), Cached());
  EXPECT_FALSE(IsClientCached(NoHandle));
}

// What one view wrote, a rewrite and an extension of the file, reaches a handle of the
// other view that read the file before, once that handle has forgotten its cache: the
// rewrite with its pages, the extension with its length.
TEST_P(CoherenceTest, ForgettingReadsWhatTheOtherViewWrote) {
  const std::string path = "STORE.DAT";
  const FileHandle writer = Open(dir.first + path, true);
  ASSERT_EQ(WriteAt(writer, 0, std::string(4096, 'A')), DosOk);
  const FileHandle reader = Open(dir.second + path);
  ASSERT_EQ(ReadAt(reader, 0, 4), "AAAA");

  ASSERT_EQ(WriteAt(writer, 0, std::string(4096, 'B')), DosOk);
  ASSERT_EQ(WriteAt(writer, 4096, "tail"), DosOk);
  ASSERT_EQ(Files().FlushWritten(writer), DosOk);
  if (Cached()) {
    // Without the boundary the second machine goes on reading its own old copy: the bed
    // shows the fault the boundary is there for.
    EXPECT_EQ(ReadAt(reader, 0, 4), "AAAA");
    EXPECT_EQ(ReadAt(reader, 4096, 4), "");
  }
  // Pages alone: the rewrite shows, the bytes past the length this machine knew do not.
  ASSERT_EQ(Files().ForgetCached(reader, false), DosOk);
  EXPECT_EQ(ReadAt(reader, 0, 4), "BBBB");
  if (Cached()) {
    EXPECT_EQ(ReadAt(reader, 4096, 8), "");
  }
  ASSERT_EQ(Files().ForgetCached(reader, true), DosOk);
  EXPECT_EQ(ReadAt(reader, 4096, 8), "tail");
  FileFacts facts;
  ASSERT_EQ(Files().HandleFacts(reader, facts), DosOk);
  EXPECT_EQ(facts.size, 4100);

  // A file opened again after the other view changed it starts from what the server holds.
  ASSERT_EQ(WriteAt(writer, 0, std::string(4096, 'C')), DosOk);
  EXPECT_EQ(ReadAt(Open(dir.second + path), 0, 4), "CCCC");
}

TEST_P(CoherenceTest, LocksPassBetweenTheViews) {
  const FileHandle one = Open(dir.first + "STORE.DIA", true);
  ASSERT_EQ(WriteAt(one, 0, std::string(64, '\0')), DosOk);
  const FileHandle two = Open(dir.second + "STORE.DIA");
  ASSERT_EQ(Files().LockRegion(one, 3, 26), DosOk);
  EXPECT_EQ(Files().LockRegion(two, 10, 1), DosLockViolation);
  EXPECT_EQ(ReadAt(two, 0, 8), "failed") << "a read of a range locked on the other machine";
  EXPECT_EQ(Files().LockRegion(two, 0, 1), DosOk);
  EXPECT_EQ(Files().LockRegion(one, 0, 1), DosLockViolation);
  ASSERT_EQ(Files().UnlockRegion(one, 3, 26), DosOk);
  EXPECT_EQ(Files().LockRegion(two, 3, 26), DosOk);
}

// Only files written since their last commit or flush are flushed; on one disk neither entry
// does any work, whatever the handle went through.
TEST_P(CoherenceTest, WorkOnlyWhereClientsCacheAndOnlyWhatIsNeeded) {
  const CoherenceCounts start = CoherenceWork();
  const FileHandle h = Open(dir.first + "STORE.IDX", true);
  const FileHandle other = Open(dir.second + "STORE.IDX");
  const int opens = Cached() ? 1 : 0;   // the create starts empty; the open forgets
  EXPECT_EQ(CoherenceWork().forgets - start.forgets, opens);
  EXPECT_EQ(CoherenceWork().lengths - start.lengths, opens);

  EXPECT_EQ(Files().FlushWritten(h), DosOk);   // nothing written yet
  EXPECT_EQ(CoherenceWork().flushes, start.flushes);
  ASSERT_EQ(WriteAt(h, 0, "page"), DosOk);
  EXPECT_EQ(Files().FlushWritten(other), DosOk);   // not written through this handle
  EXPECT_EQ(Files().FlushWritten(h), DosOk);
  EXPECT_EQ(Files().FlushWritten(h), DosOk);   // flushed already
  EXPECT_EQ(CoherenceWork().flushes - start.flushes, Cached() ? 1 : 0);
  ASSERT_EQ(WriteAt(h, 0, "PAGE"), DosOk);
  ASSERT_EQ(Files().Commit(h), DosOk);
  EXPECT_EQ(Files().FlushWritten(h), DosOk);   // the commit forced it
  EXPECT_EQ(CoherenceWork().flushes - start.flushes, Cached() ? 1 : 0);

  EXPECT_EQ(Files().ForgetCached(other, false), DosOk);
  EXPECT_EQ(CoherenceWork().forgets - start.forgets, Cached() ? 2 : 0);
  EXPECT_EQ(CoherenceWork().lengths - start.lengths, Cached() ? 1 : 0);
  EXPECT_EQ(Files().ForgetCached(NoHandle, true), DosInvalidHandle);
  EXPECT_EQ(Files().FlushWritten(12345), DosInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(Sharing, CoherenceTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn
