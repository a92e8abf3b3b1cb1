// The power-loss model of the engine tests. A change runs in a child process whose machine
// stops at the change's n-th write, for n = 1, 2, ... until the change gets through (and then
// once more, stopped after its last write). Each of the store's files (DAT, IDX, DIA) that
// was written since its last commit may afterwards hold either its bytes at that commit or
// its current bytes; every combination is laid down in turn and handed to the caller, who
// reopens the store (in a child, as after a restart) and judges what it holds.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"

namespace talwyn::powerloss {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs body in a child process and gives its exit code (255 when it did not exit).
inline int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 255;
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

struct Sweep {
  std::string store;                 // the Fileblock name: store.DAT, store.IDX, store.DIA
  std::function<void()> prepare;     // lays the store down as it is before the change
  std::function<bool()> start;       // in the child: engine started, store opened
  std::function<void()> change;      // in the child, with the machine set to stop
  // The files are laid down; reopen, check, and say what is wrong ("" when all is well).
  std::function<std::string(const std::string& where)> judge;
  int limit = 400;                   // writes at most; a change that needs more fails
};

// Runs the sweep; fails the test at the first state judged wrong. The number of crash
// states judged.
inline int Run(const Sweep& sweep) {
  const std::string side = sweep.store + ".lost";
  const char* extensions[] = {"DAT", "IDX", "DIA"};
  int states = 0;
  bool through = false;
  for (int n = 1; n <= sweep.limit && !through; ++n) {
    sweep.prepare();
    std::filesystem::remove_all(side);
    std::filesystem::create_directories(side);
    const int rc = InChild([&] {
      if (!sweep.start()) return 3;
      FaultPlan plan;
      plan.holdUncommitted = true;
      plan.powerLossWriteNumber = n;
      InstallFaultFiles(plan);
      sweep.change();
      const bool stoppedByPlan = PowerLost();
      PowerLossNow();
      for (const PowerLossFile& file : PowerLossFiles())
        WriteAll(side + "/" + std::filesystem::path(file.path).filename().string(),
                 file.current);
      return stoppedByPlan ? 0 : 1;   // as the machine stopped: nothing is closed
    });
    EXPECT_TRUE(rc == 0 || rc == 1) << "write " << n << ": the change's child ended with " << rc;
    if (rc != 0 && rc != 1) return states;

    // What the disk holds now is every file's last commit; the side copies are the rest.
    std::map<std::string, std::string> committed, current;
    for (const char* ext : extensions) {
      const std::string path = sweep.store + "." + ext;
      if (std::filesystem::exists(path)) committed[ext] = ReadAll(path);
      const std::string lost =
          side + "/" + std::filesystem::path(path).filename().string();
      if (std::filesystem::exists(lost)) current[ext] = ReadAll(lost);
    }
    std::vector<std::string> twoImages;
    for (const auto& [ext, bytes] : current) twoImages.push_back(ext);
    for (unsigned mask = 0; mask < (1u << twoImages.size()); ++mask) {
      std::string where = (rc == 0 ? "stop at write " + std::to_string(n)
                                   : "stop after the last write (" + std::to_string(n - 1) +
                                         ")");
      for (const auto& [ext, bytes] : committed) WriteAll(sweep.store + "." + ext, bytes);
      for (size_t i = 0; i < twoImages.size(); ++i) {
        const bool keepsCurrent = (mask >> i) & 1u;
        where += ", " + twoImages[i] + (keepsCurrent ? " current" : " committed");
        if (keepsCurrent)
          WriteAll(sweep.store + "." + twoImages[i], current[twoImages[i]]);
      }
      ++states;
      const std::string wrong = sweep.judge(where);
      EXPECT_EQ(wrong, "") << where;
      if (!wrong.empty()) return states;
    }
    through = rc == 1;
  }
  EXPECT_TRUE(through) << "the change needs more than " << sweep.limit << " writes";
  std::filesystem::remove_all(side);
  return states;
}

}  // namespace talwyn::powerloss
