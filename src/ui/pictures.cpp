// The picture language: runs of picture letters in a text are replaced by parts of a date
// or time, every other character is copied ("mm/dd/yy", "hh:mm te").
#include <string>

#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr std::size_t MaxPicture = 40;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// Finds the run of `letter` (given in lower case): its first lower-case occurrence, or else
// its first upper-case one, and the same letter in either case right after it.
bool FindRun(const std::string& picture, char letter, std::size_t& start, std::size_t& end) {
  start = picture.find(letter);
  if (start == std::string::npos) start = picture.find(Upper(letter));
  if (start == std::string::npos) return false;
  end = start + 1;
  while (end < picture.size() && Lower(picture[end]) == letter) ++end;
  return true;
}

// The run receives the rightmost characters of text, filled from its right end leftwards.
void FillRun(std::string& picture, std::size_t start, std::size_t end, const std::string& text,
             bool number) {
  std::size_t p = end, t = text.size();
  while (p > start && t > 0) {
    --p;
    --t;
    char c = text[t];
    if (number) {
      if (c == ' ' && IsLowerLetter(picture[p])) c = '0';
    } else if (!IsLowerLetter(picture[p])) {
      c = Upper(c);
    }
    picture[p] = c;
  }
}

// Fills the run of one picture letter: a number right-aligned in 40 positions, or a name
// cut or blank-filled to the run's length. A letter the picture lacks changes nothing.
void FillPictureField(std::string& picture, char letter, long value, std::string_view name,
                      bool number) {
  std::size_t start, end;
  if (!FindRun(picture, letter, start, end)) return;
  std::string text;
  if (number) {
    const std::string digits = std::to_string(value);
    text.assign(digits.size() < MaxPicture ? MaxPicture - digits.size() : 0, ' ');
    text += digits;
  } else {
    text.assign(name.substr(0, end - start));
    text.resize(end - start, ' ');
  }
  FillRun(picture, start, end, text, number);
}

void FillNumber(std::string& picture, char letter, long value) {
  FillPictureField(picture, letter, value, {}, true);
}

void FillName(std::string& picture, char letter, std::string_view name) {
  FillPictureField(picture, letter, 0, name, false);
}

void BlankLetters(std::string& picture, std::string_view letters) {
  for (char& c : picture)
    if (letters.find(Lower(c)) != std::string_view::npos) c = ' ';
}

void ReplaceAll(std::string& text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
}

}  // namespace

std::string DateText(std::string_view picture, uint16_t n) {
  std::string text(picture.substr(0, MaxPicture));
  if (n == NoDate) {
    BlankLetters(text, "mndyw");
  } else {
    int day, month, year;
    SplitDayNumber(n, day, month, year);
    FillNumber(text, 'm', month);
    FillNumber(text, 'd', day);
    FillNumber(text, 'y', year);
    FillName(text, 'n', MonthNames[static_cast<std::size_t>(month - 1)]);
    FillName(text, 'w', WeekDayNames[static_cast<std::size_t>(WeekDay(n))]);
  }
  ReplaceAll(text, '/', DateSettings().DateSeparator);
  return text;
}

std::string TimeText(std::string_view picture, int32_t time) {
  std::string text(picture.substr(0, MaxPicture));
  const DateSettingsState& settings = DateSettings();
  int h, m, s;
  SplitTime(time, h, m, s);

  std::size_t markerPlace = std::string::npos;
  const std::size_t t = text.find('t');
  if (t != std::string::npos) {
    char letter = h < 12 ? settings.AmLetter : settings.PmLetter;
    if (settings.UpperCaseMarker) letter = Upper(letter);
    text[t] = letter;
    markerPlace = text.find('e');
    if (h == 0)
      h = 12;
    else if (h > 12)
      h -= 12;
  }

  if (time != NoTime) {
    FillNumber(text, 'h', h);
    FillNumber(text, 'm', m);
    FillNumber(text, 's', s);
  } else {
    BlankLetters(text, "hms");
  }
  ReplaceAll(text, ':', settings.TimeSeparator);
  if (markerPlace != std::string::npos) text[markerPlace] = settings.UpperCaseMarker ? 'M' : 'm';
  return text;
}

std::string CurrentTimeText(std::string_view picture) { return TimeText(picture, CurrentTime()); }

}  // namespace talwyn
