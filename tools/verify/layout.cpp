/*
 * Turns the raw bytes of a Fileblock's files into headers, pages and keys, and a Fileblock name
 * into its three paths. A caller reads a whole file into a string first and then decodes at byte
 * offsets. The header decoders and the little-endian readers do no bounds checks and rely on the
 * caller for them, while DecodePage checks every offset itself and gives a reason when it refuses.
 */
#include "verify/layout.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace talwyn::verify {

// Bytes 34h 12h give 1234h. The inner cast to uint8_t stops a signed char from extending its sign,
// which would set the whole high byte.
uint16_t GetLe16(const std::string& bytes, int64_t at) {
  auto b = [&](int i) { return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + i])); };
  return static_cast<uint16_t>(b(0) | (b(1) << 8));
}

// The shifts are done unsigned, so a top byte of 80h or more is no problem; the final cast brings
// back the sign, and four FFh bytes give -1, the end mark of a free chain.
int32_t GetLe32(const std::string& bytes, int64_t at) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
  return static_cast<int32_t>(b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24));
}

namespace {

std::string WithoutBlanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// The last dot counts as the extension's only when no '/' follows it.
std::string WithExtension(const std::string& path, const std::string& extension) {
  auto dot = path.rfind('.');
  // A dot at position 0 does not start an extension: ".mail" becomes ".mail.DAT". In "a.b/c" the
  // slash follows the dot, so the result is "a.b/c.DAT".
  if (dot != std::string::npos && dot > 0 && path.find('/', dot) == std::string::npos)
    return path.substr(0, dot + 1) + extension;
  return path + "." + extension;
}

}  // namespace

// "MAIL ; FAST.X ; Z" gives MAIL.DAT, FAST.IDX and MAIL.DIA: the dialog file goes with the data
// part, and anything after a second semicolon is dropped.
FileblockPaths PathsOfFileblock(const std::string& name) {
  std::string whole = WithoutBlanks(name);
  std::string first = whole, second = whole;
  auto semi = whole.find(';');
  if (semi != std::string::npos) {
    first = whole.substr(0, semi);
    second = whole.substr(semi + 1);
    auto again = second.find(';');
    if (again != std::string::npos) second = second.substr(0, again);
  }
  return {WithExtension(first, "DAT"), WithExtension(second, "IDX"),
          WithExtension(first, "DIA")};
}

// An empty file counts as read and leaves bytes empty; a read that comes up short returns false.
bool ReadFileBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) return false;
  bytes.assign(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  return static_cast<bool>(in) || size == 0;
}

// With the error_code overload a failed lookup does not throw and counts as absent.
bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

DataHeader DecodeDataHeader(const std::string& data) {
  DataHeader h;
  h.freeHead = GetLe32(data, 0);
  h.freeCount = GetLe32(data, 4);
  h.allocated = GetLe32(data, 8);
  h.recordLength = GetLe32(data, 12);
  h.indexCountWord = GetLe32(data, 16);
  // The byte is taken as signed, so C8h becomes -56, and a caller has to check for negative counts
  // too.
  h.indexCount = static_cast<int8_t>(data[16]);
  h.modified = static_cast<uint8_t>(data[20]);
  return h;
}

IndexHeader DecodeIndexHeader(const std::string& index, int64_t at) {
  IndexHeader h;
  h.freeHead = GetLe32(index, at);
  h.freeCount = GetLe32(index, at + 4);
  h.allocated = GetLe32(index, at + 8);
  h.slotSize = GetLe32(index, at + 12);
  h.root = GetLe32(index, at + 16);
  h.allowDuplicates = static_cast<uint8_t>(index[at + 20]);
  // The entry count starts at offset 22, not directly after the flag at offset 20.
  h.entryCount = GetLe32(index, at + 22);
  return h;
}

// Inverse of SlotSizeOfKeyLen. An item is 4 bytes of record, 4 of child, a length byte and the
// key, so key length 30 needs 6 + 62 * 39 = 2424 bytes. Size 2486 divides evenly too but means
// length 31, over the limit, and gives 0.
int KeyLenOfSlotSize(int32_t slotSize) {
  if (slotSize < PageHeadBytes || (slotSize - PageHeadBytes) % PageItems != 0) return 0;
  int keyLen = (slotSize - PageHeadBytes) / PageItems - 9;
  return keyLen >= 1 && keyLen <= KeyLenLimit ? keyLen : 0;
}

int32_t SlotSizeOfKeyLen(int keyLen) { return PageHeadBytes + PageItems * (keyLen + 9); }

// Each check comes before the read that depends on it: the head before the count, the count before
// the items, the length byte before the key. After a failure page may hold the items decoded so
// far.
bool DecodePage(const std::string& index, int64_t at, int keyLen, Page& page,
                std::string& problem) {
  page = Page{};
  if (at < 0 || at + PageHeadBytes > static_cast<int64_t>(index.size())) {
    problem = "page lies beyond the end of the index file";
    return false;
  }
  page.count = GetLe16(index, at);
  page.leftmost = GetLe32(index, at + 2);
  if (page.count > PageItems) {
    problem = "item count " + std::to_string(page.count) + " above 62";
    return false;
  }
  int itemBytes = keyLen + 9;
  if (at + PageHeadBytes + int64_t{page.count} * itemBytes > static_cast<int64_t>(index.size())) {
    problem = "page items run past the end of the index file";
    return false;
  }
  for (int i = 0; i < page.count; ++i) {
    int64_t item = at + PageHeadBytes + int64_t{i} * itemBytes;
    PageItem it;
    it.record = GetLe32(index, item);
    it.child = GetLe32(index, item + 4);
    int length = static_cast<uint8_t>(index[item + 8]);
    if (length > keyLen) {
      problem = "item " + std::to_string(i + 1) + " has a key of " + std::to_string(length) +
                " characters, more than the key length " + std::to_string(keyLen);
      return false;
    }
    // An item always occupies keyLen + 9 bytes; what lies behind a shorter key is ignored.
    it.key = index.substr(item + 9, length);
    page.items.push_back(std::move(it));
  }
  return true;
}

// "AB" comes before "ABC" whatever the records are. Two "AB" entries with records 3 and 7 compare
// as -1 with useRecords and as 0 without.
int CompareEntries(const std::string& a, int32_t ra, const std::string& b, int32_t rb,
                   bool useRecords) {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    auto ca = static_cast<uint8_t>(a[i]), cb = static_cast<uint8_t>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (!useRecords || ra == rb) return 0;
  return ra < rb ? -1 : 1;
}

// The backslash is escaped as well, to \x5C, so a key that contains the characters \x07 cannot be
// mistaken for one that holds the byte 07h.
std::string ShowKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    auto u = static_cast<uint8_t>(c);
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

}  // namespace talwyn::verify
