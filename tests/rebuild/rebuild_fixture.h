// Shared fixture of the rebuild tests: a scratch data directory with a started engine and a
// page stack, MAIL- and MAILUSER-shaped stores built through the engine, their key
// builders, and a look at the result through the verifier.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "rebuild/rebuild.h"
#include "verify/verify.h"

namespace talwyn::rebuildtest {

constexpr int32_t MailLength = 533;
constexpr int32_t UserLength = 35;

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// A string[n] field: length byte, then the characters.
inline void PutText(std::string& record, std::size_t at, const std::string& text) {
  record[at] = static_cast<char>(text.size());
  record.replace(at + 1, text.size(), text);
}
inline std::string TextAt(const uint8_t* record, std::size_t at, std::size_t max) {
  const std::size_t n = std::min<std::size_t>(record[at], max);
  return std::string(reinterpret_cast<const char*>(record + at + 1), n);
}

// A message: status 'C' or 'O', the mailbox, and a line that tells records apart.
inline std::string MailRecordBytes(char status, const std::string& mailbox,
                                   const std::string& line) {
  std::string r(MailLength, '\0');
  r[4] = status;
  PutText(r, 5, mailbox);
  PutText(r, 32, line);
  return r;
}
inline std::string UserRecordBytes(const std::string& name) {
  std::string r(UserLength, '\0');
  PutText(r, 4, name);
  return r;
}

// Key 1: current mail, key 2: old mail, the mailbox name; any other status: no key.
inline void MailKey(std::string& key, const uint8_t* record, int16_t k) {
  key.clear();
  if ((k == 1 && record[4] == 'C') || (k == 2 && record[4] == 'O'))
    key = TextAt(record, 5, 18);
}
inline void UserKey(std::string& key, const uint8_t* record, int16_t k) {
  key.clear();
  if (k == 1) key = TextAt(record, 4, 18);
}

inline IndexSpecification MailKeys() { return MakeIndexSpecification({{18, 1}, {18, 1}}); }
inline IndexSpecification UserKeys() { return MakeIndexSpecification({{18, 0}}); }

// What a record of the original store becomes before the rebuild.
enum class Fate { Live, Removed, Killed };
struct StoreRecord {
  std::string bytes;
  Fate fate = Fate::Live;
};

class RebuildTest : public ::testing::Test {
 protected:
  std::string dir;
  std::string name;   // the Fileblock name of the store under test

  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "talwyn_rebuild_XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir = std::string(buf.data()) + "/";
    name = dir + "MAIL";
    ResetFileLayer();
    SetHeapBudget(DefaultHeapBudget);
    ResetEngineForTests();
    EngineStart();
    ResetRebuildState();
    Rebuild().IndexEmptyKeys = false;
    BuildPagestack(HeapFreeTotal() - 20000);
    ASSERT_TRUE(EngineOk()) << EngineError();
  }
  void TearDown() override {
    RemoveFaultFiles();
    FreePagestack();
    ResetEngineForTests();
    ResetFileLayer();
    ResetRebuildState();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string Path(const std::string& ext) const { return name + "." + ext; }

  // Builds a store through the engine: every record inserted and keyed as the mail program
  // keys it, then the removed ones taken out again and the killed ones marked with -1.
  // The data file is then left as `closedCorrectly` says.
  void MakeStore(const std::vector<StoreRecord>& records, int32_t length,
                 const IndexSpecification& keys, int16_t keyCount, BuildKeyProc buildKey,
                 bool closedCorrectly = false) {
    Fileblock* f = nullptr;
    CreateFileblock(f, name, length, keyCount, keys);
    ASSERT_TRUE(EngineOk()) << EngineError();
    std::vector<int32_t> numbers;
    for (const StoreRecord& rec : records) {
      int32_t n = 0;
      InsertRecord(f, n, rec.bytes.data());
      ASSERT_TRUE(EngineOk()) << EngineError();
      numbers.push_back(n);
      for (int16_t k = 1; k <= keyCount; ++k) {
        std::string key;
        buildKey(key, reinterpret_cast<const uint8_t*>(rec.bytes.data()), k);
        if (key.empty()) continue;
        KeyInsert(f, k, n, key);   // a duplicate in a unique key simply stays unindexed
      }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].fate == Fate::Removed) {
        RemoveRecord(f, numbers[i]);
        ASSERT_TRUE(EngineOk()) << EngineError();
      } else if (records[i].fate == Fate::Killed) {
        std::string killed = records[i].bytes;
        killed.replace(0, 4, std::string(4, '\xFF'));
        WriteRecord(f, numbers[i], killed.data());
        ASSERT_TRUE(EngineOk()) << EngineError();
      }
    }
    CloseFileblock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    if (!closedCorrectly) SetModifiedFlag(1);
  }

  void SetModifiedFlag(int flag) {
    std::string data = FileBytes(Path("DAT"));
    ASSERT_GE(data.size(), 21u);
    data[20] = static_cast<char>(flag);
    WriteBytes(Path("DAT"), data);
  }

  static std::vector<std::string> LiveBytes(const std::vector<StoreRecord>& records) {
    std::vector<std::string> live;
    for (const StoreRecord& r : records)
      if (r.fate == Fate::Live) live.push_back(r.bytes);
    return live;
  }

  void RebuildMail() {
    ReconstructFileblock(name, MailLength, 2, MailKeys(), MailKey);
  }

  // The store after a rebuild: sound and closed, no save copy, and its live records (in
  // record-number order).
  std::vector<std::string> SoundRecords(FileblockContents* out = nullptr) {
    FileblockContents contents;
    VerifyOptions options;
    options.requireClosed = true;
    const std::vector<std::string> problems = VerifyFileblockNamed(name, &contents, options);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_FALSE(Exists(Path("SAV")));
    std::vector<std::string> live;
    for (const auto& [number, bytes] : contents.records) live.push_back(bytes);
    if (out) *out = contents;
    return live;
  }

  // The open of the store as the mail program would try it.
  int OpenOutcome() {
    Fileblock* f = nullptr;
    OpenFileblockByName(f, name);
    const int code = EngineOk() ? 0 : EngineError();
    if (f) CloseFileblock(f);
    return code;
  }
};

// A store of n messages for mailboxes BOX0..BOX6, every fifth removed, every seventh killed,
// some old mail, and one record of an unknown status that no index lists.
inline std::vector<StoreRecord> MixedMail(int n) {
  std::vector<StoreRecord> records;
  for (int i = 0; i < n; ++i) {
    const char status = i % 11 == 10 ? 'X' : (i % 3 == 0 ? 'O' : 'C');
    StoreRecord r{MailRecordBytes(status, "BOX" + std::to_string(i % 7), "line " + std::to_string(i)),
                  Fate::Live};
    if (i % 5 == 4) r.fate = Fate::Removed;
    else if (i % 7 == 6) r.fate = Fate::Killed;
    records.push_back(r);
  }
  return records;
}

}  // namespace talwyn::rebuildtest
