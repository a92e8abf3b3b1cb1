// Machine facts: local date and time (or a fixed one for tests), environment, command
// line, host name, kernel version, memory size, the program's own path.
#include "platform/machine.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/console.h"

namespace talwyn {
namespace {

struct MachineState {
  bool fixed = false;
  DosDate fixedDate{};
  DosTime fixedTime{};
  uint64_t fixedAtMs = 0;                 // the console clock when the fixed time was set
  std::vector<std::string> params;
  std::string programPath;                // set by tests; empty: /proc/self/exe
};

MachineState& State() {
  // Never destroyed: exit procedures may still run while statics are torn down.
  static MachineState& state = *new MachineState;
  return state;
}

// Days since 1 January 1970 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// The fixed date and time moved on by the console clock since they were set.
void FixedNow(DosDate& date, DosTime& time) {
  const MachineState& s = State();
  uint64_t now = MonotonicMs();
  // A console installed afterwards starts its clock again: the time stands still then.
  int64_t elapsed = now > s.fixedAtMs ? static_cast<int64_t>(now - s.fixedAtMs) : 0;
  int64_t ms = ((s.fixedTime.hour * 60 + s.fixedTime.minute) * 60 + s.fixedTime.second) * 1000LL +
               s.fixedTime.hundredths * 10LL + elapsed;
  int64_t days = DaysFromCivil(s.fixedDate.year, s.fixedDate.month, s.fixedDate.day) +
                 ms / 86400000;
  ms %= 86400000;
  CivilFromDays(days, date.year, date.month, date.day);
  date.weekDay = static_cast<int>(((days % 7) + 11) % 7);   // 1 January 1970 was a Thursday
  time.hour = static_cast<int>(ms / 3600000);
  time.minute = static_cast<int>(ms / 60000 % 60);
  time.second = static_cast<int>(ms / 1000 % 60);
  time.hundredths = static_cast<int>(ms / 10 % 100);
}

void LocalNow(tm& local, int& hundredths) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  hundredths = static_cast<int>(ts.tv_nsec / 10000000);
}

}  // namespace

DosDate GetDate() {
  DosDate date{};
  if (State().fixed) {
    DosTime time;
    FixedNow(date, time);
    return date;
  }
  tm local{};
  int hundredths;
  LocalNow(local, hundredths);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday};
}

DosTime GetTime() {
  DosTime time{};
  if (State().fixed) {
    DosDate date;
    FixedNow(date, time);
    return time;
  }
  tm local{};
  int hundredths;
  LocalNow(local, hundredths);
  return {local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, hundredths};
}

void SetFixedDateTime(const DosDate& date, const DosTime& time) {
  MachineState& s = State();
  s.fixed = true;
  s.fixedDate = date;
  s.fixedTime = time;
  s.fixedAtMs = MonotonicMs();
}

void ClearFixedDateTime() { State().fixed = false; }

std::string GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

void SetCommandLine(int argc, char** argv) {
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i] ? argv[i] : "");
  SetCommandLine(params);
}

void SetCommandLine(const std::vector<std::string>& params) { State().params = params; }

int ParamCount() { return static_cast<int>(State().params.size()); }

std::string ParamText(int index) {
  if (index == 0) return ProgramPath();
  if (index < 0 || index > ParamCount()) return "";
  return State().params[index - 1];
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void KernelVersion(int& major, int& minor) {
  major = minor = 0;
  utsname info{};
  if (uname(&info) != 0) return;
  const char* p = info.release;
  char* end = nullptr;
  major = static_cast<int>(std::strtol(p, &end, 10));
  if (end && *end == '.') minor = static_cast<int>(std::strtol(end + 1, nullptr, 10));
}

int ConventionalMemoryKb() { return 640; }

std::string ProgramPath() {
  if (!State().programPath.empty()) return State().programPath;
  char path[PATH_MAX + 1] = {};
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return "";
  return std::string(path, static_cast<std::size_t>(n));
}

void SetProgramPath(const std::string& path) { State().programPath = path; }

}  // namespace talwyn
