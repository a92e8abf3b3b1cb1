// Screen, prompt and date support of both programs:
//   windows   SaveScreen / RestoreScreen, framed boxes (OpenBox), the title bar, ClearScreen
//   keys      ReadKeyCode folds extended keys into one code; 256-bit key sets; FillText
//   input     LineInput, the one-line field editor, and its hidden form for passwords
//   dates     day numbers since 1 Jan 1900, times of day, and the picture language
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace talwyn {

// --- Windows -----------------------------------------------------------------------------
// The text attribute and window recorded by the last SaveScreen; one set for the program.
struct SavedScreenState {
  bool saved = false;
  uint8_t attr = 0x07;
  int x1 = 1, y1 = 1, x2 = 80, y2 = 25;
};
SavedScreenState& SavedScreen();
void ResetWindowState();

// A 4,000-byte screen copy counted against the heap budget; nullptr when it does not fit.
uint8_t* NewScreenBuffer();
void DisposeScreenBuffer(uint8_t* buffer);

// REQUIRES: buffer holds 4,000 bytes (a null buffer is ignored).
void SaveScreen(uint8_t* buffer);
// Puts the image back, then the attribute and window of the last save (the cursor goes to
// the window's top left); snow checking follows the "/SFOFF" option.
void RestoreScreen(const uint8_t* buffer);
// A framed box (D5 B8 D4 BE, CD lines, B3 sides) in attr, its title centred on the top row
// in the header attribute, an optional shadow; the text window becomes the inside of the
// frame, or the whole box when it is 4 or fewer cells apart either way.
void OpenBox(bool shadow, int x1, int y1, int x2, int y2, uint8_t header, uint8_t attr,
             std::string_view title);
// Row 1 in 70h, with " * * *  title  * * *" centred in 71h (the text attribute stays 71h).
void ShowTitleBar(std::string_view title);
// Whole-screen window, the background colour set, every cell blank, cursor at 1,1.
void ClearScreen(int colour);

// --- Keys --------------------------------------------------------------------------------
// (Insert and Delete are KeyIns and KeyDel: KeyInsert is the engine's key operation.)
// An ordinary key gives its character; an extended key gives its scan code + 128 (a scan
// code of 128 or more stays as it is).
constexpr uint8_t KeyCtrlA = 1, KeyCtrlD = 4, KeyCtrlF = 6, KeyCtrlG = 7, KeyBackspace = 8,
                  KeyEnter = 13, KeyCtrlS = 19, KeyCtrlY = 25, KeyEscape = 27;
constexpr uint8_t KeyF1 = 187, KeyF2 = 188, KeyF3 = 189, KeyF4 = 190, KeyF5 = 191,
                  KeyF6 = 192, KeyF7 = 193, KeyF8 = 194, KeyF9 = 195, KeyF10 = 196;
constexpr uint8_t KeyHome = 199, KeyUp = 200, KeyPgUp = 201, KeyLeft = 203, KeyRight = 205,
                  KeyEnd = 207, KeyDown = 208, KeyPgDn = 209, KeyIns = 210,
                  KeyDel = 211;

// Waits for a key. A 0 with no second code waiting gives 0.
uint8_t ReadKeyCode();

// A set of the 256 key codes: code c is bit c mod 8 of byte c div 8.
struct KeySet {
  std::array<uint8_t, 32> bits{};
};
KeySet MakeKeySet(std::initializer_list<uint8_t> codes);
KeySet KeyRange(uint8_t first, uint8_t last);
KeySet operator|(const KeySet& a, const KeySet& b);
void AddKey(KeySet& set, uint8_t code);
bool InKeySet(const KeySet& set, uint8_t code);
KeySet PrintableKeys();                       // 32 to 127

// n copies of ch; a negative n gives the empty string (at most 255 characters).
std::string FillText(char ch, int n);

// --- Line input --------------------------------------------------------------------------
constexpr int MaxFieldLength = 80;
// Edits s in overtype mode in the field of m columns at (x, y) of the current window, in the
// current attribute; free positions show FEh. Returns when the upper-case form of a key is
// in exitKeys; that form is lastKey. With upper, letters are upper-cased as typed.
// m is kept within 0..80 and a longer s is cut to m.
void LineInput(std::string& s, int m, int x, int y, const KeySet& allowed,
               const KeySet& exitKeys, uint8_t& lastKey, bool upper);
// The same editor, never showing a character of s.
void HiddenLineInput(std::string& s, int m, int x, int y, const KeySet& allowed,
                     const KeySet& exitKeys, uint8_t& lastKey, bool upper);

// --- Dates and times ---------------------------------------------------------------------
constexpr uint16_t NoDate = 0xFFFF;   // a missing date
constexpr int32_t NoTime = -1;        // a missing time
constexpr uint16_t LastDayNumber = 65378;   // 31 December 2078

struct DateSettingsState {
  uint16_t CenturyThreshold = 1900;
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char AmLetter = 'a';
  char PmLetter = 'p';
  bool UpperCaseMarker = false;
};
DateSettingsState& DateSettings();
void ResetDateSettings();

extern const std::array<std::string_view, 12> MonthNames;    // "January" ...
extern const std::array<std::string_view, 7> WeekDayNames;   // "Sunday" ...

bool IsLeapYear(int year);
int DaysInMonth(int month, int year);                // 0 for a month outside 1..12
bool IsValidDate(int day, int month, int year);
// A year below 100 is 19xx, or 20xx when 19xx is below the century threshold.
uint16_t DayNumber(int day, int month, int year);    // NoDate for an invalid date
void SplitDayNumber(uint16_t n, int& day, int& month, int& year);
int WeekDay(uint16_t n);                             // 0 Sunday .. 6; NoDate gives 7
uint16_t Today();
// Picture letters m d y n w (either case); "/" becomes the date separator. At most 40.
std::string DateText(std::string_view picture, uint16_t n);

int32_t TimeOfDay(int hours, int minutes, int seconds);
void SplitTime(int32_t time, int& hours, int& minutes, int& seconds);
int32_t CurrentTime();
// Picture letters h m s (either case), "t" the am/pm letter with 12-hour hours, "e" the "m"
// of the marker; ":" becomes the time separator. At most 40 characters.
std::string TimeText(std::string_view picture, int32_t time);
std::string CurrentTimeText(std::string_view picture);

}  // namespace talwyn
