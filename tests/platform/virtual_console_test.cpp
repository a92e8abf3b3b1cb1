// The virtual console and the common console layer: scripted keys as ReadKey hands them
// out, the virtual clock, tones and bells, the session flag and the program's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/screen.h"
#include "support_lib/virtual_screen.h"

namespace talwyn {
namespace {

using VirtualConsoleTest = VirtualScreenTest;

// PushExtended queues one key that ReadKey hands out in two calls, so three pushes count as three
// pending keys but take four reads to empty.
TEST_F(VirtualConsoleTest, ExtendedKeysComeAsZeroThenScanCode) {
  PushKeys("a");
  PushExtended(59);
  PushKey(13);
  EXPECT_EQ(PendingKeys(), 3u);
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ReadKey(), 'a');
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_TRUE(KeyPressed());                  // the scan code is still waiting
  EXPECT_EQ(ReadKey(), 59);
  EXPECT_EQ(ReadKey(), 13);
  EXPECT_FALSE(KeyPressed());
  // An empty queue makes ReadKey throw instead of waiting, so a test that scripts too few keys
  // ends rather than hangs.
  EXPECT_THROW(ReadKey(), KeysExhausted);
}

TEST_F(VirtualConsoleTest, InstallingAgainForgetsKeysAndHalfKeys) {
  PushExtended(72);
  EXPECT_EQ(ReadKey(), 0);
  PushKeys("xyz");
  // At this point the 0 of the extended key has been read and its scan code 72 is still owed.
  // Installing must drop that half as well as "xyz", or KeyPressed would still report a key.
  InstallVirtualScreen();
  EXPECT_EQ(PendingKeys(), 0u);
  EXPECT_FALSE(KeyPressed());
}

int hookCalls = 0;
void CountingHook() {
  // The key is pushed only on the second call, so the KeyPressed before it finds nothing and the
  // ReadKey after it finds 'h'.
  if (++hookCalls == 2) PushKeys("h");
}

TEST_F(VirtualConsoleTest, KeyHookRunsAtEveryWait) {
  hookCalls = 0;
  SetVirtualKeyHook(CountingHook);
  EXPECT_FALSE(KeyPressed());                 // call 1
  EXPECT_EQ(ReadKey(), 'h');                  // call 2 pushes the key it then reads
  EXPECT_EQ(hookCalls, 2);
  SetVirtualKeyHook(nullptr);
}

TEST_F(VirtualConsoleTest, DelayAdvancesTheClockAndTonesAreRecorded) {
  EXPECT_EQ(MonotonicMs(), 0u);
  Sound(880);
  Delay(2300);
  NoSound();
  // Negative and zero delays leave the clock where it is, at 2300.
  Delay(-5);
  Delay(0);
  Sound(440);
  EXPECT_EQ(MonotonicMs(), 2300u);
  const std::vector<ToneEvent>& tones = RecordedTones();
  ASSERT_EQ(tones.size(), 3u);
  EXPECT_EQ(tones[0].atMs, 0u);   EXPECT_EQ(tones[0].hz, 880);
  // NoSound is recorded as a tone of 0 hz, which is how the end of the 880 hz tone can be timed.
  EXPECT_EQ(tones[1].atMs, 2300u); EXPECT_EQ(tones[1].hz, 0);
  EXPECT_EQ(tones[2].hz, 440);
  RingBell();
  WriteText("\a\a");
  // One bell from RingBell and one for each \a in the written text.
  EXPECT_EQ(RecordedBells(), 3);
  ClearRecords();
  EXPECT_TRUE(RecordedTones().empty());
  EXPECT_EQ(RecordedBells(), 0);
}

TEST_F(VirtualConsoleTest, SessionFlag) {
  EXPECT_FALSE(InScreenSession());
  BeginScreenSession();
  EXPECT_TRUE(InScreenSession());
  EndScreenSession();
  // Ending a session that has already ended is allowed and changes nothing.
  EndScreenSession();
  EXPECT_FALSE(InScreenSession());
}

std::string order;
void ProcA() { order += "A"; }
void ProcB() { order += "B"; }
void ProcEndsAgain() {
  order += "E";
  ExitProgram(5);                              // an exit procedure that ends the program
}

TEST_F(VirtualConsoleTest, ExitProgramRunsProceduresInReverseOnceThenThrows) {
  order.clear();
  AddExitProc(ProcA);
  AddExitProc(ProcB);
  // A null procedure is accepted and adds nothing to the order.
  AddExitProc(nullptr);
  BeginScreenSession();
  ExitEcho("Program Aborted\r\n");
  try {
    ExitProgram(3);
    FAIL() << "ExitProgram returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 3);
  }
  EXPECT_EQ(order, "BA");
  EXPECT_FALSE(InScreenSession());
  EXPECT_EQ(RecordedExitEcho(), "Program Aborted\r\n");
  EXPECT_THROW(ExitProgram(0), ProgramExit);
  EXPECT_EQ(order, "BA");                      // each procedure runs once
  EXPECT_EQ(RecordedExitEcho(), "Program Aborted\r\n");   // and the echo is written once
}

// Procedures run last added first: B, then E, whose own ExitProgram(5) carries on with the
// remaining A instead of starting over. The inner code 5 replaces the outer 0.
TEST_F(VirtualConsoleTest, ExitInsideAnExitProcedureRunsTheRestOnce) {
  order.clear();
  AddExitProc(ProcA);
  AddExitProc(ProcEndsAgain);
  AddExitProc(ProcB);
  try {
    ExitProgram(0);
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 5);
  }
  EXPECT_EQ(order, "BEA");
}

TEST_F(VirtualConsoleTest, WriteTextGoesToTheCellsOutsideASession) {
  WriteText("before");
  EXPECT_EQ(TrimmedRow(1), "before");
}

}  // namespace
}  // namespace talwyn
