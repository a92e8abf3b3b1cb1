// The string sink: values formatted into one buffer for fixed-position screen writes.
#include <string>

#include "support/support.h"

namespace talwyn {

namespace {
StringSinkState sinkState;
}

StringSinkState& StringSink() { return sinkState; }

void SinkWrite(std::string_view text) {
  std::string& b = sinkState.buffer;
  // The capacity test also protects the subtraction below, which is unsigned and would wrap if the
  // buffer were longer. With 250 characters held, a text of 10 keeps its first 5.
  if (b.size() >= StringSinkCapacity) return;
  b.append(text.substr(0, StringSinkCapacity - b.size()));
}

void SinkWrite(char ch) { SinkWrite(std::string_view(&ch, 1)); }

void SinkWriteNumber(long long value, int width) {
  std::string digits = std::to_string(value);
  // A minus sign counts towards the width: -42 in width 5 gets two blanks in front.
  if (width > 0 && digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
  SinkWrite(digits);
}

StringSinkState& operator<<(StringSinkState& sink, std::string_view text) {
  SinkWrite(text);
  return sink;
}

StringSinkState& operator<<(StringSinkState& sink, char ch) {
  SinkWrite(ch);
  return sink;
}

void TakeString(std::string& s) {
  // The swap leaves the caller's old text in the sink, so the clear must follow or that text would
  // come out with the next take.
  s.swap(sinkState.buffer);
  sinkState.buffer.clear();
}

std::string TakeString() {
  std::string s;
  TakeString(s);
  return s;
}

void ResetStringSink() { sinkState = StringSinkState{}; }

}  // namespace talwyn
