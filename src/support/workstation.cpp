// Workstation identity from the NetWare node address and the WORKSTATION variable.
#include "support/workstation.h"

#include "platform/machine.h"
#include "platform/netware.h"

namespace talwyn {

namespace {

// A whole decimal number with an optional sign and nothing else; false when the text is
// not one or does not fit 16 bits signed.
bool ParseInt16(const std::string& text, int16_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  long n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
    if (n > 32768) return false;
  }
  if (negative) n = -n;
  if (n < -32768 || n > 32767) return false;
  value = static_cast<int16_t>(n);
  return true;
}

}  // namespace

int16_t WorkstationNumber() {
  int16_t value = 0;
  if (!ParseInt16(GetEnvironment("WORKSTATION"), value)) return 0;
  return value;
}

bool NetWareLoggedIn() {
  int level = 0;
  uint32_t objectId = 0;
  if (!Shell().BinderyAccessLevel(level, objectId)) return false;
  return objectId != 0;
}

std::string TerminalNumberText() {
  uint16_t n = 0;
  if (NetWareLoggedIn()) {
    uint16_t cx = 0, bx = 0, ax = 0;
    if (Shell().NodeAddress(cx, bx, ax))
      n = static_cast<uint16_t>((cx << 8) + (bx << 4) + ax);
  }
  const int16_t fromVariable = WorkstationNumber();
  if (fromVariable > 0) n = static_cast<uint16_t>(fromVariable);
  return std::to_string(n).substr(0, 3);
}

void TerminalNumberText(std::string& text) { text = TerminalNumberText(); }

}  // namespace talwyn
