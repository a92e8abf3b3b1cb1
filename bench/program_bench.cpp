// The mail program as its user waits for it: the built TALWYN.EXE in single user, in a
// real 80 x 25 terminal (tmux), on a data directory of 100,000 messages over 500
// mailboxes, beside what the disk needs for the same work.
//   search  F5 on the first mailbox of the list, a text no message holds (so both passes
//           walk their whole index and the search never stops to show a message): from
//           the Enter that ends the text to the main menu drawn again; beside grep of that
//           text over MAIL.DAT and a plain read of MAIL.DAT (dd to /dev/null), each a whole
//           process.
//   purge   F8 (no master password) on a fresh copy of the store: from the key to the main
//           menu drawn again, with MAIL.DAT checked to have lost exactly its killed
//           messages and the store verified sound; beside a whole process copying MAIL.DAT and MAIL.IDX and syncing
//           the copies (cp, then sync of both files).
// Program and disk runs alternate, so a ratio is taken pair by pair; every figure is the
// minimum, median and maximum of the runs after one warm-up. The files are in the page
// cache for both sides (the store was just copied). The screen is polled as fast as tmux
// answers: a program time is late by at most one poll, whose time is printed.
//
// program_bench [--runs N] [--messages N] [--mailboxes N] [--program PATH] [--dir DIR]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mail_store.h"
#include "terminal_driver.h"
#include "verify/verify.h"

namespace talwyn::bench {
namespace {

namespace fs = std::filesystem;

struct Options {
  int Runs = 7;
  MailStorePlan Plan;
  std::string Program = TALWYN_PROGRAM;
  std::string Directory;
};

struct Figures {
  std::vector<double> values;
  double At(double q) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
  double Min() const { return At(0); }
  double Median() const { return At(0.5); }
  double Max() const { return At(1); }
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "program_bench: %s\n", what.c_str());
  std::exit(1);
}

// The tmux server of the run, killed on the way out whatever ends the bench.
Terminal* running = nullptr;
char killSocket[256], killSocketPath[4096];
void KillTerminalOnSignal(int signal) {
  if (killSocket[0]) {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("tmux", "tmux", "-L", killSocket, "kill-server", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (killSocketPath[0]) unlink(killSocketPath);
  }
  _exit(128 + signal);
}
void StopRunning() {
  if (running) StopTerminal(*running);
  running = nullptr;
  killSocket[0] = killSocketPath[0] = 0;
}

// The main menu, with no error box over it.
bool MenuShown(const std::string& screen) {
  return screen.find("F5 - Find Data String") != std::string::npos &&
         screen.find(MailboxName(0)) != std::string::npos &&
         screen.find("System Error") == std::string::npos;
}

// The program started on directory, at its main menu.
void StartProgram(Terminal& t, const Options& o, const std::string& directory) {
  const std::string socket = "talwyn-bench-" + std::to_string(getpid());
  std::snprintf(killSocket, sizeof killSocket, "%s", socket.c_str());
  if (!StartTerminal(t, socket, directory, ShellQuote(o.Program))) Fail("tmux would not start");
  std::snprintf(killSocketPath, sizeof killSocketPath, "%s", t.socketPath.c_str());
  running = &t;
  if (!WaitForScreen(t, MenuShown, 120)) Fail("no main menu; the screen:\n" + Screen(t));
}

// Escape at the menu, a key at the exit screen; the program must end with status 0.
void EndProgram(Terminal& t) {
  SendKey(t, "Escape");
  if (!WaitForText(t, "TWSETUP to choose", 30)) Fail("no exit screen; the screen:\n" + Screen(t));
  SendText(t, "x");
  if (!WaitForText(t, "COMMAND ENDED", 30)) Fail("the program did not end:\n" + Screen(t));
  if (Screen(t).find("COMMAND ENDED 0") == std::string::npos)
    Fail("the program ended badly:\n" + Screen(t));
  StopRunning();
}

void FreshCopy(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// One F5 with the absent text; seconds from Enter to the menu drawn again.
double TimedSearch(Terminal& t) {
  SendKey(t, "F5");
  if (!WaitForText(t, "Enter String to Find:", 30)) Fail("no search box:\n" + Screen(t));
  SendText(t, AbsentText);
  if (!WaitForText(t, AbsentText, 30)) Fail("the text did not show:\n" + Screen(t));
  const Clock::time_point start = Clock::now();
  SendKey(t, "Enter");
  Clock::time_point done;
  const bool over = WaitForScreen(
      t,
      [](const std::string& s) {
        return s.find("Data String Search") == std::string::npos && MenuShown(s);
      },
      300, &done);
  if (!over) Fail("the search did not end:\n" + Screen(t));
  return std::chrono::duration<double>(done - start).count();
}

// One F8; seconds from the key to the menu drawn again.
double TimedPurge(Terminal& t) {
  const Clock::time_point start = Clock::now();
  SendKey(t, "F8");
  if (!WaitForText(t, "PURGING MAIL FILES", 120)) Fail("no purge screen:\n" + Screen(t));
  Clock::time_point done;
  const bool over = WaitForScreen(
      t,
      [](const std::string& s) {
        return s.find("PURGING MAIL FILES") == std::string::npos && MenuShown(s);
      },
      600, &done);
  if (!over) Fail("the purge did not end:\n" + Screen(t));
  return std::chrono::duration<double>(done - start).count();
}

double TimedCommand(const std::vector<std::string>& argv, int expectedStatus) {
  double seconds = 0;
  const int status = RunCommand(argv, &seconds);
  if (status != expectedStatus) Fail(argv[0] + " gave status " + std::to_string(status));
  return seconds;
}

int64_t MailFileBytes(int64_t records) { return (records + 1) * 533; }

// The store sound, closed correctly, and holding `entries` index entries in all.
void ExpectSound(const std::string& name, int64_t entries) {
  FileblockContents contents;
  VerifyOptions options;
  options.requireClosed = true;
  const std::vector<std::string> problems = VerifyFileblockNamed(name, &contents, options);
  if (!problems.empty()) Fail(name + " is not sound: " + problems.front());
  int64_t found = 0;
  for (const VerifiedIndex& index : contents.indexes)
    found += static_cast<int64_t>(index.entries.size());
  if (found != entries)
    Fail(name + " holds " + std::to_string(found) + " entries, not " + std::to_string(entries));
}

std::string Row(const std::string& what, const Figures& f) {
  char line[200];
  std::snprintf(line, sizeof line, "| %s | %.1f | %.1f | %.1f |", what.c_str(), f.Min() * 1e3,
                f.Median() * 1e3, f.Max() * 1e3);
  return line;
}

std::string RatioRow(const std::string& what, const Figures& a, const Figures& b) {
  Figures pairs;
  for (size_t i = 0; i < a.values.size() && i < b.values.size(); ++i)
    pairs.values.push_back(a.values[i] / b.values[i]);
  char line[200];
  std::snprintf(line, sizeof line, "| %s | %.1fx | %.1fx | %.1fx |", what.c_str(), pairs.Min(),
                pairs.Median(), pairs.Max());
  return line;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  const char* base = std::getenv("TALWYN_BENCH_DIR");
  o.Directory = std::string(base && *base ? base : "/tmp") + "/talwyn_bench_program";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Fail("usage: program_bench [--runs N] [--messages N] [--mailboxes N] "
                            "[--program PATH] [--dir DIR]");
    const std::string v = argv[++i];
    if (a == "--runs") o.Runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--messages") o.Plan.Messages = std::max(1, std::atoi(v.c_str()));
    else if (a == "--mailboxes") o.Plan.Mailboxes = std::max(1, std::atoi(v.c_str()));
    else if (a == "--program") o.Program = fs::absolute(v).string();
    else if (a == "--dir") o.Directory = fs::absolute(v).string();
    else Fail("unknown option " + a);
  }
  return o;
}

int Main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (!fs::exists(o.Program)) Fail("no program at " + o.Program);
  if (RunCommand({"tmux", "-V"}) != 0) Fail("tmux is not installed");
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, KillTerminalOnSignal);

  const std::string pristine = o.Directory + "/store", run = o.Directory + "/run",
                    copies = o.Directory + "/copies";
  fs::remove_all(o.Directory);
  fs::create_directories(pristine);
  const Clock::time_point buildStart = Clock::now();
  const std::string failure = BuildMailStore(pristine, o.Plan);
  if (!failure.empty()) Fail(failure);
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStart).count();
  const int32_t killed = o.Plan.KilledEvery > 0 ? o.Plan.Messages / o.Plan.KilledEvery : 0;
  if (static_cast<int64_t>(fs::file_size(pristine + "/MAIL.DAT")) !=
      MailFileBytes(o.Plan.Messages))
    Fail("the built MAIL.DAT has an unexpected size");
  ExpectSound(pristine + "/MAIL", o.Plan.Messages - killed);
  ExpectSound(pristine + "/MAILUSER", o.Plan.Mailboxes);

  Terminal t;
  Figures search, grep, read, purge, copy, poll;
  const std::string mailData = run + "/MAIL.DAT";

  // Search: one program run, F5 again and again.
  FreshCopy(pristine, run);
  StartProgram(t, o, run);
  for (int i = 0; i <= o.Runs; ++i) {
    const double g = TimedCommand({"grep", "-F", "-c", AbsentText, mailData}, 1);
    const double c = TimedCommand({"dd", "if=" + mailData, "of=/dev/null", "bs=1M", "status=none"}, 0);
    const double s = TimedSearch(t);
    if (i == 0) continue;   // warm-up
    grep.values.push_back(g);
    read.values.push_back(c);
    search.values.push_back(s);
  }
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point at = Clock::now();
    Screen(t);
    poll.values.push_back(std::chrono::duration<double>(Clock::now() - at).count());
  }
  EndProgram(t);

  // Purge: a fresh copy of the store for every run.
  for (int i = 0; i <= o.Runs; ++i) {
    FreshCopy(pristine, run);
    fs::remove_all(copies);
    fs::create_directories(copies);
    const double c = TimedCommand(
        {"sh", "-c",
         "cp " + ShellQuote(run + "/MAIL.DAT") + " " + ShellQuote(run + "/MAIL.IDX") + " " +
             ShellQuote(copies) + " && sync " + ShellQuote(copies + "/MAIL.DAT") + " " +
             ShellQuote(copies + "/MAIL.IDX")},
        0);
    StartProgram(t, o, run);
    const double p = TimedPurge(t);
    EndProgram(t);
    if (static_cast<int64_t>(fs::file_size(mailData)) !=
        MailFileBytes(o.Plan.Messages - killed))
      Fail("after the purge MAIL.DAT does not hold exactly the live messages");
    ExpectSound(run + "/MAIL", o.Plan.Messages - killed);
    if (i == 0) continue;
    copy.values.push_back(c);
    purge.values.push_back(p);
  }
  fs::remove_all(copies);

  std::printf("Store: %d messages over %d mailboxes (%d killed), MAIL.DAT %.1f MB, "
              "MAIL.IDX %.1f MB; built in %.1f s\n",
              o.Plan.Messages, o.Plan.Mailboxes, killed,
              static_cast<double>(fs::file_size(pristine + "/MAIL.DAT")) / 1e6,
              static_cast<double>(fs::file_size(pristine + "/MAIL.IDX")) / 1e6, buildSeconds);
  std::printf("Runs: %d after one warm-up; screen poll median %.1f ms\n\n", o.Runs,
              poll.Median() * 1e3);
  std::printf("| work | min ms | median ms | max ms |\n|---|---|---|---|\n");
  for (const std::string& row :
       {Row("F5 search, Enter to menu", search), Row("grep -F -c of the text over MAIL.DAT", grep),
        Row("dd of MAIL.DAT to /dev/null (1 MB reads)", read), Row("F8 purge, key to menu", purge),
        Row("cp MAIL.DAT MAIL.IDX + sync of the copies", copy)})
    std::printf("%s\n", row.c_str());
  std::printf("\n| ratio, pair by pair | min | median | max |\n|---|---|---|---|\n");
  for (const std::string& row : {RatioRow("search / grep", search, grep),
                                 RatioRow("search / dd read", search, read),
                                 RatioRow("purge / copy and sync", purge, copy)})
    std::printf("%s\n", row.c_str());
  fs::remove_all(o.Directory);
  return 0;
}

}  // namespace
}  // namespace talwyn::bench

int main(int argc, char** argv) {
  std::atexit(talwyn::bench::StopRunning);
  return talwyn::bench::Main(argc, argv);
}
