// The life of a Fileblock: create its files, open an existing one with every check that
// tells a damaged or unclosed one, close it consistently (marking it correctly closed),
// erase its files, open and repair after a crash, and the list of open Fileblocks.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "isam/datafile.h"

namespace talwyn {

// Index k of a new Fileblock: key length 1..30 and whether equal keys are allowed.
struct KeyDescription {
  uint8_t KeyLen = 0;
  uint8_t AllowDuplicates = 0;
};
using IndexSpecification = std::array<KeyDescription, MaxIndexes>;   // 100 bytes
// Builds the index descriptions from (KeyLen, duplicates) pairs, index 1 first.
IndexSpecification MakeIndexSpecification(std::initializer_list<KeyDescription> keys);

struct OpenFileblockNode {
  OpenFileblockNode* next = nullptr;
  Fileblock* fileblock = nullptr;
};
struct FileblockListState {
  OpenFileblockNode* head = nullptr;
};
FileblockListState& OpenFileblocks();

void InitEngine();
// The engine back to its state at program start (tests): closes nothing, frees the list and
// the Pagestack, resets the status and the file layer's hook.
void ResetEngineForTests();

void CreateFileblock(Fileblock*& f, const std::string& name, int32_t recordLength,
                     int16_t indexCount, const IndexSpecification& keys);
void OpenFileblock(Fileblock*& f, const std::string& dataName, const std::string& indexName,
                   bool shared);
// Splits the name and opens privately (convenience over OpenFileblock).
void OpenFileblockByName(Fileblock*& f, const std::string& name);
void CloseFileblock(Fileblock*& f);
void EraseFileblock(const std::string& name);
void OpenAndRepairFileblock(Fileblock*& f, const std::string& name);
void RegisterFileblock(Fileblock* f);
void UnregisterFileblock(Fileblock* f);
bool IsOpenFileblock(const Fileblock* p);
std::string FileblockDataName(const Fileblock* f);

}  // namespace talwyn
