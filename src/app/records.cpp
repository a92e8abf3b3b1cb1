// Field-by-field images of the MAIL and MAILUSER records.
#include "app/records.h"

#include <algorithm>
#include <cstring>

#include "isam/bytes.h"

namespace talwyn {

namespace {

// Each text takes one byte more than its width, and the offsets follow from that: Mailbox 5 + 19 =
// 24, Time 26 + 6 = 32, eight lines of 61 bytes 32 + 488 = 520, TakenBy 520 + 13 = 533, the record
// length. Changing a width moves everything behind it.
constexpr std::size_t MailStatusAt = 4, MailboxAt = 5, DateAt = 24, TimeAt = 26, LinesAt = 32,
                      TakenByAt = 520;
// By the same count the name ends at 4 + 19 = 23 and the password at 24 + 11 = 35, the record
// length.
constexpr std::size_t UserNameAt = 4, ProtectedAt = 23, PasswordAt = 24;

// A string[width]: the length byte, then the characters; the rest of the field stays 0.
void PutText(uint8_t* bytes, std::size_t at, std::size_t width, const std::string& text) {
  const std::size_t n = std::min(text.size(), width);
  bytes[at] = static_cast<uint8_t>(n);
  std::memcpy(bytes + at + 1, text.data(), n);
}

std::string GetText(const uint8_t* bytes, std::size_t at, std::size_t width) {
  // A length byte above the width is cut to it, so a damaged 200 in the mailbox field reads 18
  // characters and never runs into the date.
  const std::size_t n = std::min<std::size_t>(bytes[at], width);
  return std::string(reinterpret_cast<const char*>(bytes + at + 1), n);
}

}  // namespace

void PackMailRecord(const MailRecord& record, uint8_t* bytes) {
  // Must come first: PutText writes just the length and the characters, so old bytes of the buffer
  // would otherwise remain behind a shorter text.
  std::memset(bytes, 0, MailRecordLength);
  PutLe32(bytes, record.RecordLink);
  bytes[MailStatusAt] = static_cast<uint8_t>(record.Status);
  PutText(bytes, MailboxAt, MailboxNameWidth, record.Mailbox);
  PutLe16(bytes + DateAt, record.Date);
  PutText(bytes, TimeAt, TimeTextWidth, record.Time);
  for (int i = 0; i < MessageLineCount; ++i)
    PutText(bytes, LinesAt + (MessageLineWidth + 1) * i, MessageLineWidth, record.Lines[i]);
  PutText(bytes, TakenByAt, TakenByWidth, record.TakenBy);
}

void UnpackMailRecord(const uint8_t* bytes, MailRecord& record) {
  record.RecordLink = GetLe32(bytes);
  record.Status = static_cast<char>(bytes[MailStatusAt]);
  record.Mailbox = GetText(bytes, MailboxAt, MailboxNameWidth);
  record.Date = static_cast<uint16_t>(GetLe16(bytes + DateAt));
  record.Time = GetText(bytes, TimeAt, TimeTextWidth);
  for (int i = 0; i < MessageLineCount; ++i)
    record.Lines[i] = GetText(bytes, LinesAt + (MessageLineWidth + 1) * i, MessageLineWidth);
  record.TakenBy = GetText(bytes, TakenByAt, TakenByWidth);
}

// Each line is searched by itself, so a text broken across two lines is not found. The caller
// passes upperText already in upper case, since only the line is converted here; an empty one
// matches at the first line.
bool MailRecordHoldsText(const uint8_t* bytes, std::string_view upperText) {
  char line[MessageLineWidth];
  for (int i = 0; i < MessageLineCount; ++i) {
    const std::size_t at = LinesAt + (MessageLineWidth + 1) * i;
    const std::size_t n = std::min<std::size_t>(bytes[at], MessageLineWidth);
    for (std::size_t k = 0; k < n; ++k) {
      const char c = static_cast<char>(bytes[at + 1 + k]);
      line[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (std::string_view(line, n).find(upperText) != std::string_view::npos) return true;
  }
  return false;
}

void PackUserRecord(const UserRecord& record, uint8_t* bytes) {
  std::memset(bytes, 0, UserRecordLength);
  PutLe32(bytes, record.RecordLink);
  PutText(bytes, UserNameAt, MailboxNameWidth, record.Name);
  bytes[ProtectedAt] = record.Protected;
  PutText(bytes, PasswordAt, MailboxPasswordWidth, record.Password);
}

void UnpackUserRecord(const uint8_t* bytes, UserRecord& record) {
  record.RecordLink = GetLe32(bytes);
  record.Name = GetText(bytes, UserNameAt, MailboxNameWidth);
  record.Protected = bytes[ProtectedAt];
  record.Password = GetText(bytes, PasswordAt, MailboxPasswordWidth);
}

// Only the status byte and the index number decide; the record link is not looked at, so an image
// with KilledMessageLink and status 'C' still gives its mailbox for index 1.
void BuildMailKey(std::string& key, const uint8_t* record, int16_t indexNumber) {
  key.clear();
  const char status = static_cast<char>(record[MailStatusAt]);
  if ((indexNumber == 1 && status == CurrentMailStatus) ||
      (indexNumber == 2 && status == OldMailStatus))
    key = GetText(record, MailboxAt, MailboxNameWidth);
}

void BuildUserKey(std::string& key, const uint8_t* record, int16_t indexNumber) {
  key.clear();
  if (indexNumber == 1) key = GetText(record, UserNameAt, MailboxNameWidth);
}

}  // namespace talwyn
