// PatchFile: changes a few bytes of a program file. It searches the file from its end for a
// pattern and writes bytes at the place found. A running program file cannot be opened
// for writing, and a write cut short would break it. So the object works on a copy beside
// the file. The first successful write commits that copy and renames it over the original,
// which keeps its permission bits. A failure at any point leaves the original file whole.
// Status values: 0 no error, 8 no memory for the buffer, the DOS error number of a failed
// open, 10000 + the DOS error number of a failed seek, read or write.
#pragma once
#include <cstdint>
#include <string>

namespace talwyn {

constexpr uint16_t PatchNoMemory = 8;
constexpr uint16_t PatchIoErrorBase = 10000;
constexpr uint16_t PatchMinBufferSize = 512;

// Stamp modes applied when the object is closed.
constexpr uint8_t StampRestore = 0;      // the date and time found on opening
constexpr uint8_t StampToday = 1;        // today's date, the time of day found on opening
constexpr uint8_t StampAsWritten = 2;    // whatever the writes produced

// A DOS packed date and time: date in the high word, time (2-second steps) in the low word.
uint32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second);
void UnpackDosDateTime(uint32_t packed, int& year, int& month, int& day, int& hour,
                       int& minute, int& second);
// The modification time of a file as packed date and time, local time; 0 when unknown.
uint32_t FileDosDateTime(const std::string& path);
bool SetFileDosDateTime(const std::string& path, uint32_t packed);

struct PatchFile {
  int File = -1;                 // handle of the working copy
  uint32_t OpenedStamp = 0;      // the original's date and time on opening
  int32_t FoundAt = 0;
  uint16_t BufferSize = 0;
  uint8_t StampMode = StampAsWritten;
  uint16_t Status = 0;
  uint8_t* Buffer = nullptr;     // BufferSize bytes, counted against the heap budget
  std::string FileName;          // the original
  std::string WorkingName;       // the copy beside it, until it replaces the original
  bool Replaced = false;         // the copy has become the original

  // Creates the object, or gives nullptr with the reason in error: 8 for a buffer size
  // below 512 or a buffer that cannot be had, 5 for a file without write permission, else
  // the DOS error of reading the file or of making the copy.
  static PatchFile* Open(const std::string& fileName, uint8_t stampMode, uint16_t bufferSize,
                         int& error);

  // Searches the file from its end in windows of BufferSize bytes that overlap by the
  // pattern's length; gives the lowest occurrence in the last window holding one.
  bool FindFromEnd(const uint8_t* pattern, uint16_t patternLength);
  int32_t FoundPosition() const;   // 0 while the status is not 0
  // Writes count bytes at position. The first write then puts the copy in place of the
  // original; any failure sets the status to 10000 + the DOS error.
  void WriteAt(int32_t position, const uint8_t* data, uint16_t count);
  uint16_t TakeStatus();           // the status, which is reset to 0

  // Close: frees the buffer, closes the file, removes an unused copy and applies the stamp
  // mode to a replaced file. Dispose of the object with delete.
  virtual ~PatchFile();
};

}  // namespace talwyn
