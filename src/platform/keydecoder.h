// The key decoder: turns the bytes a terminal sends into PC key words. It is a pure state
// machine: feed it a byte, or tell it that time passed; each answer is one or two keys,
// "need more" or "drop". It knows the sequences of xterm, VT220, the linux console, rxvt,
// tmux and screen. A lone Escape is told from the start of a sequence by a quiet time after
// it (EscapeDelayMs).
#pragma once
#include <cstdint>

#include "platform/console.h"

namespace talwyn {

constexpr int DefaultEscapeDelayMs = 50;

// PC scan codes of the extended keys the decoder gives.
enum PcScan : uint8_t {
  ScanCtrlSpace = 3, ScanShiftTab = 15,
  ScanF1 = 59, ScanF10 = 68, ScanHome = 71, ScanUp = 72, ScanPgUp = 73, ScanLeft = 75,
  ScanRight = 77, ScanEnd = 79, ScanDown = 80, ScanPgDn = 81, ScanInsert = 82,
  ScanDelete = 83, ScanShiftF1 = 84, ScanCtrlF1 = 94, ScanAltF1 = 104, ScanCtrlLeft = 115,
  ScanCtrlRight = 116, ScanCtrlEnd = 117, ScanCtrlPgDn = 118, ScanCtrlHome = 119,
  ScanCtrlPgUp = 132, ScanF11 = 133, ScanF12 = 134,
};

enum class DecodeKind { Key, NeedMore, Drop };

// Key: `count` keys (1 or 2: an Escape that turned out lone, then the byte after it).
// NeedMore: the bytes so far begin a sequence. Drop: the bytes make no key.
// After Key the decoder may still hold the start of a new sequence (KeyDecoderPending).
struct DecodeAnswer {
  DecodeKind kind = DecodeKind::NeedMore;
  int count = 0;
  KeyWord keys[2] = {};
};

struct KeyDecoder {
  uint8_t bytes[24] = {};
  int length = 0;
  bool overflowed = false;             // a sequence too long to keep: swallowed to its end
  int quietMs = 0;                     // time since the last byte, as told
  int escapeDelayMs = DefaultEscapeDelayMs;
};

void ResetKeyDecoder(KeyDecoder& decoder, int escapeDelayMs = DefaultEscapeDelayMs);
DecodeAnswer DecodeByte(KeyDecoder& decoder, uint8_t byte);
// Time passed without a byte. When the quiet time reaches the Escape delay, a held lone
// Escape becomes the Escape key, Escape with a [ or O after it becomes those two keys, and
// any other unfinished sequence is dropped.
DecodeAnswer DecodeTimePassed(KeyDecoder& decoder, int ms);
bool KeyDecoderPending(const KeyDecoder& decoder);

// The Escape delay from TALWYN_ESCDELAY (milliseconds, 1 to 2000), else the default.
int EscapeDelayFromEnvironment();

}  // namespace talwyn
