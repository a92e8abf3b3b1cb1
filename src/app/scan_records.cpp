// Reading and writing one message of MAIL for the commands, each call retried.
#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "net/net.h"

namespace talwyn {

namespace {
Fileblock* MailFile() { return MailProgram().MailFile; }
constexpr int RecordLinkLocked = 10205;  // delivered without its first 4 bytes
}  // namespace

bool ReadMailMessage(int32_t r, MailRecord& m) {
  uint8_t bytes[MailRecordLength];
  PackMailRecord(m, bytes);
  RetriedOnMail([&] { ReadRecordPastLock(MailFile(), r, bytes); });
  const bool read = EngineOk() || EngineError() == RecordLinkLocked;
  if (read) UnpackMailRecord(bytes, m);
  return read;
}

void WriteMailMessage(int32_t r, const MailRecord& m) {
  uint8_t bytes[MailRecordLength];
  PackMailRecord(m, bytes);
  RetriedOnMail([&] { SharedWriteRecord(MailFile(), r, bytes); });
}

}  // namespace talwyn
