// Key insertion and removal on an index's B-tree of order 31: insertion balances with a
// neighbour before it splits; removal replaces an inner item by its predecessor and
// borrows or merges. In save mode each call is one journaled change.
#pragma once
#include <cstdint>
#include <string>

#include "isam/pagestack.h"

namespace talwyn {

// Duplicate: 10230; key longer than the index's KeyLen: 10125; save-mode rollback: 10003.
void KeyInsert(Fileblock* f, int index, int32_t record, const std::string& key);
// Missing entry: 10220; save-mode rollback: 10004.
void KeyRemove(Fileblock* f, int index, int32_t record, const std::string& key);

}  // namespace talwyn
