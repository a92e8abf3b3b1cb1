// Day numbers (days since 1 January 1900, day 0), calendar dates, times of day and the
// date and time settings.
#include "platform/machine.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
DateSettingsState dateSettings;
}

DateSettingsState& DateSettings() { return dateSettings; }
void ResetDateSettings() { dateSettings = DateSettingsState{}; }

const std::array<std::string_view, 12> MonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
const std::array<std::string_view, 7> WeekDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Within the years IsValidDate accepts, the century rules decide just two cases: 1900 is not a
// leap year and 2000 is.
bool IsLeapYear(int year) {
  if (year % 4000 == 0) return false;
  if (year % 100 == 0) return year % 400 == 0;
  return year % 4 == 0;
}

int DaysInMonth(int month, int year) {
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return days[month - 1];
}

bool IsValidDate(int day, int month, int year) {
  return day >= 1 && year >= 1900 && year <= 2078 && month >= 1 && month <= 12 &&
         day <= DaysInMonth(month, year);
}

uint16_t DayNumber(int day, int month, int year) {
  if (year >= 0 && year < 100) {
    year += 1900;
    // The threshold is a full year, compared after 1900 is added. With a threshold of 1950, 49
    // becomes 2049 and 50 stays 1950.
    if (year < dateSettings.CenturyThreshold) year += 100;
  }
  if (!IsValidDate(day, month, year)) return NoDate;
  // These two months would fall in year -1 of the March count below, so they are numbered
  // directly: 1 January is 0 and 28 February is 58.
  if (year == 1900 && month <= 2) return static_cast<uint16_t>(month == 1 ? day - 1 : day + 30);
  // Count the year from March, so that the leap day ends it.
  if (month > 2) {
    month -= 3;
  } else {
    month += 9;
    year -= 1;
  }
  year -= 1900;
  // 1461 is the days in four years, and (153 * month + 2) / 5 the days in the months since March.
  // 1 March 1900 gives 0 + 0 + 1 + 58 = 59, right after 28 February. No century correction is
  // needed because 2000 is a leap year.
  const int32_t n = (year * 1461) / 4 + (153 * month + 2) / 5 + day + 58;
  return static_cast<uint16_t>(n);
}

void SplitDayNumber(uint16_t n, int& day, int& month, int& year) {
  if (n == NoDate) {
    day = month = year = 0;
    return;
  }
  if (n <= 58) {
    year = 1900;
    if (n <= 30) {
      month = 1;
      day = n + 1;
    } else {
      month = 2;
      day = n - 30;
    }
    return;
  }
  // Inverse of the sum in DayNumber. For 59, t is 3, so year is 0, u is 2, month is 0 and day is
  // 1: 1 March 1900.
  const int32_t t = 4 * (static_cast<int32_t>(n) - 58) - 1;
  year = t / 1461;
  const int32_t u = ((t % 1461) / 4) * 5 + 2;
  month = u / 153;
  day = (u % 153 + 5) / 5;
  // Months 10 and 11 counted from March are January and February, which belong to the next
  // calendar year.
  if (month < 10) {
    month += 3;
  } else {
    month -= 9;
    year += 1;
  }
  year += 1900;
}

// Day 0 was a Monday, hence the added 1. The 7 for NoDate lies outside WeekDayNames, so test for
// it before indexing.
int WeekDay(uint16_t n) { return n == NoDate ? 7 : (n + 1) % 7; }

uint16_t Today() {
  const DosDate d = GetDate();
  return DayNumber(d.day, d.month, d.year);
}

int32_t TimeOfDay(int hours, int minutes, int seconds) {
  // Minutes and seconds outside their range carry over, and the result wraps within one day: 0
  // hours and -1 minutes gives -60, then 86340, which is 23:59.
  int32_t t = ((hours % 24) * 3600 + minutes * 60 + seconds) % 86400;
  if (t < 0) t += 86400;
  return t;
}

void SplitTime(int32_t time, int& hours, int& minutes, int& seconds) {
  if (time < 0) {
    hours = minutes = seconds = 0;
    return;
  }
  hours = time / 3600;
  minutes = (time / 60) % 60;
  seconds = time % 60;
}

int32_t CurrentTime() {
  const DosTime t = GetTime();
  return TimeOfDay(t.hour, t.minute, t.second);
}

}  // namespace talwyn
