// Workstation identity: the terminal number of this workstation, from the NetWare node
// address when a NetWare shell reports a logged-in user, overridden by a positive value of
// the WORKSTATION environment variable. Shown in the statistics and by the setup program,
// and used to name each workstation's private print file.
#pragma once
#include <cstdint>
#include <string>

namespace talwyn {

// The WORKSTATION variable read as a decimal 16-bit integer; 0 when absent, empty, not a
// whole number, or outside -32768..32767.
int16_t WorkstationNumber();

// True when the shell answers the bindery access-level request with a non-zero object id.
bool NetWareLoggedIn();

// The terminal number as decimal text, cut to its first 3 characters; worked out afresh on
// every call ("0" when nothing provides a number).
std::string TerminalNumberText();
void TerminalNumberText(std::string& text);

}  // namespace talwyn
