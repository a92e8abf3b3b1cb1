// Mailboxes and passwords: the master-password guard and its assignment dialog, the
// mailbox-password guard (asked once until another mailbox's password is given), and the
// dialogs that add a mailbox and remove the highlighted one.
#pragma once
#include <cstddef>

namespace talwyn {

// The longest password either prompt takes; assignment keeps to it too, so that every
// master password that can be assigned can also be given.
constexpr std::size_t PasswordFieldLength = 10;

bool CheckMasterPassword();
void AssignMasterPassword();
bool CheckMailboxAccess();
void AddMailbox();
void RemoveMailbox();

}  // namespace talwyn
