// The console backend: what shows the screen, gives keys, tones and time. The terminal
// backend drives a real terminal; the virtual backend keeps everything in memory for tests
// (scripted keys, a virtual clock, a record of tones and bells).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talwyn {

// --- Keyboard (PC key words) -------------------------------------------------------------
// A key word is (character, scan code). An ordinary key has its character code; an extended
// key has character 0 and its scan code (F1 59 ... F10 68, Home 71, Up 72, PgUp 73, Left 75,
// Right 77, End 79, Down 80, PgDn 81, Insert 82, Delete 83, Ctrl+PgUp 132, Ctrl+PgDn 118).
struct KeyWord { uint8_t ch; uint8_t scan; };

// True when a key is waiting (never waits).
bool KeyPressed();
// Waits for a key; an extended key gives 0 first and its scan code on the next call.
uint8_t ReadKey();

// --- Time and sound ----------------------------------------------------------------------
void Delay(int ms);            // flushes the screen first; virtual clock advances instantly
uint64_t MonotonicMs();        // milliseconds since an arbitrary start (virtual in tests)
void Sound(int hz);            // recorded by the virtual backend, nothing on a terminal
void NoSound();
void RingBell();               // the bell character written to the screen output

// --- Screen session ----------------------------------------------------------------------
// The user's screen is saved by entering the session (alternate screen, raw mode) and given
// back by leaving it. Leaving is idempotent and also runs on every way out of the program.
void BeginScreenSession();
void EndScreenSession();
bool InScreenSession();

// Text to write to the user's own screen after the terminal is restored (fatal messages,
// "Program Aborted"): kept and written once at program end.
void ExitEcho(std::string_view text);

// --- Program end -------------------------------------------------------------------------
// Exit procedures run in reverse order of registration on every way out (ExitProgram,
// return from main, SIGTERM, SIGHUP, SIGINT), then the terminal is restored and the exit
// echo written.
using ExitProc = void (*)();
void AddExitProc(ExitProc proc);
[[noreturn]] void ExitProgram(int code);

// Tests replace the final process exit (so ExitProgram throws ProgramExit instead).
struct ProgramExit { int code; };
void SetExitThrows(bool throws);

// --- Backends ----------------------------------------------------------------------------
// The terminal backend (the programs install it first thing). TALWYN_ESCDELAY sets how
// many milliseconds tell a lone Escape from a key sequence (default 50). Typed Ctrl+C, Ctrl+Z
// and Ctrl+\ arrive as keys (3, 26, 28); a SIGINT sent from outside ends the program, and an
// input that ends (the terminal hung up) ends it as SIGHUP does.
void InstallTerminalConsole();

// Virtual console for tests. Installing it resets the screen, the keys, the clock and the
// records. When a test's scripted keys are used up, ReadKey throws KeysExhausted.
struct KeysExhausted {};
struct ToneEvent { uint64_t atMs; int hz; };   // hz 0 = NoSound
void InstallVirtualConsole(int columns = 80, int rows = 25, bool colour = true);
void PushKey(uint8_t ch, uint8_t scan = 0);
void PushKeys(std::string_view text);          // ordinary characters
void PushExtended(uint8_t scan);
std::size_t PendingKeys();
const std::vector<ToneEvent>& RecordedTones();
int RecordedBells();
// The exit echo as the virtual console received it at program end (ExitProgram).
std::string RecordedExitEcho();
void ClearRecords();                           // tones, bells and the recorded echo
std::string ScreenRowText(int row);            // 80 characters of row (1-based), 0 shown as ' '
std::string ScreenText();                      // all rows joined with '\n'
// Called at every ReadKey/KeyPressed of the virtual console; lets a test act when the
// program waits for a key (for example, change files as another workstation would).
using KeyHook = void (*)();
void SetVirtualKeyHook(KeyHook hook);

}  // namespace talwyn
