// Machine facts and the program's surroundings: date and time, environment, command line,
// host name, kernel version, memory size. Tests can fix the date and time.
#pragma once
#include <string>
#include <vector>

namespace talwyn {

struct DosDate { int year, month, day, weekDay; };     // weekDay 0 = Sunday
struct DosTime { int hour, minute, second, hundredths; };
DosDate GetDate();
DosTime GetTime();
// Tests: a fixed date and time (the virtual clock's milliseconds are added to the time).
void SetFixedDateTime(const DosDate& date, const DosTime& time);
void ClearFixedDateTime();

std::string GetEnvironment(const std::string& name);   // empty when unset
void SetCommandLine(int argc, char** argv);
void SetCommandLine(const std::vector<std::string>& params);
int ParamCount();
std::string ParamText(int index);                      // 1-based; 0 gives the program path

std::string HostName();
void KernelVersion(int& major, int& minor);            // shown as the DOS version
int ConventionalMemoryKb();                            // 640
std::string ProgramPath();                             // absolute path of the running program
// Tests: the program path to report instead (empty: the running program again).
void SetProgramPath(const std::string& path);

}  // namespace talwyn
