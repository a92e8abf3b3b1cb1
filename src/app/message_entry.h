// Message entry: the form of eight 25-character lines and a Taken By field for the
// highlighted mailbox, moved through with Enter, Up and Down; F1 files the message as
// current mail stamped with today's date and the time, Escape leaves (asking first when a
// line holds text).
#pragma once

namespace talwyn {

void EnterMessage();
void DrawEntryWindow();
bool ConfirmAbandon();
bool MessageHasText();

}  // namespace talwyn
