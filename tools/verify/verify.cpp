/*
 * Checks a Fileblock's data and index files against their own headers and collects the problems as
 * text, optionally filling a FileblockContents with what was decoded. The data file goes first,
 * because its header gives the number of indexes and its free chain decides which records an index
 * entry may name. For each index the free pages are marked before the tree is walked, so that
 * pages in both or in neither can be found. Numbers taken from the files are checked before they
 * are used as positions, and a check that cannot continue stops its own part after reporting.
 */
#include "verify/verify.h"

#include <functional>
#include <optional>

namespace talwyn {

using namespace verify;

namespace {

// Past the limit, problems are only counted. With a limit of 50 and 120 problems, Take returns 50
// texts and a last line for the other 70. Take moves the list out, so it belongs at the end.
struct Problems {
  std::vector<std::string> list;
  int limit = 50;
  int dropped = 0;
  void Add(const std::string& text) {
    if (static_cast<int>(list.size()) < limit) list.push_back(text);
    else ++dropped;
  }
  std::vector<std::string> Take() {
    if (dropped > 0) list.push_back("... and " + std::to_string(dropped) + " more problems");
    return std::move(list);
  }
};

std::string N(int64_t v) { return std::to_string(v); }

// Free chain of records or pages: every link within 1..allocated, no number twice, the
// walk ending in -1 after exactly freeCount numbers. Marks the numbers in `isFree`.
void WalkFreeChain(const std::string& what, int32_t head, int32_t freeCount, int32_t allocated,
                   const std::function<std::optional<int32_t>(int32_t)>& linkOf,
                   std::vector<bool>& isFree, std::vector<int32_t>& chain,
                   Problems& problems) {
  // A head of 3 whose links run 3, 1, -1 marks two numbers and matches a freeCount of 2.
  int32_t at = head;
  int32_t seen = 0;
  while (at != -1) {
    // Comes before isFree[at], which has entries only up to allocated.
    if (at < 1 || at > allocated) {
      problems.Add(what + " free chain: link " + N(at) + " outside 1.." + N(allocated));
      return;
    }
    // This also guarantees an end: each step marks a new number, so there can be no more steps
    // than numbers.
    if (isFree[at]) {
      problems.Add(what + " free chain: " + N(at) + " reached twice (a cycle)");
      return;
    }
    isFree[at] = true;
    chain.push_back(at);
    ++seen;
    auto next = linkOf(at);
    if (!next) {
      problems.Add(what + " free chain: " + N(at) + " lies beyond the end of the file");
      return;
    }
    at = *next;
  }
  // Reached only when the chain ended in -1. A broken chain has already been reported, and its
  // count would mean nothing.
  if (seen != freeCount)
    problems.Add(what + " free chain holds " + N(seen) + " numbers, header says " + N(freeCount));
}

// The index checks use this to decide whether an entry's record is live. While readable is false,
// isFree may be empty and must not be indexed.
struct DataCheck {
  DataHeader header;
  std::vector<bool> isFree;   // [record]
  int32_t allocated = 0;      // what the file can back
  bool readable = false;
};

// A return before the end leaves readable false, and VerifyFileblock then skips the index file.
// Problems that do not prevent finding the records are reported and the check goes on.
DataCheck CheckDataFile(const std::string& dataPath, const std::string& data,
                        FileblockContents* contents, const VerifyOptions& options,
                        Problems& problems) {
  DataCheck check;
  if (data.size() < static_cast<size_t>(DataHeaderBytes)) {
    problems.Add("data file " + dataPath + " is " + N(data.size()) +
                 " bytes, too short for its header");
    return check;
  }
  DataHeader& h = check.header;
  h = DecodeDataHeader(data);
  if (contents) contents->header = h;
  const int64_t size = static_cast<int64_t>(data.size());
  // Record 0 holds the header, so no record can be shorter than its 21 bytes.
  if (h.recordLength < DataHeaderBytes || h.recordLength > 65535) {
    problems.Add("data header: record length " + N(h.recordLength) + " outside 21..65535");
    return check;
  }
  if (h.indexCount < 0 || h.indexCount > IndexLimit)
    problems.Add("data header: index count " + N(h.indexCount) + " outside 0..50");
  // Only the low byte is used as the count, but the other three are expected to agree with it. A
  // word of 258 has low byte 2 and is reported.
  if (h.indexCountWord != h.indexCount)
    problems.Add("data header: index count word " + N(h.indexCountWord) +
                 " differs from its low byte " + N(h.indexCount));
  if (h.modified > 1) problems.Add("data header: modified flag " + N(h.modified));
  if (options.requireClosed && h.modified != 0)
    problems.Add("data header: marked modified (not closed correctly)");
  if (size < h.recordLength) {
    problems.Add("data file ends inside record 0");
  } else {
    // One message for the first stray byte is enough; the rest of record 0 is not searched
    // further.
    for (int64_t i = DataHeaderBytes; i < h.recordLength; ++i)
      if (data[i] != 0) {
        problems.Add("record 0: byte " + N(i) + " after the header is not zero");
        break;
      }
  }
  if (h.allocated < 0) {
    problems.Add("data header: allocated " + N(h.allocated) + " below 0");
    return check;
  }
  // Record 0 is not counted: 350 bytes with records of 100 hold three whole records, so two are
  // backed. An allocated count of 3 is then reported as ending inside record 3.
  int64_t backed = size / h.recordLength - 1;
  if (backed < 0) backed = 0;
  check.allocated = h.allocated;
  if (h.allocated > backed) {
    problems.Add("data file ends inside record " + N(backed + 1) + " of " + N(h.allocated) +
                 " allocated");
    // From here on the smaller number bounds the vector and the reads, so records the file does
    // not contain are never touched.
    check.allocated = static_cast<int32_t>(backed);
  }
  if (h.freeCount < 0 || h.freeCount > h.allocated)
    problems.Add("data header: free count " + N(h.freeCount) + " outside 0.." + N(h.allocated));
  // Compared with the header's own count. A head that is within it but past the end of a shortened
  // file is reported by the chain walk instead.
  if (h.freeHead != -1 && (h.freeHead < 1 || h.freeHead > h.allocated))
    problems.Add("data header: free head " + N(h.freeHead) + " outside 1.." + N(h.allocated));

  check.isFree.assign(static_cast<size_t>(check.allocated) + 1, false);
  const int32_t length = h.recordLength;
  std::vector<int32_t> chain;
  WalkFreeChain("record", h.freeHead, h.freeCount, check.allocated,
                [&](int32_t r) -> std::optional<int32_t> {
                  // The link is in the first four bytes of a free record. The product needs 64
                  // bits, as record number times length can exceed 32.
                  int64_t at = int64_t{r} * length;
                  if (at + 4 > size) return std::nullopt;
                  return GetLe32(data, at);
                },
                check.isFree, chain, problems);
  // Every record the chain did not reach counts as live, so a chain that breaks off leaves its
  // remaining records in this list.
  if (contents) {
    contents->freeRecords = chain;
    for (int32_t r = 1; r <= check.allocated; ++r)
      if (!check.isFree[r]) {
        contents->liveRecords.push_back(r);
        contents->records[r] = data.substr(int64_t{r} * length, length);
      }
  }
  // Means that allocated and isFree can be used, not that the data file had no problems.
  check.readable = true;
  return check;
}

// The walk over one index tree. It is filled by position in CheckIndexFile, so the order of the
// fields matters, and it holds references to that function's variables and must not outlive them.
struct TreeWalk {
  const std::string& index;
  int64_t rowSize, slotOffset;
  int keyLen;
  bool dups;
  int32_t allocated;
  const std::vector<bool>& pageFree;
  const DataCheck& data;
  std::string what;
  Problems& problems;
  std::vector<bool> inTree;
  std::vector<VerifiedEntry> entries;
  // 0 until the first leaf is met; real levels start at 1.
  int leafDepth = 0;
  int32_t pages = 0;

  // With duplicates allowed, equal keys are ordered by record number. Without them equal keys
  // compare as 0, so a repeated key is not above its predecessor and gets reported.
  bool Less(const VerifiedEntry& a, const VerifiedEntry& b) const {
    return CompareEntries(a.key, a.record, b.key, b.record, dups) < 0;
  }

  void CheckEntry(int32_t page, int item, const PageItem& it,
                  std::optional<VerifiedEntry>& previous) {
    VerifiedEntry e{it.key, it.record};
    std::string where = what + " page " + N(page) + " item " + N(item);
    if (previous && !Less(*previous, e))
      problems.Add(where + ": key \"" + ShowKey(e.key) + "\" (record " + N(e.record) +
                   ") not above \"" + ShowKey(previous->key) + "\" (record " +
                   N(previous->record) + ")");
    // The range test has to stand before isFree[it.record], whose index comes from the file.
    if (data.readable && (it.record < 1 || it.record > data.allocated || data.isFree[it.record]))
      problems.Add(where + ": record " + N(it.record) + " is not a live record");
    entries.push_back(e);
    // Moves on even after a misplaced entry, so one error gives one message: in 5, 9, 7, 8 only
    // the 7 is reported, because 8 is compared with 7.
    previous = e;
  }

  // In-order walk; `previous` is the greatest entry met so far, so each entry is checked
  // against its predecessor in key order, across pages as well as within them.
  void Walk(int32_t page, int level, std::optional<VerifiedEntry>& previous) {
    std::string where = what + " page " + N(page);
    // Tested before anything else, which bounds the recursion whatever the pointers say.
    if (level > TreeHeightLimit) {
      problems.Add(where + ": tree deeper than " + N(TreeHeightLimit) + " levels");
      return;
    }
    if (page < 1 || page > allocated) {
      problems.Add(where + ": page number outside 1.." + N(allocated));
      return;
    }
    // Catches cycles as well as two parents sharing a child. The page is not walked again, so its
    // entries are counted once.
    if (inTree[page]) {
      problems.Add(where + ": reached twice in the tree");
      return;
    }
    inTree[page] = true;
    ++pages;
    // Reported without stopping, since the page can still be decoded and its entries checked.
    if (pageFree[page]) problems.Add(where + ": in the tree and on the free chain");
    Page p;
    std::string why;
    if (!DecodePage(index, page * rowSize + slotOffset, keyLen, p, why)) {
      problems.Add(where + ": " + why);
      return;
    }
    // An empty tree is written as root 0, so even the root page needs an item. The minimum of 31
    // applies only below the root.
    if (p.count == 0) {
      problems.Add(where + ": holds no items");
      return;
    }
    if (level > 1 && p.count < MinItems)
      problems.Add(where + ": " + N(p.count) + " items, fewer than " + N(MinItems));
    bool leaf = p.leftmost == 0;
    for (int i = 0; i < p.count; ++i)
      if ((p.items[i].child == 0) != leaf) {
        problems.Add(where + " item " + N(i + 1) +
                     (leaf ? ": child pointer in a leaf" : ": no child in an inner page"));
        // A page with mixed pointers is handled as an inner page: the children it does have are
        // still walked, and it takes no part in the leaf depth check.
        leaf = false;
        break;
      }
    if (leaf) {
      // The first leaf sets the depth and all later ones must match it.
      if (leafDepth == 0) leafDepth = level;
      else if (leafDepth != level)
        problems.Add(where + ": leaf at depth " + N(level) + ", others at " + N(leafDepth));
      for (int i = 0; i < p.count; ++i) CheckEntry(page, i + 1, p.items[i], previous);
    } else {
      // A page with n items has n + 1 children. For two items the order is leftmost child, item 1,
      // its child, item 2, its child, which visits the entries in key order.
      for (int i = 0; i <= p.count; ++i) {
        int32_t child = i == 0 ? p.leftmost : p.items[i - 1].child;
        if (child != 0) Walk(child, level + 1, previous);
        if (i < p.count) CheckEntry(page, i + 1, p.items[i], previous);
      }
    }
  }
};

void CheckIndexFile(const std::string& indexPath, const std::string& index, const DataCheck& data,
                    FileblockContents* contents, Problems& problems) {
  // The caller has made sure this is 1 to 50; with 0 the row size would stay 0 and the division
  // below would fail.
  const int n = data.header.indexCount;
  const int64_t size = static_cast<int64_t>(index.size());
  std::vector<IndexHeader> headers;
  std::vector<int> keyLens;
  int64_t rowSize = 0;
  // The file is a sequence of rows with one slot per index, and row 0 holds the headers. Key
  // lengths 10 and 30 give slots of 1184 and 2424 bytes and a row of 3608, so page 2 of index 2
  // starts at 2 * 3608 + 1184 = 8400.
  for (int k = 1; k <= n; ++k) {
    if (rowSize + IndexHeaderBytes > size) {
      problems.Add("index file " + indexPath + " ends inside the header of index " + N(k));
      return;
    }
    IndexHeader h = DecodeIndexHeader(index, rowSize);
    int keyLen = KeyLenOfSlotSize(h.slotSize);
    // Without a valid slot size neither the next header nor the row length can be found, so the
    // whole index check ends here.
    if (keyLen == 0) {
      problems.Add("index " + N(k) + " header: slot size " + N(h.slotSize) +
                   " fits no key length 1..30");
      return;
    }
    headers.push_back(h);
    keyLens.push_back(keyLen);
    rowSize += h.slotSize;
  }
  // The header row is taken off; a file shorter than one row gives -1.
  int64_t rows = size / rowSize - 1;
  if (rows < 0) {
    problems.Add("index file is " + N(size) + " bytes, shorter than its header row of " +
                 N(rowSize));
    return;
  }
  int64_t slotOffset = 0;
  for (int k = 1; k <= n; ++k) {
    const IndexHeader& h = headers[k - 1];
    const int keyLen = keyLens[k - 1];
    const std::string what = "index " + N(k);
    VerifiedIndex result;
    result.keyLen = keyLen;
    result.allowDuplicates = h.allowDuplicates == 1;
    result.header = h;
    int32_t allocated = h.allocated;
    if (h.allocated < 0) {
      problems.Add(what + " header: allocated " + N(h.allocated) + " below 0");
      allocated = 0;
    } else if (h.allocated > rows) {
      problems.Add(what + " header: allocated " + N(h.allocated) + " but the file holds " +
                   N(rows) + " page rows");
      // As with the data file, later steps use what the file holds, while the header fields are
      // still compared with the header's own count.
      allocated = static_cast<int32_t>(rows);
    }
    if (h.allowDuplicates > 1)
      problems.Add(what + " header: duplicates flag " + N(h.allowDuplicates));
    if (h.freeCount < 0 || h.freeCount > h.allocated)
      problems.Add(what + " header: free count " + N(h.freeCount) + " outside 0.." +
                   N(h.allocated));
    if (h.freeHead != -1 && (h.freeHead < 1 || h.freeHead > h.allocated))
      problems.Add(what + " header: free head " + N(h.freeHead) + " outside 1.." +
                   N(h.allocated));
    if (h.root < 0 || h.root > h.allocated)
      problems.Add(what + " header: root " + N(h.root) + " outside 0.." + N(h.allocated));
    if (h.entryCount < 0) problems.Add(what + " header: entry count " + N(h.entryCount));

    std::vector<bool> pageFree(static_cast<size_t>(allocated) + 1, false);
    WalkFreeChain(what + " page", h.freeHead, h.freeCount, allocated,
                  [&](int32_t p) -> std::optional<int32_t> {
                    // A free page keeps its link in the first four bytes of its slot.
                    int64_t at = p * rowSize + slotOffset;
                    if (at + 4 > size) return std::nullopt;
                    return GetLe32(index, at);
                  },
                  pageFree, result.freeChain, problems);
    TreeWalk walk{index, rowSize, slotOffset, keyLen, result.allowDuplicates, allocated,
                  pageFree, data, what, problems, {}, {}, 0, 0};
    walk.inTree.assign(static_cast<size_t>(allocated) + 1, false);
    // Root 0 is an empty tree; the walk is skipped and the entry count must then be 0.
    if (h.root != 0) {
      std::optional<VerifiedEntry> previous;
      walk.Walk(h.root, 1, previous);
    }
    if (static_cast<int64_t>(walk.entries.size()) != h.entryCount)
      problems.Add(what + ": " + N(walk.entries.size()) + " entries in the tree, header says " +
                   N(h.entryCount));
    // Pages that neither the chain nor the walk marked. If either one stopped early, the pages
    // behind that point are counted here too.
    int32_t lost = 0, firstLost = 0;
    for (int32_t p = 1; p <= allocated; ++p)
      if (!walk.inTree[p] && !pageFree[p]) {
        if (lost++ == 0) firstLost = p;
      }
    if (lost > 0)
      problems.Add(what + ": " + N(lost) + " pages neither in the tree nor free (first " +
                   N(firstLost) + ")");
    int32_t freePages = 0;
    // Counts the pages marked by the chain walk, which can differ from the header's free count.
    for (int32_t p = 1; p <= allocated; ++p) freePages += pageFree[p] ? 1 : 0;
    result.depth = walk.leafDepth;
    result.treePages = walk.pages;
    result.freePages = freePages;
    // Moved only now, after the size was compared with the header.
    result.entries = std::move(walk.entries);
    if (contents) contents->indexes.push_back(std::move(result));
    slotOffset += h.slotSize;
  }
}

}  // namespace

// contents is emptied first and holds whatever was decoded before a check gave up, so it can be
// partly filled when problems are returned.
std::vector<std::string> VerifyFileblock(const std::string& dataPath,
                                         const std::string& indexPath,
                                         FileblockContents* contents,
                                         const VerifyOptions& options) {
  Problems problems;
  problems.limit = options.maxProblems;
  if (contents) *contents = FileblockContents{};
  std::string data;
  if (!ReadFileBytes(dataPath, data)) {
    problems.Add("data file " + dataPath + " cannot be read");
    return problems.Take();
  }
  DataCheck check = CheckDataFile(dataPath, data, contents, options, problems);
  // With no indexes the index file is not even opened. A count outside the range has already been
  // reported.
  if (!check.readable || check.header.indexCount <= 0 || check.header.indexCount > IndexLimit)
    return problems.Take();
  std::string index;
  if (!ReadFileBytes(indexPath, index)) {
    problems.Add("index file " + indexPath + " cannot be read");
    return problems.Take();
  }
  CheckIndexFile(indexPath, index, check, contents, problems);
  return problems.Take();
}

// Accepted are a missing file, a file of exactly one byte, and one whose 16-bit value at offset 1
// is 2000. Everything else is reported, including a file of no bytes. The size test keeps that
// read inside the file.
std::vector<std::string> VerifyDialogFile(const std::string& dialogPath) {
  if (!FileExists(dialogPath)) return {};
  std::string bytes;
  if (!ReadFileBytes(dialogPath, bytes)) return {"dialog file " + dialogPath + " cannot be read"};
  if (bytes.size() == 1) return {};
  if (bytes.size() >= 3 && GetLe16(bytes, 1) == 2000) return {};
  return {"dialog file holds " + N(bytes.size()) + " bytes of journal not replayed"};
}

std::vector<std::string> VerifyFileblockNamed(const std::string& name,
                                              FileblockContents* contents,
                                              const VerifyOptions& options) {
  FileblockPaths paths = PathsOfFileblock(name);
  auto problems = VerifyFileblock(paths.data, paths.index, contents, options);
  // Added after the list was taken, so a dialog problem is shown even when the limit has been
  // reached.
  for (auto& p : VerifyDialogFile(paths.dialog)) problems.push_back(p);
  return problems;
}

// The problems are discarded, so entries from a damaged index are returned as far as the walk got.
// index counts from 1; a number without a decoded index gives an empty list.
std::vector<VerifiedEntry> ListIndexEntries(const std::string& dataPath,
                                            const std::string& indexPath, int index) {
  FileblockContents contents;
  VerifyFileblock(dataPath, indexPath, &contents);
  if (index < 1 || index > static_cast<int>(contents.indexes.size())) return {};
  return contents.indexes[index - 1].entries;
}

// Only the data file matters here: the live records are filled in before the index file is opened,
// and the problems are discarded.
std::vector<int32_t> ListLiveRecords(const std::string& dataPath) {
  FileblockContents contents;
  VerifyFileblock(dataPath, "", &contents);
  return contents.liveRecords;
}

}  // namespace talwyn
