// Each Fileblock's list of dirty page buffers, which a flush walks instead of all its
// buffers: over a long run of fetches, changes, evictions, flushes and forgets of two
// Fileblocks sharing the Pagestack, the list holds exactly the Fileblock's dirty buffers,
// a flush writes exactly those, and no change is lost.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "isam/isam.h"
#include "isam_test_util.h"

namespace talwyn {
namespace {

using testing::EngineSession;
using testing::ScratchDirectory;

constexpr int Pages = 40;

// The dirty list of f, checked for its links on the way.
std::set<PageBuffer*> DirtyList(const Fileblock* f) {
  std::set<PageBuffer*> listed;
  PageBuffer* previous = nullptr;
  for (PageBuffer* b = f->DirtyPages; b; b = b->dirtyNext) {
    EXPECT_EQ(b->dirtyPrevious, previous);
    EXPECT_TRUE(listed.insert(b).second) << "listed twice";
    previous = b;
  }
  return listed;
}

std::set<PageBuffer*> DirtyInRing(const Fileblock* f) {
  std::set<PageBuffer*> dirty;
  PageBuffer* b = Pagestack().head;
  for (int i = 0; i < Pagestack().count; ++i, b = b->next)
    if (b->owner == f && b->dirty) dirty.insert(b);
  return dirty;
}

TEST(DirtyPagesTest, TheDirtyListFollowsEveryBufferAndAFlushWritesExactlyIt) {
  EngineSession session(12);
  ScratchDirectory dir;
  Fileblock* f[2] = {testing::CreateFileblockNamed(dir / "A", 24, {{5, false}}),
                     testing::CreateFileblockNamed(dir / "B", 24, {{5, false}})};
  ASSERT_NE(f[0], nullptr);
  ASSERT_NE(f[1], nullptr);
  // Pages 1..Pages of each, one item whose record number is the page's version.
  std::map<std::pair<int, int32_t>, int32_t> version;
  for (int which = 0; which < 2; ++which) {
    for (int p = 1; p <= Pages; ++p) {
      int32_t page = 0;
      PageBuffer* b = AllocatePage(f[which], page, 1);
      ASSERT_NE(b, nullptr);
      SetPageCount(b, 1);
      SetPageLeftmost(b, 0);
      SetItem(b, 1, 1, 0, "P");
      MarkPageDirty(b);
      version[{which, page}] = 1;
    }
    FlushFileblock(f[which], true);
    ASSERT_TRUE(EngineOk());
  }

  std::mt19937 rng(99);
  for (int op = 0; op < 20000; ++op) {
    const int which = static_cast<int>(rng() % 2);
    const int32_t page = 1 + static_cast<int32_t>(rng() % Pages);
    switch (rng() % 10) {
      case 0: {   // a flush: exactly the dirty buffers are written
        const std::size_t dirty = DirtyInRing(f[which]).size();
        const int64_t writes = Pagestack().pageWrites;
        FlushFileblock(f[which], rng() % 2 == 0);
        ASSERT_TRUE(EngineOk());
        EXPECT_EQ(Pagestack().pageWrites - writes, static_cast<int64_t>(dirty));
        break;
      }
      case 1:
        ForgetIndexPages(f[which], 1);   // changes dropped unwritten, as another workstation's
        for (auto& [key, v] : version)   // notice would: the file's version counts again
          if (key.first == which) v = -1;
        break;
      case 2: {
        PageBuffer* b = FetchPage(f[which], page, 1);
        ASSERT_NE(b, nullptr);
        FlushPage(b, false);
        ASSERT_TRUE(EngineOk());
        break;
      }
      default: {   // a change
        PageBuffer* b = FetchPage(f[which], page, 1);
        ASSERT_NE(b, nullptr);
        const int32_t v = ItemRecord(b, 1) + 1;
        SetItem(b, 1, v, 0, "P");
        MarkPageDirty(b);
        version[{which, page}] = v;
      }
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(DirtyList(f[i]), DirtyInRing(f[i])) << "op " << op;
  }
  // What was not forgotten reached the file.
  for (int which = 0; which < 2; ++which) {
    FlushFileblock(f[which], true);
    ASSERT_TRUE(EngineOk());
    EXPECT_EQ(f[which]->DirtyPages, nullptr);
    for (int32_t p = 1; p <= Pages; ++p) {
      PageBuffer* b = FetchPage(f[which], p, 1);
      ASSERT_NE(b, nullptr);
      const int32_t expected = version[{which, p}];
      if (expected > 0) {
        EXPECT_EQ(ItemRecord(b, 1), expected) << which << " page " << p;
      }
    }
  }
}

}  // namespace
}  // namespace talwyn
