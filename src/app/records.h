// The two record layouts of the mail program: a message of MAIL (533 bytes) and a mailbox
// of MAILUSER (35 bytes), packed and unpacked field by field, and the key builders that
// derive each index key from a record image.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talwyn {

constexpr int32_t MailRecordLength = 533;
constexpr int32_t UserRecordLength = 35;
constexpr int MessageLineCount = 8;
constexpr std::size_t MailboxNameWidth = 18;
constexpr std::size_t TimeTextWidth = 5;
constexpr std::size_t MessageLineWidth = 60;
constexpr std::size_t TakenByWidth = 12;
constexpr std::size_t MailboxPasswordWidth = 10;

constexpr char CurrentMailStatus = 'C';
constexpr char OldMailStatus = 'O';
constexpr int32_t KilledMessageLink = -1;

struct MailRecord {
  int32_t RecordLink = 0;
  char Status = 0;
  std::string Mailbox;                                  // string[18]
  uint16_t Date = 0;                                    // day number
  std::string Time;                                     // string[5], "hh:mm"
  std::array<std::string, MessageLineCount> Lines;      // string[60] each
  std::string TakenBy;                                  // string[12]
};

struct UserRecord {
  int32_t RecordLink = 0;
  std::string Name;                                     // string[18]
  uint8_t Protected = 0;
  std::string Password;                                 // string[10]
};

using MailRecordBytes = std::array<uint8_t, MailRecordLength>;
using UserRecordBytes = std::array<uint8_t, UserRecordLength>;

// Every byte no field sets is 0; a text longer than its field is cut.
void PackMailRecord(const MailRecord& record, uint8_t* bytes);
void UnpackMailRecord(const uint8_t* bytes, MailRecord& record);
void PackUserRecord(const UserRecord& record, uint8_t* bytes);
void UnpackUserRecord(const uint8_t* bytes, UserRecord& record);

// Whether a line of a packed message holds text, the line compared in upper case (a-z to
// A-Z, as UpperCaseText does): the search's test, made on the record as read.
bool MailRecordHoldsText(const uint8_t* bytes, std::string_view upperText);

// MAIL: index 1 holds current mail, index 2 old mail, both keyed by the mailbox; a record
// of another status, or any other index, gives the empty key.
void BuildMailKey(std::string& key, const uint8_t* record, int16_t indexNumber);
// MAILUSER: index 1 is the mailbox name.
void BuildUserKey(std::string& key, const uint8_t* record, int16_t indexNumber);

}  // namespace talwyn
