// Byte-level view of a Fileblock's files for the verifier: the file names a Fileblock name
// stands for, little-endian fields, the data header, the index headers and index pages.
// Everything here reads bytes already in memory and knows nothing of the engine's code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talwyn::verify {

constexpr int PageItems = 62;        // items in a full page
constexpr int MinItems = 31;         // fewest items of a page other than the root
constexpr int TreeHeightLimit = 8;   // deepest tree the engine supports
constexpr int IndexLimit = 50;
constexpr int KeyLenLimit = 30;
constexpr int DataHeaderBytes = 21;
constexpr int IndexHeaderBytes = 26;
constexpr int PageHeadBytes = 6;     // item count and leftmost child

// REQUIRES: at + width <= bytes.size().
uint16_t GetLe16(const std::string& bytes, int64_t at);
int32_t GetLe32(const std::string& bytes, int64_t at);

// The data, index and dialog file of a Fileblock name: "DATA;INDEX" or one path for all
// three; blanks are dropped and an extension the name carries is replaced.
struct FileblockPaths {
  std::string data, index, dialog;
};
FileblockPaths PathsOfFileblock(const std::string& name);

// Whole file into bytes; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes);
bool FileExists(const std::string& path);

struct DataHeader {
  int32_t freeHead = -1, freeCount = 0, allocated = 0, recordLength = 0;
  int32_t indexCountWord = 0;  // the 32-bit value at offset 16
  int indexCount = 0;          // the byte at offset 16, which is what counts
  int modified = 0;            // byte 20
};
// REQUIRES: data.size() >= DataHeaderBytes.
DataHeader DecodeDataHeader(const std::string& data);

struct IndexHeader {
  int32_t freeHead = -1, freeCount = 0, allocated = 0, slotSize = 0, root = 0;
  int allowDuplicates = 0;
  int32_t entryCount = 0;
};
// REQUIRES: at + IndexHeaderBytes <= index.size().
IndexHeader DecodeIndexHeader(const std::string& index, int64_t at);

// Key length whose page slot has this size; 0 when none does.
int KeyLenOfSlotSize(int32_t slotSize);
int32_t SlotSizeOfKeyLen(int keyLen);

struct PageItem {
  int32_t record = 0, child = 0;
  std::string key;
};
struct Page {
  int count = 0;
  int32_t leftmost = 0;
  std::vector<PageItem> items;
};
// Decodes the page slot at `at`; false with a reason when the bytes cannot be a page.
bool DecodePage(const std::string& index, int64_t at, int keyLen, Page& page,
                std::string& problem);

// Entry order: unsigned bytes, a prefix first, then (when useRecords) the record number.
int CompareEntries(const std::string& a, int32_t ra, const std::string& b, int32_t rb,
                   bool useRecords);

// A key as text for messages: printable bytes as they are, others as \xNN.
std::string ShowKey(const std::string& key);

}  // namespace talwyn::verify
