// Damaged Fileblocks: random bytes flipped and tails cut off small sound Fileblocks, then
// opened and used. Every call must end with a result or a clean engine error; none may
// crash or run on without end. Each trial runs in a child process under an alarm, so a
// crash or a hang is reported with the trial that caused it.
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "isam/isam_test_util.h"

namespace talwyn::testing {
namespace {

constexpr int RecordLength = 30;

// A sound Fileblock built by the engine: two indexes (duplicates, key length 5; unique,
// key length 12), a tree of two levels, and free records and pages on their chains.
void BuildSample(const std::string& name) {
  EngineSession session(8);
  Fileblock* f = CreateFileblockNamed(name, RecordLength, {{5, true}, {12, false}});
  ASSERT_NE(f, nullptr) << Status();
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    int32_t r = 0;
    ASSERT_TRUE(InsertRecordBytes(f, RecordText("sample " + std::to_string(i), RecordLength), r));
    ASSERT_TRUE(KeyInsertEntry(f, 1, r, "D" + std::to_string(rng() % 40)));
    ASSERT_TRUE(KeyInsertEntry(f, 2, r, "U" + std::to_string(i * 7919 % 1000)));
  }
  for (int i = 0; i < 300; i += 3) {
    int32_t r = i + 1;
    ASSERT_TRUE(KeyRemoveEntry(f, 2, r, "U" + std::to_string(i * 7919 % 1000))) << Status();
    // The duplicates index: find this record's entry by stepping.
    std::vector<Entry> all;
    ASSERT_TRUE(ScanIndex(f, 1, all, 400));
    for (const auto& e : all) {
      if (e.second == r) {
        ASSERT_TRUE(KeyRemoveEntry(f, 1, r, e.first));
      }
    }
    ASSERT_TRUE(RemoveRecordNumber(f, r));
  }
  ASSERT_TRUE(CloseFileblockHandle(f));
  FileblockContents c = SoundContents(name, ClosedOptions());
  ASSERT_GT(c.freeRecords.size(), 50u);
  ASSERT_EQ(c.indexes[0].depth, 2);
}

// An outcome is clean when the call worked or failed with a code that has a text.
bool Clean() { return EngineOk() || !EngineErrorText(EngineError()).empty(); }

// Runs a fixed set of calls on the damaged Fileblock; returns a description of the first
// unclean outcome, or an empty string.
std::string UseDamaged(const std::string& name, bool saveMode, std::mt19937& rng,
                       bool& opened) {
  Fileblock* f = OpenFileblockNamed(name, saveMode);
  opened = f != nullptr;
  if (!f) return Clean() ? "" : "open: " + Status();
  std::string trouble;
  auto check = [&](const std::string& what) {
    if (trouble.empty() && !Clean()) trouble = what + ": " + Status();
  };
  for (int k = 1; k <= 2; ++k) {
    int32_t r = 0;
    std::string key = (k == 1 ? "D" : "U") + std::to_string(rng() % 40);
    KeyFindExact(f, k, r, key);
    check("find exact");
    std::string at = key;
    KeyFindAtLeast(f, k, r, at);
    check("find at least");
    if (EngineOk() && trouble.empty() && CompareKeys(at, key, 0, 0, false) < 0)
      trouble = "find at least: \"" + at + "\" is below \"" + key + "\"";
    // Steps through the whole index and beyond, bounded.
    KeyRewind(f, k);
    for (int i = 0; i < 700; ++i) {
      KeyStepForward(f, k, r, at);
      check("step forward");
      if (!EngineOk()) break;
    }
    for (int i = 0; i < 50; ++i) {
      KeyStepBackward(f, k, r, at);
      check("step backward");
      if (!EngineOk()) break;
    }
    if (EngineOk()) {
      std::string bytes(RecordLength, '\0');
      ReadRecord(f, r, bytes.data());
      check("read record");
    }
    int32_t fresh = 0;
    InsertRecord(f, fresh, RecordText("new", RecordLength).data());
    check("insert record");
    if (EngineOk()) {
      KeyInsert(f, k, fresh, key);
      check("key insert");
    }
    KeyFindAtLeast(f, k, r, key = "");
    if (EngineOk()) {
      KeyRemove(f, k, r, key);
      check("key remove");
    }
    RemoveRecord(f, 1 + static_cast<int32_t>(rng() % 300));
    check("remove record");
  }
  CloseFileblock(f);
  check("close");
  return trouble;
}

enum class DamageKind { FlipData, FlipIndex, CutData, CutIndex };

void Damage(const std::string& name, DamageKind kind, std::mt19937& rng) {
  bool data = kind == DamageKind::FlipData || kind == DamageKind::CutData;
  std::string path = name + (data ? ".DAT" : ".IDX");
  std::string bytes = FileBytes(path);
  if (kind == DamageKind::CutData || kind == DamageKind::CutIndex) {
    bytes.resize(rng() % bytes.size());
  } else {
    int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) {
      // Headers and page heads more often than record bodies: that is where damage bites.
      size_t at = rng() % 3 == 0 ? rng() % std::min<size_t>(bytes.size(), 64) : rng() % bytes.size();
      bytes[at] = static_cast<char>(bytes[at] ^ (1u << (rng() % 8)));
    }
  }
  WriteBytes(path, bytes);
}

TEST(DamagedFiles, EveryCallEndsCleanly) {
  ScratchDirectory dir;
  const std::string sample = dir / "SAMPLE";
  ASSERT_NO_FATAL_FAILURE(BuildSample(sample));
  const std::string work = dir / "WORK";
  const std::string report = dir / "report";
  int used = 0;
  for (int trial = 0; trial < 600; ++trial) {
    std::mt19937 rng(9000 + trial);
    auto kind = static_cast<DamageKind>(trial % 4);
    bool saveMode = (trial / 4) % 2 == 1;
    CopyFileblockFiles(sample, work);
    Damage(work, kind, rng);
    std::filesystem::remove(report);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(120);  // a call that runs on without end (a loaded machine is slow)
      std::string trouble;
      bool opened = false;
      {
        EngineSession session(8);
        trouble = UseDamaged(work, saveMode, rng, opened);
      }
      WriteBytes(report, !trouble.empty() ? trouble : opened ? "clean, used" : "clean, refused");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string where = "trial " + std::to_string(trial) + (saveMode ? " (save mode)" : "");
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << where << ": stopped by signal " << WTERMSIG(status)
                    << (WTERMSIG(status) == SIGALRM ? " (hang)" : "");
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << where;
    EXPECT_EQ(WEXITSTATUS(status), 0) << where << ": the child failed (sanitizer report above)";
    std::string outcome = FileBytes(report);
    EXPECT_EQ(outcome.rfind("clean", 0), 0u) << where << ": " << outcome;
    used += outcome == "clean, used" ? 1 : 0;
  }
  // Most damage is refused at open; enough must get through to exercise the calls.
  EXPECT_GT(used, 150);
}

}  // namespace
}  // namespace talwyn::testing
