// Test helpers for several workstations: each workstation is a forked child process that
// runs a body and reports through its exit code and a pipe of text lines.
#pragma once
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace talwyn::nettest {

struct Child {
  int pid = -1;
  int reportFd = -1;      // parent: read end of the child's report pipe
  int controlFd = -1;     // parent: write end of the pipe the child reads orders from
};

// What a child body gets: where to report, where its orders come from.
struct ChildIo {
  int report = -1;
  int control = -1;
};

// Writes one line into a pipe.
inline void SendLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads one line (without its end) from a pipe; empty at the end of the pipe.
inline std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// Forks; the child runs body and ends with its result (255 on an exception), without
// running the parent's exit handlers or the test framework's teardown.
inline Child StartChild(const std::function<int(ChildIo&)>& body) {
  int report[2], control[2];
  if (pipe(report) != 0) return {};
  if (pipe(control) != 0) {
    close(report[0]);
    close(report[1]);
    return {};
  }
  std::fflush(nullptr);
  const int pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(control[1]);
    ChildIo io{report[1], control[0]};
    int rc = 255;
    try {
      rc = body(io);
    } catch (...) {
      rc = 255;
    }
    close(report[1]);
    close(control[0]);
    _exit(rc);
  }
  close(report[1]);
  close(control[0]);
  return Child{pid, report[0], control[1]};
}

// Waits for the child; its exit code, or 128 + signal when a signal ended it. What the
// child reported and the parent has not read yet is appended to report.
inline int WaitChild(Child& child, std::string* report = nullptr) {
  if (child.pid <= 0) return -1;
  if (child.controlFd >= 0) close(child.controlFd);
  child.controlFd = -1;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(child.reportFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (report) report->append(buffer, static_cast<std::size_t>(n));
  }
  close(child.reportFd);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

inline std::string MakeTempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/talwyn-net-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) return {};
  return std::string(name.data()) + "/";
}

inline void RemoveDirectory(const std::string& path) {
  if (path.empty()) return;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      unlink((path + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace talwyn::nettest
