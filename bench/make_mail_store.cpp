// make_mail_store DIRECTORY [MESSAGES [MAILBOXES]]: a ready data directory with a large
// MAIL and MAILUSER (100,000 messages over 500 mailboxes unless given), for trying the
// mail program on a store of an office's size. TALWYN.EXE started in DIRECTORY opens it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mail_store.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DIRECTORY [MESSAGES [MAILBOXES]]\n", argv[0]);
    return 2;
  }
  talwyn::bench::MailStorePlan plan;
  if (argc > 2) plan.Messages = std::atoi(argv[2]);
  if (argc > 3) plan.Mailboxes = std::atoi(argv[3]);
  if (plan.Messages < 0 || plan.Mailboxes < 1) {
    std::fprintf(stderr, "%s: MESSAGES must be 0 or more, MAILBOXES 1 or more\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  const std::string failure = talwyn::bench::BuildMailStore(argv[1], plan);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.c_str());
    return 1;
  }
  std::printf("%s: %d messages over %d mailboxes\n", argv[1], plan.Messages, plan.Mailboxes);
  return 0;
}
