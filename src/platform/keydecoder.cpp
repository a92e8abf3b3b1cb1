// Terminal byte sequences to PC key words.
//
// Sequences: CSI (ESC [ params final) and SS3 (ESC O [modifier] final). The modifier
// parameter of xterm (ESC [1;5A, ESC [5;5~) is 1 + shift(1) + alt(2) + ctrl(4).
#include "platform/keydecoder.h"

#include <cstdlib>
#include <string>

#include "platform/cp437.h"

namespace talwyn {
namespace {

constexpr uint8_t Esc = 27;

// One extended key with its PC forms under Shift, Ctrl and Alt (0: the plain form).
struct PcKey { uint8_t plain, shift, ctrl, alt; };

constexpr PcKey FunctionKeys[12] = {
    {59, 84, 94, 104}, {60, 85, 95, 105}, {61, 86, 96, 106},  {62, 87, 97, 107},
    {63, 88, 98, 108}, {64, 89, 99, 109}, {65, 90, 100, 110}, {66, 91, 101, 111},
    {67, 92, 102, 112}, {68, 93, 103, 113}, {133, 135, 137, 139}, {134, 136, 138, 140},
};
constexpr PcKey KeyHome{ScanHome, 0, ScanCtrlHome, 151};
constexpr PcKey KeyUp{ScanUp, 0, 141, 152};
constexpr PcKey KeyPgUp{ScanPgUp, 0, ScanCtrlPgUp, 153};
constexpr PcKey KeyLeft{ScanLeft, 0, ScanCtrlLeft, 155};
constexpr PcKey KeyRight{ScanRight, 0, ScanCtrlRight, 157};
constexpr PcKey KeyEnd{ScanEnd, 0, ScanCtrlEnd, 159};
constexpr PcKey KeyDown{ScanDown, 0, 145, 154};
constexpr PcKey KeyPgDn{ScanPgDn, 0, ScanCtrlPgDn, 161};
constexpr PcKey KeyInsert{ScanInsert, 0, 146, 162};
constexpr PcKey KeyDelete{ScanDelete, 0, 147, 163};

KeyWord Extended(const PcKey& key, int modifier) {
  int bits = modifier > 1 ? modifier - 1 : 0;
  uint8_t scan = key.plain;
  if ((bits & 4) && key.ctrl) scan = key.ctrl;
  else if ((bits & 2) && key.alt) scan = key.alt;
  else if ((bits & 1) && key.shift) scan = key.shift;
  return {0, scan};
}

DecodeAnswer One(KeyWord key) {
  DecodeAnswer answer;
  answer.kind = DecodeKind::Key;
  answer.count = 1;
  answer.keys[0] = key;
  return answer;
}

DecodeAnswer Dropped() {
  DecodeAnswer answer;
  answer.kind = DecodeKind::Drop;
  return answer;
}

DecodeAnswer NeedMore() { return DecodeAnswer{}; }

// Keys of one byte outside any sequence.
KeyWord PlainKey(uint8_t byte) {
  switch (byte) {
    case 0: return {0, ScanCtrlSpace};
    case 10: return {13, 0};        // LF: some terminals and pastes send it for Enter
    case 127: return {8, 0};        // DEL is the Backspace key on most terminals
    default: return {byte, 0};
  }
}

// Parameters of a CSI or SS3 body: the first number and the modifier (second number, or
// the only number of an SS3 body). Returns false for private forms (<, =, >, ?).
bool ParseParams(const uint8_t* body, int length, int& first, int& second) {
  first = -1;
  second = -1;
  int* current = &first;
  for (int i = 0; i < length; ++i) {
    uint8_t c = body[i];
    if (c >= '0' && c <= '9') {
      if (*current < 0) *current = 0;
      if (*current < 10000) *current = *current * 10 + (c - '0');
    } else if (c == ';') {
      if (current == &second) return true;  // further parameters are not used
      current = &second;
    } else {
      return false;
    }
  }
  return true;
}

bool CsiKey(const uint8_t* body, int length, uint8_t final, KeyWord& key) {
  int first, second;
  if (!ParseParams(body, length, first, second)) return false;
  int modifier = second;
  switch (final) {
    case 'A': key = Extended(KeyUp, modifier); return true;
    case 'B': key = Extended(KeyDown, modifier); return true;
    case 'C': key = Extended(KeyRight, modifier); return true;
    case 'D': key = Extended(KeyLeft, modifier); return true;
    case 'H': key = Extended(KeyHome, modifier); return true;
    case 'F': key = Extended(KeyEnd, modifier); return true;
    case 'P': case 'Q': case 'R': case 'S':    // xterm F1 to F4 with a modifier
      key = Extended(FunctionKeys[final - 'P'], modifier);
      return true;
    case 'Z': key = {0, ScanShiftTab}; return true;
    case '~': break;
    default: return false;
  }
  switch (first) {
    case 1: case 7: key = Extended(KeyHome, modifier); return true;   // 7: rxvt
    case 2: key = Extended(KeyInsert, modifier); return true;
    case 3: key = Extended(KeyDelete, modifier); return true;
    case 4: case 8: key = Extended(KeyEnd, modifier); return true;    // 8: rxvt
    case 5: key = Extended(KeyPgUp, modifier); return true;
    case 6: key = Extended(KeyPgDn, modifier); return true;
    case 11: case 12: case 13: case 14: case 15:                     // VT220, rxvt
      key = Extended(FunctionKeys[first - 11], modifier);
      return true;
    case 17: case 18: case 19: case 20: case 21:
      key = Extended(FunctionKeys[first - 12], modifier);
      return true;
    case 23: case 24:
      key = Extended(FunctionKeys[first - 13], modifier);
      return true;
    default: return false;
  }
}

bool Ss3Key(const uint8_t* body, int length, uint8_t final, KeyWord& key) {
  int first, second;
  if (!ParseParams(body, length, first, second)) return false;
  int modifier = first;
  switch (final) {
    case 'P': case 'Q': case 'R': case 'S':
      key = Extended(FunctionKeys[final - 'P'], modifier);
      return true;
    case 'A': key = Extended(KeyUp, modifier); return true;      // application cursor mode
    case 'B': key = Extended(KeyDown, modifier); return true;
    case 'C': key = Extended(KeyRight, modifier); return true;
    case 'D': key = Extended(KeyLeft, modifier); return true;
    case 'H': key = Extended(KeyHome, modifier); return true;
    case 'F': key = Extended(KeyEnd, modifier); return true;
    case 'M': key = {13, 0}; return true;                         // keypad Enter
    default: break;
  }
  // Application keypad: ESC O j .. y are * + , - . / 0 .. 9, ESC O X is =.
  static constexpr char Keypad[] = "*+,-./0123456789";
  if (final >= 'j' && final <= 'y') {
    key = {static_cast<uint8_t>(Keypad[final - 'j']), 0};
    return true;
  }
  if (final == 'X') {
    key = {'=', 0};
    return true;
  }
  return false;
}

int Utf8Length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

DecodeAnswer Finish(KeyDecoder& decoder, bool found, KeyWord key) {
  decoder.length = 0;
  decoder.overflowed = false;
  return found ? One(key) : Dropped();
}

// Ends a broken sequence and decodes the byte that broke it as a fresh start. A lone
// Escape before it counts as the Escape key.
DecodeAnswer Restart(KeyDecoder& decoder, uint8_t byte, bool escapeKey) {
  decoder.length = 0;
  decoder.overflowed = false;
  DecodeAnswer fresh = DecodeByte(decoder, byte);
  if (!escapeKey) return fresh.kind == DecodeKind::NeedMore ? Dropped() : fresh;
  DecodeAnswer answer = One({Esc, 0});
  if (fresh.kind == DecodeKind::Key) {
    answer.keys[1] = fresh.keys[0];
    answer.count = 2;
  }
  return answer;
}

}  // namespace

void ResetKeyDecoder(KeyDecoder& decoder, int escapeDelayMs) {
  decoder = KeyDecoder{};
  decoder.escapeDelayMs = escapeDelayMs;
}

bool KeyDecoderPending(const KeyDecoder& decoder) { return decoder.length > 0; }

DecodeAnswer DecodeByte(KeyDecoder& decoder, uint8_t byte) {
  decoder.quietMs = 0;
  uint8_t* buf = decoder.bytes;
  int& length = decoder.length;

  if (length == 0) {
    if (byte == Esc || Utf8Length(byte) > 0) {
      buf[length++] = byte;
      return NeedMore();
    }
    if (byte >= 0x80) return Dropped();    // stray continuation or invalid lead byte
    return One(PlainKey(byte));
  }

  if (buf[0] != Esc) {                      // inside a UTF-8 character
    if ((byte & 0xC0) != 0x80) return Restart(decoder, byte, false);
    buf[length++] = byte;
    int needed = Utf8Length(buf[0]);
    if (length < needed) return NeedMore();
    char32_t code = buf[0] & (0x7F >> needed);
    for (int i = 1; i < needed; ++i) code = (code << 6) | (buf[i] & 0x3F);
    int pc = Cp437FromUnicode(code);
    return Finish(decoder, pc >= 0, {static_cast<uint8_t>(pc), 0});
  }

  if (length == 1) {
    if (byte == '[' || byte == 'O') {
      buf[length++] = byte;
      return NeedMore();
    }
    return Restart(decoder, byte, true);    // Escape, then a key of its own
  }

  bool csi = buf[1] == '[';
  if (csi && length == 2 && byte == '[') {  // linux console: ESC [ [ A .. E are F1 to F5
    buf[length++] = byte;
    return NeedMore();
  }
  if (csi && length == 3 && buf[2] == '[') {
    bool found = byte >= 'A' && byte <= 'E';
    return Finish(decoder, found, found ? Extended(FunctionKeys[byte - 'A'], 1) : KeyWord{});
  }
  if (byte >= 0x20 && byte <= 0x3F) {       // parameters and intermediates
    if (length == static_cast<int>(sizeof decoder.bytes)) decoder.overflowed = true;
    else buf[length++] = byte;
    return NeedMore();
  }
  if (byte >= 0x40 && byte <= 0x7E) {
    if (decoder.overflowed) return Finish(decoder, false, {});
    KeyWord key{};
    bool found = csi ? CsiKey(buf + 2, length - 2, byte, key)
                     : Ss3Key(buf + 2, length - 2, byte, key);
    return Finish(decoder, found, key);
  }
  return Restart(decoder, byte, false);     // a control byte breaks the sequence
}

DecodeAnswer DecodeTimePassed(KeyDecoder& decoder, int ms) {
  if (decoder.length == 0) return Dropped();
  decoder.quietMs += ms;
  if (decoder.quietMs < decoder.escapeDelayMs) return NeedMore();
  // Escape, or Escape and then [ or O typed at once (the start of no sequence that came):
  // the keys as typed. Anything longer is a sequence cut short, and dropped.
  bool escapeKey = decoder.bytes[0] == Esc && decoder.length <= 2;
  DecodeAnswer answer = escapeKey ? One({Esc, 0}) : Dropped();
  if (escapeKey && decoder.length == 2) {
    answer.keys[1] = {decoder.bytes[1], 0};
    answer.count = 2;
  }
  decoder.length = 0;
  decoder.overflowed = false;
  decoder.quietMs = 0;
  return answer;
}

int EscapeDelayFromEnvironment() {
  const char* text = std::getenv("TALWYN_ESCDELAY");
  if (!text || !*text) return DefaultEscapeDelayMs;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 2000) return DefaultEscapeDelayMs;
  return static_cast<int>(value);
}

}  // namespace talwyn
