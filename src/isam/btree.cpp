// KeyInsert and KeyRemove on the B-tree of an index.
#include "isam/btree.h"

#include <cstring>

#include "isam/bytes.h"
#include "isam/change.h"
#include "isam/journal.h"
#include "isam/search.h"

namespace talwyn {

namespace {

struct Item {
  uint8_t bytes[ItemWidth];
};

void GetItem(PageBuffer* b, int i, Item& item) { std::memcpy(item.bytes, ItemAt(b, i), ItemWidth); }
void PutItem(PageBuffer* b, int i, const Item& item) {
  std::memcpy(ItemAt(b, i), item.bytes, ItemWidth);
}
int32_t ChildOf(const Item& item) { return GetLe32(item.bytes + 4); }
void SetChildOf(Item& item, int32_t child) { PutLe32(item.bytes + 4, child); }

// One insertion or removal in progress.
struct KeyOperation {
  Fileblock* f = nullptr;
  int index = 0;
  KeySection* s = nullptr;
  bool save = false;
  std::string_view key;   // the caller's, for the whole operation
  SearchKey searched;     // the same, ready for the pages' binary searches
  int32_t record = 0;
  Item up{};            // the item passed up to the parent (insertion)
  bool h = false;       // insertion: the page below overflowed; removal: it is underfull
  bool result = true;   // false: the entry exists (insert) or is missing (remove)
  bool own = false;     // save mode: the call is a change of its own
  uint8_t image[HeaderImageSize] = {0};   // the index header before the operation
};

bool Ok() { return Engine().EngineOk; }

PageBuffer* Fetch(KeyOperation& op, int32_t page) { return FetchPage(op.f, page, op.index); }

// Pages reached by the descent are checked against what their place promises (search.h):
// a change never builds on a damaged tree.
bool Damage() {
  SetEngineError(10010);
  return false;
}
bool InPlace(KeyOperation& op, const PageBuffer* b, const EntryBound& lower,
             const EntryBound& upper) {
  return WithinBounds(b, lower, upper, op.s->AllowDuplicates) || Damage();
}
bool LeafInPlace(KeyOperation& op, int depth) {
  return LeafDepthFits(*op.s, depth) || Damage();
}
// A neighbour must lie between its separators in the parent and on the level of the page.
bool NeighbourInPlace(KeyOperation& op, const PageBuffer* parent, int neighbourAfter,
                      const PageBuffer* neighbour, const PageBuffer* page) {
  EntryBound lower, upper;
  ChildBounds(parent, neighbourAfter, lower, upper);
  if ((PageLeftmost(neighbour) == 0) != (PageLeftmost(page) == 0)) return Damage();
  return InPlace(op, neighbour, lower, upper);
}

bool JournalPageOnce(KeyOperation& op, PageBuffer* b) {
  if (op.save && !FirstTouch(op.f, op.index, b->pageNumber)) JournalPage(b);
  return Ok();
}

// The header before its first change in the change: op.image holds it then, as no earlier
// call of the change touched it.
bool JournalHeaderOnce(KeyOperation& op, int32_t value) {
  if (op.save && !FirstTouch(op.f, op.index, NoFreeChainValue))
    JournalHeader(op.f, op.index, op.image, value);
  return Ok();
}

// A new page for the index. In save mode the header is journaled at the first take; a
// later take of a page that was on the free chain when the change began gets a link record,
// and its buffer waits for the journal.
PageBuffer* NewPage(KeyOperation& op, int32_t& page) {
  PageBuffer* b = AllocatePage(op.f, page, op.index);
  if (!b || !op.save) return b;
  const bool fromChain = op.s->FromFreeChain;
  const bool headerFirst = !FirstTouch(op.f, op.index, NoFreeChainValue);
  const bool seen = FirstTouch(op.f, op.index, page);   // taken by this change from now on
  if (headerFirst)
    JournalHeader(op.f, op.index, op.image, fromChain ? op.s->FreeHead : NoFreeChainValue);
  else if (fromChain && !seen)
    JournalLink(op.f, op.index, page, op.s->FreeHead);
  if (!Ok()) return nullptr;
  if (fromChain) MarkPageJournaled(b);
  return b;
}

// ---- insertion ------------------------------------------------------------------------

// The full page (left or right of the pair) takes ceil((n + 63) / 2) items, its neighbour
// the rest; the item at the cut becomes the parent's separator.
bool Balance(KeyOperation& op, int32_t full, int after, int position, int32_t parent) {
  PageBuffer* pb = Fetch(op, parent);
  if (!pb) return false;
  int parentCount = PageCount(pb);
  bool neighbourRight = position < parentCount;
  int separator = neighbourRight ? position + 1 : position;
  int32_t neighbour = neighbourRight ? ItemChild(pb, position + 1) : ChildAfter(pb, position - 1);
  PageBuffer* nb = Fetch(op, neighbour);
  if (!nb) return false;
  PageBuffer* fb0 = Fetch(op, full);
  if (!fb0) return false;
  pb = Fetch(op, parent);
  nb = Fetch(op, neighbour);
  if (!pb || !nb) return false;
  if (!NeighbourInPlace(op, pb, neighbourRight ? position + 1 : position - 1, nb, fb0))
    return false;
  int n = PageCount(nb);
  if (n >= PageSize) return false;
  pb = Fetch(op, parent);
  if (!pb || !JournalPageOnce(op, pb)) return false;
  nb = Fetch(op, neighbour);
  if (!nb || !JournalPageOnce(op, nb)) return false;
  PageBuffer* fb = Fetch(op, full);
  if (!fb) return false;
  nb = Fetch(op, neighbour);
  pb = Fetch(op, parent);
  if (!nb || !pb) return false;

  PageBuffer* left = neighbourRight ? fb : nb;
  PageBuffer* right = neighbourRight ? nb : fb;
  Item seq[2 * PageSize + 2];
  int total = 0;
  auto addPage = [&](PageBuffer* b, bool isFull) {
    int count = PageCount(b);
    for (int i = 1; i <= count; ++i) {
      if (isFull && i == after + 1) seq[total++] = op.up;
      GetItem(b, i, seq[total++]);
    }
    if (isFull && after == count) seq[total++] = op.up;
  };
  addPage(left, left == fb);
  GetItem(pb, separator, seq[total]);
  SetChildOf(seq[total++], PageLeftmost(right));
  addPage(right, right == fb);

  int fullGets = (n + 64) / 2;   // ceil((n + 63) / 2)
  int leftGets = neighbourRight ? fullGets : total - 1 - fullGets;
  for (int i = 0; i < leftGets; ++i) PutItem(left, i + 1, seq[i]);
  SetPageCount(left, leftGets);
  Item cut = seq[leftGets];
  SetPageLeftmost(right, ChildOf(cut));
  int rightGets = total - 1 - leftGets;
  for (int i = 0; i < rightGets; ++i) PutItem(right, i + 1, seq[leftGets + 1 + i]);
  SetPageCount(right, rightGets);
  SetChildOf(cut, right->pageNumber);
  PutItem(pb, separator, cut);
  MarkPageDirty(left);
  MarkPageDirty(right);
  MarkPageDirty(pb);
  return true;
}

void InsertItem(KeyOperation& op, int32_t a, int after, int position, int32_t parent) {
  PageBuffer* b = Fetch(op, a);
  if (!b || !JournalPageOnce(op, b)) return;
  int count = PageCount(b);
  if (count < PageSize) {
    std::memmove(ItemAt(b, after + 2), ItemAt(b, after + 1),
                 static_cast<size_t>(count - after) * ItemWidth);
    PutItem(b, after + 1, op.up);
    SetPageCount(b, count + 1);
    op.h = false;
    MarkPageDirty(b);
    return;
  }
  if (position >= 0) {
    bool balanced = Balance(op, a, after, position, parent);
    if (!Ok()) return;
    if (balanced) {
      op.h = false;
      return;
    }
  }
  int32_t newPage = 0;
  PageBuffer* nb = NewPage(op, newPage);
  if (!nb) return;
  b = Fetch(op, a);
  if (!b) return;
  Item seq[PageSize + 1];
  int total = 0;
  for (int i = 1; i <= PageSize; ++i) {
    if (i == after + 1) seq[total++] = op.up;
    GetItem(b, i, seq[total++]);
  }
  if (after == PageSize) seq[total++] = op.up;
  for (int i = 0; i < HalfPage; ++i) PutItem(b, i + 1, seq[i]);
  Item middle = seq[HalfPage];
  for (int i = 0; i < HalfPage; ++i) PutItem(nb, i + 1, seq[HalfPage + 1 + i]);
  SetPageCount(b, HalfPage);
  SetPageCount(nb, HalfPage);
  SetPageLeftmost(nb, ChildOf(middle));
  SetChildOf(middle, newPage);
  op.up = middle;
  MarkPageDirty(nb);
  MarkPageDirty(b);
}

void Search(KeyOperation& op, int32_t a, int position, int32_t parent, int level,
            EntryBound lower, EntryBound upper) {
  if (a == 0) {
    if (level > 0 && !LeafInPlace(op, level)) return;
    op.h = true;
    std::memset(op.up.bytes, 0, ItemWidth);
    PutLe32(op.up.bytes, op.record);
    op.up.bytes[8] = static_cast<uint8_t>(op.key.size());
    std::memcpy(op.up.bytes + 9, op.key.data(), op.key.size());
    return;
  }
  if (level >= MaxHeight) {
    SetEngineError(10010);
    return;
  }
  PageBuffer* b = Fetch(op, a);
  if (!b || !InPlace(op, b, lower, upper)) return;
  int hi = 0;
  if (SearchPage(b, op.searched, op.record, op.s->AllowDuplicates, hi)) {
    op.result = false;
    op.h = false;
    return;
  }
  ChildBounds(b, hi, lower, upper);
  Search(op, ChildAfter(b, hi), hi, a, level + 1, lower, upper);
  if (!Ok()) return;
  if (op.h) InsertItem(op, a, hi, position, parent);
}

// ---- removal --------------------------------------------------------------------------

// Page a (position s in parent c) is underfull: borrow from or merge with a neighbour.
void Underflow(KeyOperation& op, int32_t c, int32_t a, int position) {
  PageBuffer* cb = Fetch(op, c);
  if (!cb) return;
  bool neighbourRight = position < PageCount(cb);
  int separator = neighbourRight ? position + 1 : position;
  int32_t neighbour = neighbourRight ? ItemChild(cb, position + 1) : ChildAfter(cb, position - 1);
  PageBuffer* bb = Fetch(op, neighbour);
  if (!bb) return;
  PageBuffer* ab = Fetch(op, a);
  cb = Fetch(op, c);
  bb = Fetch(op, neighbour);
  if (!ab || !cb || !bb) return;
  if (!NeighbourInPlace(op, cb, neighbourRight ? position + 1 : position - 1, bb, ab)) return;
  if (!JournalPageOnce(op, cb)) return;
  ab = Fetch(op, a);
  if (!ab || !JournalPageOnce(op, ab)) return;
  bb = Fetch(op, neighbour);
  if (!bb || !JournalPageOnce(op, bb)) return;
  ab = Fetch(op, a);
  cb = Fetch(op, c);
  if (!ab || !cb) return;

  PageBuffer* left = neighbourRight ? ab : bb;
  PageBuffer* right = neighbourRight ? bb : ab;
  int k = (PageCount(bb) - (HalfPage - 1)) / 2;
  Item seq[2 * PageSize + 1];
  int total = 0;
  for (int i = 1; i <= PageCount(left); ++i) GetItem(left, i, seq[total++]);
  GetItem(cb, separator, seq[total]);
  SetChildOf(seq[total++], PageLeftmost(right));
  for (int i = 1; i <= PageCount(right); ++i) GetItem(right, i, seq[total++]);

  if (k > 0) {
    int aGets = PageCount(ab) + k;
    int leftGets = neighbourRight ? aGets : total - 1 - aGets;
    for (int i = 0; i < leftGets; ++i) PutItem(left, i + 1, seq[i]);
    Item cut = seq[leftGets];
    int rightGets = total - 1 - leftGets;
    for (int i = 0; i < rightGets; ++i) PutItem(right, i + 1, seq[leftGets + 1 + i]);
    SetPageCount(left, leftGets);
    SetPageCount(right, rightGets);
    SetPageLeftmost(right, ChildOf(cut));
    SetChildOf(cut, right->pageNumber);
    PutItem(cb, separator, cut);
    op.h = false;
    MarkPageDirty(left);
    MarkPageDirty(right);
    MarkPageDirty(cb);
    return;
  }
  if (total > PageSize) {   // only a damaged tree gets here
    SetEngineError(10010);
    return;
  }
  for (int i = 0; i < total; ++i) PutItem(left, i + 1, seq[i]);
  SetPageCount(left, total);
  int parentCount = PageCount(cb);
  std::memmove(ItemAt(cb, separator), ItemAt(cb, separator + 1),
               static_cast<size_t>(parentCount - separator) * ItemWidth);
  SetPageCount(cb, parentCount - 1);
  MarkPageDirty(left);
  MarkPageDirty(cb);
  if (!JournalHeaderOnce(op, NoFreeChainValue)) return;   // the free chain changes
  DiscardPage(right);
  if (!Ok()) return;
  op.h = parentCount - 1 < HalfPage;
}

// Item m of page a is replaced by the greatest entry of subtree p.
// lower and upper: the bounds of page p.
void Predecessor(KeyOperation& op, int32_t a, int m, int32_t p, int level, EntryBound lower,
                 const EntryBound& upper) {
  if (level >= MaxHeight) {
    SetEngineError(10010);
    return;
  }
  PageBuffer* pb = Fetch(op, p);
  if (!pb || !InPlace(op, pb, lower, upper)) return;
  int count = PageCount(pb);
  if (count == 0) {
    SetEngineError(10010);
    return;
  }
  int32_t child = ItemChild(pb, count);
  if (child == 0 && !LeafInPlace(op, level + 1)) return;
  if (child != 0) {
    SetEntryBound(lower, pb, count);
    Predecessor(op, a, m, child, level + 1, lower, upper);
    if (!Ok() || !op.h) return;
    pb = Fetch(op, p);
    if (!pb) return;
    Underflow(op, p, child, PageCount(pb));
    return;
  }
  PageBuffer* ab = Fetch(op, a);
  if (!ab || !JournalPageOnce(op, ab)) return;
  pb = Fetch(op, p);
  if (!pb || !JournalPageOnce(op, pb)) return;
  ab = Fetch(op, a);
  if (!ab) return;
  Item last;
  GetItem(pb, count, last);
  SetChildOf(last, ItemChild(ab, m));
  PutItem(ab, m, last);
  SetPageCount(pb, count - 1);
  op.h = count - 1 < HalfPage;
  MarkPageDirty(ab);
  MarkPageDirty(pb);
}

void Delete(KeyOperation& op, int32_t a, int level, EntryBound lower, EntryBound upper) {
  if (a == 0) {
    if (level > 0 && !LeafInPlace(op, level)) return;
    op.result = false;
    op.h = false;
    return;
  }
  if (level >= MaxHeight) {
    SetEngineError(10010);
    return;
  }
  PageBuffer* b = Fetch(op, a);
  if (!b || !InPlace(op, b, lower, upper)) return;
  int hi = 0;
  bool found = SearchPage(b, op.searched, op.record, op.s->AllowDuplicates, hi);
  int32_t q = ChildAfter(b, hi);
  if (found) {
    int m = hi + 1;
    if (q == 0 && !LeafInPlace(op, level + 1)) return;
    if (q == 0) {
      if (!JournalPageOnce(op, b)) return;
      int count = PageCount(b);
      std::memmove(ItemAt(b, m), ItemAt(b, m + 1), static_cast<size_t>(count - m) * ItemWidth);
      SetPageCount(b, count - 1);
      op.h = count - 1 < HalfPage;
      MarkPageDirty(b);
      return;
    }
    ChildBounds(b, hi, lower, upper);
    Predecessor(op, a, m, q, level + 1, lower, upper);
  } else {
    ChildBounds(b, hi, lower, upper);
    Delete(op, q, level + 1, lower, upper);
  }
  if (Ok() && op.h) Underflow(op, a, q, hi);
}

// ---- the frame of both operations ---------------------------------------------------------

bool Begin(KeyOperation& op, Fileblock* f, int index, int32_t record, const std::string& key,
           int badIndexCode) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, badIndexCode)) return false;
  op.f = f;
  op.index = index;
  op.s = &f->Sections[index];
  op.save = f->SaveMode;
  op.key = key;
  SetSearchKey(op.searched, key);
  op.record = record;
  if (op.save && !EnterChangeCall(f, op.own)) return false;
  MarkFileblockModified(f);
  if (!Ok()) return false;
  SectionHeaderImage(f, index, op.image);
  op.s->PathValid = false;
  return true;
}

// In memory, the index header as it was before a failed operation.
void RestoreIndexSection(KeyOperation& op) {
  KeySection& s = *op.s;
  s.FreeHead = GetLe32(op.image);
  s.FreeCount = GetLe32(op.image + 4);
  s.Allocated = GetLe32(op.image + 8);
  s.Root = GetLe32(op.image + 16);
  s.EntryCount = GetLe32(op.image + 22);
  s.LeafDepth = 0;
}

// Save mode: the entry count is journaled with the header; a failure rolls the whole change
// back, and a call that is a change of its own ends it (journal.cpp, rule 6).
void Finish(KeyOperation& op, int delta, int rollbackCode) {
  if (op.save) {
    if (Ok() && op.result && JournalHeaderOnce(op, NoFreeChainValue)) {
      op.s->EntryCount += delta;
      op.s->HeaderDirty = true;
    }
    const bool failed = Engine().EngineError != 0;
    if (failed) RestoreIndexSection(op);
    LeaveChangeCall(op.f, op.own, failed, rollbackCode);
  } else if (Ok() && op.result) {
    op.s->EntryCount += delta;
    op.s->HeaderDirty = true;
  }
  if (Engine().EngineError == 0) Engine().EngineOk = op.result;
}

}  // namespace

void KeyInsert(Fileblock* f, int index, int32_t record, const std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10174)) return;
  if (key.size() > f->Sections[index].KeyLen) {
    SetEngineError(10125);
    return;
  }
  // A count that cannot grow belongs to no sound index (checked before the arithmetic).
  if (f->Sections[index].EntryCount == INT32_MAX) {
    SetEngineError(10010);
    return;
  }
  KeyOperation op;
  if (!Begin(op, f, index, record, key, 10174)) return;
  Search(op, op.s->Root, -1, 0, 0, EntryBound{}, EntryBound{});
  if (Ok() && op.h) {
    int32_t oldRoot = op.s->Root;
    int32_t newRoot = 0;
    PageBuffer* b = NewPage(op, newRoot);
    if (b) {
      op.s->Root = newRoot;
      SetPageCount(b, 1);
      SetPageLeftmost(b, oldRoot);
      PutItem(b, 1, op.up);
      MarkPageDirty(b);
    }
  }
  Finish(op, +1, 10003);
  if (!Engine().EngineOk && Engine().EngineError == 0) SetEngineError(10230);
}

void KeyRemove(Fileblock* f, int index, int32_t record, const std::string& key) {
  KeyOperation op;
  if (!Begin(op, f, index, record, key, 10175)) return;
  Delete(op, op.s->Root, 0, EntryBound{}, EntryBound{});
  if (Ok() && op.h) {
    PageBuffer* root = Fetch(op, op.s->Root);
    if (root && PageCount(root) == 0 && JournalPageOnce(op, root) &&
        JournalHeaderOnce(op, NoFreeChainValue)) {
      op.s->Root = PageLeftmost(root);
      DiscardPage(root);
    }
  }
  Finish(op, -1, 10004);
  if (!Engine().EngineOk && Engine().EngineError == 0) SetEngineError(10220);
}

}  // namespace talwyn
