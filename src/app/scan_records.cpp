// Reading one message of MAIL for the commands, each read retried, a message reached
// through an entry checked against it; and writing one, a call of a change.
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

EntryRecord ReadEntryBytes(int index, int32_t r, const std::string& key, uint8_t* bytes) {
  RetriedOnMail([&] { ReadRecordPastLock(MailFile(), r, bytes); });
  if (!EngineOk() && EngineError() != RecordLinkLocked) return EntryRecord::Gone;
  return CheckEntryRecord(MailFile(), MailStoreParameters(), index, r, key, bytes, EngineOk());
}

EntryRecord ReadEntryMessage(int index, int32_t r, const std::string& key, MailRecord& m) {
  uint8_t bytes[MailRecordLength];
  PackMailRecord(m, bytes);
  const EntryRecord fit = ReadEntryBytes(index, r, key, bytes);
  if (fit == EntryRecord::Fits) UnpackMailRecord(bytes, m);
  return fit;
}

void WriteMailMessage(int32_t r, const MailRecord& m) {
  uint8_t bytes[MailRecordLength];
  PackMailRecord(m, bytes);
  SharedWriteRecord(MailFile(), r, bytes);
}

}  // namespace talwyn
