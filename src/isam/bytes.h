// Little-endian fields of the engine's file layouts, read and written byte by byte.
#pragma once
#include <cstdint>

namespace talwyn {

// Shifts build and split the values, so neither the host's byte order nor the alignment of p
// matters; the caller provides the 4 or 2 bytes.
inline int32_t GetLe32(const uint8_t* p) {
  // Unsigned before shifting: a top byte of 0x80 or more would overflow int.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
// Never negative: FF FF gives 65535.
inline int GetLe16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline void PutLe32(uint8_t* p, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Keeps only the low 16 bits: 65537 is stored as 1.
inline void PutLe16(uint8_t* p, int value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace talwyn
