// The key decoder: byte strings of each terminal family against PC key words, the lone
// Escape and its delay, UTF-8 input, and bytes that make no key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keydecoder.h"

namespace talwyn {
namespace {

// Feeds byte strings to a key decoder and compares the keys that come out, written as text such as
// "(0,59)" so that a mismatch shows both lists readably. The table cases send all their bytes, let
// the Escape delay pass and compare the whole result. The later tests drive a decoder step by
// step, because there the quiet time between bytes decides the answer. Each decoder is reset
// before its first byte and keeps its own pending state.
std::string Show(const std::vector<KeyWord>& keys) {
  std::string text;
  for (const KeyWord& k : keys) text += "(" + std::to_string(k.ch) + "," + std::to_string(k.scan) + ")";
  return text;
}

// Feeds all bytes, then lets the Escape delay pass, and collects every key.
std::vector<KeyWord> DecodeAll(const std::string& bytes) {
  KeyDecoder decoder;
  ResetKeyDecoder(decoder);
  std::vector<KeyWord> keys;
  // One answer can carry several keys, so count of them are copied. Answers of the other kinds,
  // such as NeedMore and Drop, add nothing to the list.
  auto take = [&](const DecodeAnswer& a) {
    if (a.kind == DecodeKind::Key) keys.insert(keys.end(), a.keys, a.keys + a.count);
  };
  for (char c : bytes) take(DecodeByte(decoder, static_cast<uint8_t>(c)));
  // A trailing Escape is still undecided after the last byte; this wait turns it into a key or
  // drops an unfinished sequence, so nothing may be pending below.
  take(DecodeTimePassed(decoder, DefaultEscapeDelayMs));
  EXPECT_FALSE(KeyDecoderPending(decoder));
  return keys;
}

// An extended key has character 0 and is told apart by its scan code alone; a plain character,
// built by Ch, has scan code 0 instead.
KeyWord Ext(uint8_t scan) { return {0, scan}; }
KeyWord Ch(uint8_t ch) { return {ch, 0}; }

struct Case {
  const char* terminal;
  std::string bytes;
  std::vector<KeyWord> keys;
};

// GoogleTest finds this by argument lookup and prints the case's label instead of its raw
// contents.
void PrintTo(const Case& c, std::ostream* os) { *os << c.terminal; }

class DecodeTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTable, GivesPcKeyWords) {
  const Case& c = GetParam();
  EXPECT_EQ(Show(DecodeAll(c.bytes)), Show(c.keys)) << c.terminal;
}

// Some strings are split, as in "\xc3" "d", because a hex escape takes in all hex digits that
// follow and would swallow the d. Ctrl+Space is built with a length, since a plain literal would
// end at its zero byte. In "\x1b\x1b[A" the second Escape settles the first as key 27 and then
// begins the sequence for scan code 72. In "\x1b[1\r" the broken sequence gives nothing, but the
// CR that broke it still counts as 13.
const Case Cases[] = {
    // xterm (normal and application cursor mode), also what tmux and screen send
    {"xterm F1", "\x1bOP", {Ext(59)}},
    {"xterm F4", "\x1bOS", {Ext(62)}},
    {"xterm F5", "\x1b[15~", {Ext(63)}},
    {"xterm F6", "\x1b[17~", {Ext(64)}},
    {"xterm F10", "\x1b[21~", {Ext(68)}},
    {"xterm F11 F12", "\x1b[23~\x1b[24~", {Ext(133), Ext(134)}},
    {"xterm arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {Ext(72), Ext(80), Ext(77), Ext(75)}},
    {"xterm app arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {Ext(72), Ext(80), Ext(77), Ext(75)}},
    {"xterm Home End", "\x1b[H\x1b[F", {Ext(71), Ext(79)}},
    {"xterm app Home End", "\x1bOH\x1bOF", {Ext(71), Ext(79)}},
    {"xterm Ctrl+PgUp Ctrl+PgDn", "\x1b[5;5~\x1b[6;5~", {Ext(132), Ext(118)}},
    {"xterm Ctrl+Left Ctrl+Right", "\x1b[1;5D\x1b[1;5C", {Ext(115), Ext(116)}},
    {"xterm Shift+F1 Ctrl+F5 Alt+F10", "\x1b[1;2P\x1b[15;5~\x1b[21;3~",
     {Ext(84), Ext(98), Ext(113)}},
    {"xterm Shift+Up is Up", "\x1b[1;2A", {Ext(72)}},
    {"xterm Shift+Tab", "\x1b[Z", {Ext(15)}},
    {"xterm keypad Enter and digits", "\x1bOM\x1bOp\x1bOy\x1bOk", {Ch(13), Ch('0'), Ch('9'), Ch('+')}},
    // VT220 and tmux/screen editing keys
    {"vt220 Home Insert Delete End", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~",
     {Ext(71), Ext(82), Ext(83), Ext(79)}},
    {"vt220 PgUp PgDn", "\x1b[5~\x1b[6~", {Ext(73), Ext(81)}},
    {"vt220 F1 F2", "\x1b[11~\x1b[12~", {Ext(59), Ext(60)}},
    {"rxvt Home End", "\x1b[7~\x1b[8~", {Ext(71), Ext(79)}},
    // linux console
    {"linux F1 to F5", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
     {Ext(59), Ext(60), Ext(61), Ext(62), Ext(63)}},
    {"linux F6", "\x1b[17~", {Ext(64)}},
    // single bytes
    {"Enter CR and LF", "\r\n", {Ch(13), Ch(13)}},
    {"Backspace DEL and BS", "\x7f\x08", {Ch(8), Ch(8)}},
    {"Tab", "\t", {Ch(9)}},
    {"Ctrl letters", "\x01\x13\x19\x1a", {Ch(1), Ch(19), Ch(25), Ch(26)}},
    {"Ctrl+Space", std::string(1, '\0'), {Ext(3)}},
    {"printable", "aZ 9~", {Ch('a'), Ch('Z'), Ch(' '), Ch('9'), Ch('~')}},
    // Escape
    {"lone Escape", "\x1b", {Ch(27)}},
    {"Escape then letter", "\x1bx", {Ch(27), Ch('x')}},
    {"Escape Escape", "\x1b\x1b", {Ch(27), Ch(27)}},
    {"Escape before a sequence", "\x1b\x1b[A", {Ch(27), Ext(72)}},
    {"Escape then Enter", "\x1b\r", {Ch(27), Ch(13)}},
    {"Escape then O", "\x1bO", {Ch(27), Ch('O')}},
    {"Escape then [", "\x1b[", {Ch(27), Ch('[')}},
    // UTF-8
    {"UTF-8 e acute", "\xc3\xa9", {Ch(0x82)}},
    {"UTF-8 box and block", "\xe2\x95\x90\xe2\x96\xa0", {Ch(0xCD), Ch(0xFE)}},
    {"UTF-8 pound and a", "\xc2\xa3" "a", {Ch(0x9C), Ch('a')}},
    {"UTF-8 without CP437 form", "\xe2\x82\xac" "b", {Ch('b')}},         // euro sign
    {"UTF-8 four bytes", "\xf0\x9f\x98\x80" "c", {Ch('c')}},
    {"UTF-8 broken by ASCII", "\xc3" "d", {Ch('d')}},
    {"stray continuation and bad lead", "\x80\xff" "e", {Ch('e')}},
    // sequences that make no key
    {"unknown CSI", "\x1b[99~f", {Ch('f')}},
    {"private CSI", "\x1b[?1;2cg", {Ch('g')}},
    {"keypad 5", "\x1b[E\x1b[Gh", {Ch('h')}},
    {"linux bad letter", "\x1b[[Zi", {Ch('i')}},
    {"sequence broken by CR", "\x1b[1\r", {Ch(13)}},
    {"overlong parameters", "\x1b[" + std::string(40, '1') + "~j", {Ch('j')}},
    {"unfinished sequence at the end", "k\x1b[1;5", {Ch('k')}},
};

// Each row becomes a test of its own, so one failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(Terminals, DecodeTable, ::testing::ValuesIn(Cases));

TEST(KeyDecoder, LoneEscapeWaitsForTheDelay) {
  KeyDecoder decoder;
  ResetKeyDecoder(decoder, 50);
  EXPECT_EQ(DecodeByte(decoder, 27).kind, DecodeKind::NeedMore);
  EXPECT_EQ(DecodeTimePassed(decoder, 30).kind, DecodeKind::NeedMore);
  EXPECT_EQ(DecodeTimePassed(decoder, 19).kind, DecodeKind::NeedMore);   // 49 ms: nothing
  DecodeAnswer answer = DecodeTimePassed(decoder, 1);                    // 50 ms: Escape
  ASSERT_EQ(answer.kind, DecodeKind::Key);
  ASSERT_EQ(answer.count, 1);
  EXPECT_EQ(answer.keys[0].ch, 27);
  EXPECT_FALSE(KeyDecoderPending(decoder));
}

TEST(KeyDecoder, ABytePutsTheQuietTimeBackToZero) {
  KeyDecoder decoder;
  ResetKeyDecoder(decoder, 50);
  DecodeByte(decoder, 27);
  DecodeTimePassed(decoder, 40);
  // The two waits of 40 ms add up to 80, more than the delay of 50, yet the sequence survives
  // because this byte restarts the count between them.
  EXPECT_EQ(DecodeByte(decoder, '[').kind, DecodeKind::NeedMore);
  EXPECT_EQ(DecodeTimePassed(decoder, 40).kind, DecodeKind::NeedMore);
  DecodeAnswer answer = DecodeByte(decoder, 'A');
  ASSERT_EQ(answer.kind, DecodeKind::Key);
  EXPECT_EQ(answer.keys[0].scan, 72);
}

TEST(KeyDecoder, UnfinishedSequenceIsDroppedAfterTheDelay) {
  KeyDecoder decoder;
  ResetKeyDecoder(decoder, 50);
  DecodeByte(decoder, 27);
  DecodeByte(decoder, '[');
  DecodeByte(decoder, '1');
  // Once a parameter digit has come, the timeout discards the whole sequence; an Escape and '['
  // alone would come out as two keys, as the table shows.
  EXPECT_EQ(DecodeTimePassed(decoder, 50).kind, DecodeKind::Drop);
  EXPECT_FALSE(KeyDecoderPending(decoder));
}

TEST(KeyDecoder, EscapeDelayComesFromTheEnvironment) {
  // Only a whole, positive number within the accepted range is taken. "12x" is refused as a whole
  // and not read as 12, and 99999 falls back to 50 and is not cut down to a limit.
  struct { const char* value; int delay; } cases[] = {
      {"200", 200}, {"1", 1}, {"", 50}, {"0", 50}, {"abc", 50}, {"12x", 50}, {"99999", 50},
  };
  for (const auto& c : cases) {
    setenv("TALWYN_ESCDELAY", c.value, 1);
    EXPECT_EQ(EscapeDelayFromEnvironment(), c.delay) << c.value;
  }
  unsetenv("TALWYN_ESCDELAY");
  EXPECT_EQ(EscapeDelayFromEnvironment(), 50);
}

}  // namespace
}  // namespace talwyn
