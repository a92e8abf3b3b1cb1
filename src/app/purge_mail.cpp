// The purge: MAIL rebuilt from its data file, which drops killed messages for good.
#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

void PurgeMail() {
  ClearScreen(0);
  ShowTitleBar("PURGING MAIL FILES");
  RebuildMailStore();
  WriteAt(3, 12, 0x01, "Stand-By.....");
}

}  // namespace talwyn
