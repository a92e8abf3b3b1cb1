// A data directory as the mail program leaves it after long use: MAIL and MAILUSER made by
// the engine through the program's own store parameters, record layouts and key builders,
// in single user, with a TALWYN.CFG for single user and no master password. Messages come
// in over time for mailboxes picked at random (so record numbers rise while keys jump
// about); some are old mail (index 2) and a few are killed (link -1, no entry), as the
// program's own commands leave them. The same plan gives the same bytes.
#pragma once
#include <cstdint>
#include <string>

namespace talwyn::bench {

struct MailStorePlan {
  int32_t Messages = 100000;
  int Mailboxes = 500;
  int OldEvery = 4;        // every OldEvery-th message was moved to history
  int KilledEvery = 100;   // every KilledEvery-th message was killed since the last purge
  uint32_t Seed = 20241107;
};

// The text that no message of a plan holds (a search for it walks everything and stops
// nowhere).
constexpr const char* AbsentText = "XYZZY";

// The mailbox names of a plan in key order (the list of the main menu).
std::string MailboxName(int mailbox);

// Builds the stores and TALWYN.CFG in directory (which must exist and hold no store).
// Runs the engine in this process and leaves it reset. Empty result: done; otherwise what
// failed, with the engine's text.
std::string BuildMailStore(const std::string& directory, const MailStorePlan& plan);

}  // namespace talwyn::bench
