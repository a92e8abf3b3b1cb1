// Day numbers, calendar rules, times of day and the picture language.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine.h"
#include "ui/ui.h"

namespace talwyn {
namespace {

// Pins the date and time routines to fixed tables, with days counted from 0 at 1 January 1900 and
// times held as seconds of the day. The picture tests take their input from DayNumber and
// TimeOfDay, so a fault there shows up in them as well. The settings and the fixed clock outlive a
// test, so the fixture resets the settings before it and clears both after it.
class DatesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDateSettings(); }
  void TearDown() override {
    ResetDateSettings();
    ClearFixedDateTime();
  }
};

TEST_F(DatesTest, LeapYears) {
  // Besides the usual rules for 4, 100 and 400, years divisible by 4000 are expected not to be
  // leap years: 2400 is one, 4000 and 8000 are not.
  struct {
    int year;
    bool leap;
  } table[] = {{1900, false}, {1996, true},  {1999, false}, {2000, true},
               {2100, false}, {2400, true},  {4000, false}, {8000, false}};
  for (const auto& row : table) EXPECT_EQ(IsLeapYear(row.year), row.leap) << row.year;
}

TEST_F(DatesTest, MonthLengthsAndValidity) {
  EXPECT_EQ(DaysInMonth(2, 1900), 28);
  EXPECT_EQ(DaysInMonth(2, 2000), 29);
  EXPECT_EQ(DaysInMonth(4, 1991), 30);
  EXPECT_EQ(DaysInMonth(12, 1991), 31);
  EXPECT_EQ(DaysInMonth(0, 1991), 0);
  EXPECT_EQ(DaysInMonth(13, 1991), 0);
  struct {
    int d, m, y;
    bool valid;
  } table[] = {{29, 2, 1900, false}, {29, 2, 2000, true},  {29, 2, 2100, false},
               {0, 1, 2000, false},  {32, 1, 2000, false}, {1, 13, 2000, false},
               {1, 1, 1899, false},  {31, 12, 2078, true}, {1, 1, 2079, false},
               {1, 1, 1900, true},   {31, 4, 1991, false}};
  for (const auto& r : table) EXPECT_EQ(IsValidDate(r.d, r.m, r.y), r.valid) << r.d << "." << r.m << "." << r.y;
}

// 1 January 2000 is 100 * 365 days plus the 24 leap days of 1904 to 1996, which makes 36524; 29
// February is 31 + 28 days later, at 36583. Impossible dates and those past 2078 give NoDate, and
// they are not split back.
TEST_F(DatesTest, KnownDayNumbers) {
  struct {
    int d, m, y;
    uint16_t n;
  } table[] = {{1, 1, 1900, 0},      {2, 1, 1900, 1},     {31, 1, 1900, 30},
               {1, 2, 1900, 31},     {28, 2, 1900, 58},   {1, 3, 1900, 59},
               {1, 1, 1901, 365},    {1, 1, 2000, 36524}, {29, 2, 2000, 36583},
               {31, 12, 2078, LastDayNumber}, {1, 1, 2079, NoDate}, {29, 2, 1900, NoDate},
               {0, 1, 1950, NoDate}};
  for (const auto& r : table) {
    SCOPED_TRACE(std::to_string(r.d) + "." + std::to_string(r.m) + "." + std::to_string(r.y));
    EXPECT_EQ(DayNumber(r.d, r.m, r.y), r.n);
    if (r.n == NoDate) continue;
    int d, m, y;
    SplitDayNumber(r.n, d, m, y);
    EXPECT_EQ(d, r.d);
    EXPECT_EQ(m, r.m);
    EXPECT_EQ(y, r.y);
  }
  // Starting from 9s proves that SplitDayNumber sets the three outputs to 0 for NoDate, and does
  // not leave them untouched.
  int d = 9, m = 9, y = 9;
  SplitDayNumber(NoDate, d, m, y);
  EXPECT_EQ(d + m + y, 0);
}

TEST_F(DatesTest, EveryDayNumberRoundTripsAndFollowsTheCalendar) {
  int pd, pm, py;
  SplitDayNumber(0, pd, pm, py);
  // The range is walked without gaps, because a round trip alone would also pass if two dates had
  // swapped numbers; comparing with the previous day rules that out.
  for (uint32_t n = 0; n <= LastDayNumber; ++n) {
    int d, m, y;
    SplitDayNumber(static_cast<uint16_t>(n), d, m, y);
    ASSERT_TRUE(IsValidDate(d, m, y)) << n;
    ASSERT_EQ(DayNumber(d, m, y), n) << d << "." << m << "." << y;
    if (n > 0) {
      // Each day follows the one before: the next day of the month, or the 1st of the next.
      const bool nextDay = d == pd + 1 && m == pm && y == py;
      const bool nextMonth = d == 1 && pd == DaysInMonth(pm, py) &&
                             ((m == pm + 1 && y == py) || (m == 1 && pm == 12 && y == py + 1));
      ASSERT_TRUE(nextDay || nextMonth) << n;
    }
    // Must come after the comparison above, which needs the day before.
    pd = d, pm = m, py = y;
  }
  EXPECT_EQ(pd, 31);
  EXPECT_EQ(pm, 12);
  EXPECT_EQ(py, 2078);
}

TEST_F(DatesTest, TwoDigitYears) {
  EXPECT_EQ(DayNumber(1, 1, 0), DayNumber(1, 1, 1900));
  EXPECT_EQ(DayNumber(31, 12, 99), DayNumber(31, 12, 1999));
  EXPECT_EQ(DayNumber(5, 3, 91), DayNumber(5, 3, 1991));
  // A two-digit year is placed in the 100 years that start at the threshold: with 1950, 49 means
  // 2049 and 50 means 1950. The tests above this line use the reset settings, where 0 means 1900.
  DateSettings().CenturyThreshold = 1950;
  EXPECT_EQ(DayNumber(1, 1, 30), DayNumber(1, 1, 2030));
  EXPECT_EQ(DayNumber(1, 1, 49), DayNumber(1, 1, 2049));
  EXPECT_EQ(DayNumber(1, 1, 50), DayNumber(1, 1, 1950));
  DateSettings().CenturyThreshold = 2000;
  EXPECT_EQ(DayNumber(1, 1, 78), DayNumber(1, 1, 2078));
  EXPECT_EQ(DayNumber(1, 1, 79), NoDate);   // 2079 is past the last valid date
}

TEST_F(DatesTest, WeekDays) {
  EXPECT_EQ(WeekDay(0), 1);                          // Monday 1 January 1900
  EXPECT_EQ(WeekDay(DayNumber(1, 1, 2000)), 6);      // Saturday
  EXPECT_EQ(WeekDay(DayNumber(5, 3, 1991)), 2);      // Tuesday
  EXPECT_EQ(WeekDay(NoDate), 7);
}

TEST_F(DatesTest, TodayFollowsTheClock) {
  // The date is given as year, month, day, the reverse of DayNumber's order.
  SetFixedDateTime({1991, 3, 5, 2}, {14, 5, 30, 0});
  EXPECT_EQ(Today(), DayNumber(5, 3, 1991));
  EXPECT_EQ(CurrentTime(), TimeOfDay(14, 5, 30));
  EXPECT_EQ(CurrentTimeText("hh:mm"), "14:05");
}

// A run of field letters is replaced at its own width: lower-case numbers are filled with zeros,
// upper-case MM and DD with blanks, and names are cut or padded, so "nnn" gives "Mar" and nine w's
// give "Saturday" and a blank. One run is replaced for a letter, so the second "dd" stays as it
// is. Letters in plain words count too, which turns "no fields" into "Mo fiel5s". For NoDate the
// fields become blanks and the separators stay.
TEST_F(DatesTest, DatePictures) {
  const uint16_t march5 = DayNumber(5, 3, 1991);
  const uint16_t dec31 = DayNumber(31, 12, 2078);
  struct {
    const char* picture;
    uint16_t n;
    const char* text;
  } table[] = {
      {"mm/dd/yy", march5, "03/05/91"},
      {"MM/DD/YY", march5, " 3/ 5/91"},
      {"dd.mm.yyyy", march5, "05.03.1991"},
      {"yyyyy", march5, "01991"},
      {"nnn", march5, "Mar"},
      {"NNN", march5, "MAR"},
      {"Nnn", march5, "NMa"},   // the lower-case run is found first
      {"nnnnnnnnnn", march5, "March     "},
      {"wwwwwwwww, nnnnnnnnn dd", dec31, "Saturday , December  31"},
      {"WWW", march5, "TUE"},
      {"Date: dd", march5, "Date: 05"},
      {"dd dd", march5, "05 dd"},
      {"m/d", dec31, "2/1"},   // a run of one gets the last digit,
      {"mm/dd/yy", NoDate, "  /  /  "},
      {"Wn-DmY x", NoDate, "  -    x"},
      {"x-z", march5, "x-z"},
      {"no fields", march5, "Mo fiel5s"},
  };
  for (const auto& row : table) EXPECT_EQ(DateText(row.picture, row.n), row.text) << row.picture;
}

TEST_F(DatesTest, DateSeparatorAndLength) {
  // The setting says what a '/' in the picture is written as; the picture itself keeps its '/'.
  DateSettings().DateSeparator = '-';
  EXPECT_EQ(DateText("mm/dd/yy", DayNumber(5, 3, 1991)), "03-05-91");
  // The result is cut to 40 characters, however long the picture is.
  EXPECT_EQ(DateText(std::string(50, '/'), 0), std::string(40, '-'));
}

TEST_F(DatesTest, TimesOfDay) {
  EXPECT_EQ(TimeOfDay(14, 5, 30), 50730);
  // Times wrap at midnight: 25 hours are 90000 seconds, less 86400 leaves 3600. In the same way
  // 23:59:60 becomes 0.
  EXPECT_EQ(TimeOfDay(25, 0, 0), 3600);
  EXPECT_EQ(TimeOfDay(23, 59, 60), 0);
  int h = 9, m = 9, s = 9;
  // NoTime splits into zeros, the same parts as midnight, so a caller that must tell the two apart
  // has to compare with NoTime first.
  SplitTime(NoTime, h, m, s);
  EXPECT_EQ(h + m + s, 0);
  SplitTime(86399, h, m, s);
  EXPECT_EQ(h, 23);
  EXPECT_EQ(m, 59);
  EXPECT_EQ(s, 59);
}

// A 't' in the picture switches to the 12-hour clock and becomes 'a' or 'p', while 'e' becomes
// 'm'. Hours 0 and 12 are both shown as 12, so 0:10 reads "12:10 am" and noon "12:00 pm". NoTime
// blanks the digits but still shows "am". Upper-case fields are filled with blanks, as in dates.
TEST_F(DatesTest, TimePictures) {
  struct {
    const char* picture;
    int32_t time;
    const char* text;
  } table[] = {
      {"hh:mm", TimeOfDay(14, 5, 30), "14:05"},
      {"hh:mm", TimeOfDay(9, 5, 0), "09:05"},
      {"HH:MM", TimeOfDay(9, 5, 0), " 9: 5"},
      {"hh:mm:ss", TimeOfDay(9, 5, 7), "09:05:07"},
      {"hh:mm te", TimeOfDay(14, 5, 30), "02:05 pm"},
      {"hh:mm te", TimeOfDay(0, 10, 0), "12:10 am"},
      {"hh:mm te", TimeOfDay(12, 0, 0), "12:00 pm"},
      {"hh:mm te", TimeOfDay(11, 59, 0), "11:59 am"},
      {"hh:mm", NoTime, "  :  "},
      {"hh:mm te", NoTime, "  :   am"},
      {"Hour hh", TimeOfDay(8, 0, 0), "Hour 08"},
      {"at hh", TimeOfDay(8, 0, 0), "aa 08"},   // a lower-case t is the marker,
  };
  for (const auto& row : table) EXPECT_EQ(TimeText(row.picture, row.time), row.text) << row.picture;
}

TEST_F(DatesTest, TimeSettings) {
  // The marker's case comes from this setting, since the picture still has a lower-case "te". The
  // separator likewise replaces the ':' of the picture.
  DateSettings().UpperCaseMarker = true;
  DateSettings().TimeSeparator = '.';
  EXPECT_EQ(TimeText("hh:mm te", TimeOfDay(14, 5, 30)), "02.05 PM");
  EXPECT_EQ(TimeText("hh:mm te", TimeOfDay(1, 5, 30)), "01.05 AM");
}

}  // namespace
}  // namespace talwyn
