// The index pass sorts the entries and loads each index bottom-up; when the heap has no
// room for sorting or the scratch file fails, it inserts them one by one. Whichever way it
// goes, the store comes out the same: the same data file to the byte (records, the free
// chain of the rejected ones), the same message file, the same entries in every index, and
// no scratch file left behind, also after a crash that left one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rebuild/rebuild.h"
#include "rebuild_fixture.h"

namespace talwyn::rebuildtest {
namespace {

// Two keys without duplicates: the name, then a line; many records share one or the other.
void NameAndLine(std::string& key, const uint8_t* record, int16_t k) {
  key = k == 1 ? TextAt(record, 4, 18) : TextAt(record, 23, 11);
}

struct StoreKind {
  const char* what;
  std::vector<StoreRecord> records;
  int32_t length;
  IndexSpecification keys;
  int16_t keyCount;
  BuildKeyProc buildKey;
  bool indexEmptyKeys;
};

std::vector<StoreKind> Kinds() {
  std::vector<StoreKind> kinds;
  kinds.push_back({"mail", MixedMail(3000), MailLength, MailKeys(), 2, MailKey, false});
  std::vector<StoreRecord> twoKeys, empties;
  for (int i = 0; i < 3000; ++i) {
    std::string r = UserRecordBytes("U" + std::to_string(i % 1700));
    PutText(r, 23, "L" + std::to_string(i % 900));
    twoKeys.push_back({r, i % 13 == 5 ? Fate::Removed : Fate::Live});
    std::string u = UserRecordBytes(i % 4 == 1 ? "" : "N" + std::to_string(i));
    u[30] = static_cast<char>(i & 0x7F);
    empties.push_back({u});
  }
  kinds.push_back({"two keys without duplicates", twoKeys, UserLength,
                   MakeIndexSpecification({{18, 0}, {11, 0}}), 2, NameAndLine, false});
  kinds.push_back({"empty keys indexed", empties, UserLength, UserKeys(), 1, UserKey, true});
  return kinds;
}

// Scratch files made, seen through the file layer.
int sortCreates = 0;
int CreateCounting(const std::string& path, bool shared, FileHandle& handle) {
  if (path.ends_with(".SORT")) ++sortCreates;
  return PosixFiles().Create(path, shared, handle);
}

struct Result {
  std::string data, message;
  std::vector<std::vector<VerifiedEntry>> entries;
};

class SortedIndexTest : public RebuildTest {
 protected:
  // The rebuild with only `heapFree` bytes of heap left to it (0: all there is).
  void RebuildKind(const StoreKind& kind, int64_t heapFree) {
    int64_t reserved = 0;
    if (heapFree > 0) {
      reserved = HeapFreeTotal() - heapFree;
      ASSERT_TRUE(HeapReserve(reserved));
    }
    Rebuild().IndexEmptyKeys = kind.indexEmptyKeys;
    ReconstructFileblock(name, kind.length, kind.keyCount, kind.keys, kind.buildKey);
    if (reserved > 0) HeapRelease(reserved);
  }

  Result Outcome() {
    Result r;
    FileblockContents contents;
    SoundRecords(&contents);
    r.data = FileBytes(Path("DAT"));
    r.message = FileBytes(Path("MSG"));
    for (const VerifiedIndex& ix : contents.indexes) r.entries.push_back(ix.entries);
    EXPECT_FALSE(Exists(Path("SORT")));
    return r;
  }

  void ExpectSame(const Result& a, const Result& b) {
    EXPECT_TRUE(a.data == b.data) << "data files differ";
    EXPECT_TRUE(a.message == b.message) << "message files differ";
    EXPECT_TRUE(a.entries == b.entries) << "entries differ";
  }
};

TEST_F(SortedIndexTest, SortedSpilledAndOneByOneGiveTheSameStore) {
  struct Way {
    const char* what;
    int64_t heapFree;
    bool scratch;
  };
  const Way ways[] = {{"one by one", 12000, false},
                      {"sorted in the heap", 0, false},
                      {"sorted through the scratch file", 48000, true}};
  for (const StoreKind& kind : Kinds()) {
    SCOPED_TRACE(kind.what);
    Result first;
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      std::filesystem::remove(Path("MSG"));
      MakeStore(kind.records, kind.length, kind.keys, kind.keyCount, kind.buildKey);
      sortCreates = 0;
      Files().Create = CreateCounting;
      RebuildKind(kind, way.heapFree);
      ResetFileLayer();
      ASSERT_TRUE(EngineOk()) << EngineError();
      EXPECT_EQ(sortCreates > 0, way.scratch);
      const Result r = Outcome();
      if (&way == &ways[0]) {
        first = r;
      } else {
        ExpectSame(r, first);
      }
    }
    if (kind.keys[0].AllowDuplicates == 0) {
      EXPECT_FALSE(first.message.empty()) << "records were rejected";
    }
  }
}

// A scratch file that cannot be written (a full disk): the copy goes on and the entries are
// inserted one by one. One that cannot be read back: the rebuild fails with the read's code
// and the next one brings the whole store back.
FileHandle sortHandle = NoHandle;
bool failSortReads = false;
int CreateWatching(const std::string& path, bool shared, FileHandle& handle) {
  const int error = PosixFiles().Create(path, shared, handle);
  if (error == DosOk && path.ends_with(".SORT")) sortHandle = handle;
  return error;
}
int WriteFailingOnSort(FileHandle handle, const void* buffer, uint32_t count, uint32_t& done) {
  if (handle == sortHandle && !failSortReads) {
    done = 0;
    return DosDiskFull;
  }
  return PosixFiles().Write(handle, buffer, count, done);
}
int ReadFailingOnSort(FileHandle handle, void* buffer, uint32_t count, uint32_t& done) {
  if (handle == sortHandle && failSortReads) {
    done = 0;
    return DosGeneralFailure;
  }
  return PosixFiles().Read(handle, buffer, count, done);
}
int WriteAtFailingOnSort(FileHandle handle, int64_t position, const void* buffer,
                         uint32_t count, uint32_t& done) {
  if (handle == sortHandle && !failSortReads) {
    done = 0;
    return DosDiskFull;
  }
  return PosixFiles().WriteAt(handle, position, buffer, count, done);
}
int ReadAtFailingOnSort(FileHandle handle, int64_t position, void* buffer, uint32_t count,
                        uint32_t& done) {
  if (handle == sortHandle && failSortReads) {
    done = 0;
    return DosGeneralFailure;
  }
  return PosixFiles().ReadAt(handle, position, buffer, count, done);
}

TEST_F(SortedIndexTest, AFailingScratchFileNeverCostsARecord) {
  const StoreKind kind = Kinds()[0];
  MakeStore(kind.records, kind.length, kind.keys, kind.keyCount, kind.buildKey);
  RebuildKind(kind, 12000);   // one by one
  ASSERT_TRUE(EngineOk()) << EngineError();
  const Result expected = Outcome();

  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "reads fail" : "writes fail");
    MakeStore(kind.records, kind.length, kind.keys, kind.keyCount, kind.buildKey);
    sortHandle = NoHandle;
    failSortReads = reads;
    Files().Create = CreateWatching;
    Files().Write = WriteFailingOnSort;
    Files().Read = ReadFailingOnSort;
    Files().WriteAt = WriteAtFailingOnSort;
    Files().ReadAt = ReadAtFailingOnSort;
    RebuildKind(kind, 48000);
    const bool ok = EngineOk();
    ResetFileLayer();
    EXPECT_NE(sortHandle, NoHandle) << "the scratch file was used";
    EXPECT_FALSE(Exists(Path("SORT")));
    if (reads) {
      EXPECT_FALSE(ok);
      EXPECT_NE(EngineErrorClass(), 1) << EngineError();
      EXPECT_EQ(OpenOutcome(), 10010);
      RebuildMail();
      ASSERT_TRUE(EngineOk()) << EngineError();
    } else {
      ASSERT_TRUE(ok) << EngineError();
    }
    ExpectSame(Outcome(), expected);
  }
}

TEST_F(SortedIndexTest, AScratchFileLeftBehindIsNoHindrance) {
  const StoreKind kind = Kinds()[0];
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory of that name" : "a file");
    MakeStore(kind.records, kind.length, kind.keys, kind.keyCount, kind.buildKey);
    if (directory) {
      std::filesystem::create_directory(Path("SORT"));
    } else {
      WriteBytes(Path("SORT"), std::string(100000, '\x5A'));
    }
    RebuildKind(kind, 48000);
    ASSERT_TRUE(EngineOk()) << EngineError();
    FileblockContents contents;
    EXPECT_EQ(SoundRecords(&contents), LiveBytes(kind.records));
    EXPECT_EQ(Exists(Path("SORT")), directory) << "a directory is not ours to remove";
    std::filesystem::remove_all(Path("SORT"));
  }
}

// Killed while the scratch file holds runs, in the copy and in the index pass: the next
// rebuild brings every record back and removes what the dead one left.
TEST_F(SortedIndexTest, KilledWithTheScratchFileInUseLosesNoRecord) {
  const StoreKind kind = Kinds()[0];
  struct Stop {
    int16_t key;      // 0: the copy, k: index k
    int32_t record;
  };
  static Stop stop;
  for (const Stop point : {Stop{0, 2500}, Stop{1, 1}}) {
    SCOPED_TRACE("key " + std::to_string(point.key));
    MakeStore(kind.records, kind.length, kind.keys, kind.keyCount, kind.buildKey);
    stop = point;
    Rebuild().RebuildProgress = [](int16_t k, int32_t read, int32_t, const uint8_t*, int32_t) {
      if (k == stop.key && read >= stop.record) ::kill(::getpid(), SIGKILL);
    };
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      RebuildKind(kind, 48000);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Rebuild().RebuildProgress = nullptr;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Exists(Path("SORT"))) << "killed with runs in the scratch file";
    EXPECT_EQ(OpenOutcome(), 10010);
    RebuildMail();
    ASSERT_TRUE(EngineOk()) << EngineError();
    EXPECT_EQ(SoundRecords(), LiveBytes(kind.records));
    EXPECT_FALSE(Exists(Path("SORT")));
  }
}

}  // namespace
}  // namespace talwyn::rebuildtest
