// The builder of a large mail data directory.
#include "mail_store.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "app/records.h"
#include "app/stores.h"
#include "net/net.h"
#include "platform/heap.h"
#include "platform/netware.h"
#include "ui/ui.h"

namespace talwyn::bench {
namespace {

constexpr const char* Surnames[] = {
    "ABBOTT", "ADAMS", "ALLEN", "BAKER", "BELL", "BROOKS", "BROWN", "CAMPBELL", "CARTER",
    "CLARK", "COLLINS", "COOK", "COOPER", "DAVIES", "DAVIS", "EDWARDS", "EVANS", "FISHER",
    "FOSTER", "GRAY", "GREEN", "HALL", "HARRIS", "HILL", "HUGHES", "JACKSON", "JAMES",
    "JOHNSON", "JONES", "KELLY", "KING", "LEWIS", "MARTIN", "MILLER", "MOORE", "MORGAN",
    "MURPHY", "NELSON", "PARKER", "PHILLIPS", "PRICE", "REED", "ROBERTS", "SCOTT", "SMITH",
    "TAYLOR", "THOMAS", "TURNER", "WALKER", "WRIGHT"};
constexpr int SurnameCount = sizeof Surnames / sizeof Surnames[0];

// Lines as people type them (25 characters at most); none holds AbsentText.
constexpr const char* Phrases[] = {
    "Please call back", "Call the bank", "Meeting moved to three", "Order has shipped",
    "Visitor in reception", "Parcel at the front desk", "Your car is ready",
    "Invoice query from", "Lunch on Friday?", "Quote sent as asked", "Call re: contract",
    "Board papers are in", "Returned your call", "Will ring again at four", "Urgent",
    "Fax came for you", "Cheque is ready", "Room 4 is booked", "Client wants a reply",
    "See me before noon", "Keys left with Pat", "Delivery is late", "Signed copy attached",
    "Order number", "Ring the warehouse"};
constexpr int PhraseCount = sizeof Phrases / sizeof Phrases[0];

constexpr const char* TakenBy[] = {"PAT", "SAM", "JO", "ALEX", "CHRIS", "LEE", "ROBIN", "KIM"};

std::string EngineFailure(const std::string& what) {
  return what + ": " + std::to_string(EngineError()) + " " + EngineErrorText(EngineError());
}

// The engine of a program started in single user, with a page stack that holds both
// indexes (the files it writes do not depend on the stack's size).
void StartSingleUser() {
  ResetNetState();
  ResetEngineForTests();
  InstallShell(NoShell());
  SetHeapBudget(int64_t{32} << 20);
  StartEngine();
  SetRequestedNetworkType(NetSingleUser);
  StartNetwork(false);
  BuildPagestack(int64_t{1} << 20);
}

void StopSingleUser() {
  FreePagestack();
  ResetNetState();
  ResetEngineForTests();
}

// The distribution's configuration: single user, no master password, the current
// directory as data directory.
bool WriteConfig(const std::string& directory) {
  std::ofstream out(directory + "/TALWYN.CFG", std::ios::binary);
  for (int i = 0; i < 10; ++i) out << "TALWYN office mail configuration - do not edit\r\n";
  out << "\r\n\r\n\r\n0\r\n";
  return static_cast<bool>(out);
}

MailRecord MessageOf(int32_t n, const std::string& mailbox, std::mt19937& rng) {
  MailRecord m;
  m.Status = CurrentMailStatus;
  m.Mailbox = mailbox;
  m.Date = static_cast<uint16_t>(DayNumber(1, 1, 2024) + n / 300);   // about 300 a day
  const int minute = static_cast<int>(rng() % (10 * 60)) + 8 * 60;
  char time[8];
  std::snprintf(time, sizeof time, "%02d:%02d", minute / 60, minute % 60);
  m.Time = time;
  const int lines = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < lines; ++i) {
    std::string line = Phrases[rng() % PhraseCount];
    if (rng() % 3 == 0) {
      line += ' ';
      line += std::to_string(rng() % 10000);
    }
    m.Lines[i] = line.substr(0, 25);
  }
  m.TakenBy = TakenBy[rng() % (sizeof TakenBy / sizeof TakenBy[0])];
  return m;
}

}  // namespace

std::string MailboxName(int mailbox) {
  return std::string(Surnames[(mailbox / 10) % SurnameCount]) + " " +
         static_cast<char>('A' + mailbox % 10) +
         (mailbox >= 10 * SurnameCount ? std::to_string(mailbox / (10 * SurnameCount)) : "");
}

std::string BuildMailStore(const std::string& directory, const MailStorePlan& plan) {
  namespace fs = std::filesystem;
  if (fs::exists(directory + "/MAIL.DAT") || fs::exists(directory + "/MAILUSER.DAT"))
    return "a store is already in " + directory;
  if (!WriteConfig(directory)) return "cannot write " + directory + "/TALWYN.CFG";
  StartSingleUser();
  if (!EngineOk()) {
    std::string failure = EngineFailure("engine start");
    StopSingleUser();
    return failure;
  }
  std::string failure;
  auto create = [&](const StoreParameters& p) {
    Fileblock* f = nullptr;
    CreateSharedFileblock(f, directory + "/" + std::string(p.BaseName), p.RecordLength,
                          p.IndexCount, p.Keys);
    if (!EngineOk()) failure = EngineFailure("create " + std::string(p.BaseName));
    else TakeFileblockLock(f);
    if (failure.empty() && !EngineOk()) failure = EngineFailure("lock");
    return f;
  };
  // One record with the keys its store's builder gives it.
  auto insert = [&](Fileblock* f, const StoreParameters& p, const uint8_t* bytes,
                    bool withKeys) {
    int32_t r = 0;
    SharedInsertRecord(f, r, bytes);
    if (!EngineOk()) {
      failure = EngineFailure("insert record");
      return;
    }
    for (int16_t k = 1; withKeys && k <= p.IndexCount; ++k) {
      std::string key;
      p.BuildKey(key, bytes, k);
      if (key.empty()) continue;
      SharedKeyInsert(f, k, r, key);
      if (!EngineOk()) {
        failure = EngineFailure("key insert");
        return;
      }
    }
  };
  auto close = [&](Fileblock*& f) {
    if (!f) return;
    DropFileblockLock(f);
    if (failure.empty() && !EngineOk()) failure = EngineFailure("unlock");
    CloseSharedFileblock(f);
    if (failure.empty() && !EngineOk()) failure = EngineFailure("close");
  };

  const StoreParameters& users = UserStoreParameters();
  Fileblock* userFile = create(users);
  for (int b = 0; failure.empty() && b < plan.Mailboxes; ++b) {
    UserRecord u;
    u.Name = MailboxName(b);
    UserRecordBytes bytes;
    PackUserRecord(u, bytes.data());
    insert(userFile, users, bytes.data(), true);
  }
  close(userFile);

  const StoreParameters& mail = MailStoreParameters();
  Fileblock* mailFile = failure.empty() ? create(mail) : nullptr;
  std::mt19937 rng(plan.Seed);
  for (int32_t n = 0; failure.empty() && n < plan.Messages; ++n) {
    MailRecord m = MessageOf(n, MailboxName(static_cast<int>(rng() % plan.Mailboxes)), rng);
    const bool killed = plan.KilledEvery > 0 && n % plan.KilledEvery == plan.KilledEvery - 1;
    if (plan.OldEvery > 0 && n % plan.OldEvery == plan.OldEvery - 1) m.Status = OldMailStatus;
    if (killed) m.RecordLink = KilledMessageLink;
    MailRecordBytes bytes;
    PackMailRecord(m, bytes.data());
    insert(mailFile, mail, bytes.data(), !killed);
  }
  close(mailFile);
  StopSingleUser();
  return failure;
}

}  // namespace talwyn::bench
