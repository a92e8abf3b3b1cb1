// A fresh directory per test, the POSIX layer installed, and small helpers for the file
// layer's tests.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"

namespace talwyn {

// Gives each test an empty temporary directory and a reset file layer, and cleans up both
// afterwards. SetUp installs a hook that appends to hookCalls, which is static because the hook is
// a plain function. OpenOk and CreateOk keep their handles in handles and CloseOk takes them out
// again, so TearDown closes what is left before it removes the directory.
class FilesTest : public ::testing::Test {
 protected:
  std::string dir;
  std::vector<FileHandle> handles;
  static inline std::vector<int> hookCalls;

  static void RecordHook(int dosError) { hookCalls.push_back(dosError); }

  void SetUp() override {
    char name[] = "/tmp/talwyn-files-XXXXXX";
    // mkdtemp replaces the X's in place, so name has to be a writable array.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    ResetFileLayer();
    hookCalls.clear();
    SetCriticalErrorHook(RecordHook);
  }
  void TearDown() override {
    for (FileHandle h : handles) Files().Close(h);
    ResetFileLayer();
    // A test may change the directory's mode, and remove_all cannot empty a directory it may not
    // write.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Opens through the installed table and closes at the end of the test.
  FileHandle OpenOk(const std::string& path, bool shared) {
    FileHandle h = NoHandle;
    EXPECT_EQ(Files().Open(path, shared, h), DosOk) << path;
    if (h != NoHandle) handles.push_back(h);
    return h;
  }
  FileHandle CreateOk(const std::string& path, bool shared) {
    FileHandle h = NoHandle;
    EXPECT_EQ(Files().Create(path, shared, h), DosOk) << path;
    if (h != NoHandle) handles.push_back(h);
    return h;
  }
  void CloseOk(FileHandle h) {
    EXPECT_EQ(Files().Close(h), DosOk);
    std::erase(handles, h);
  }

  static int WriteAt(FileHandle h, int64_t position, const std::string& bytes) {
    int64_t at = 0;
    if (int result = Files().Seek(h, position, 0, at)) return result;
    uint32_t done = 0;
    int result = Files().Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), done);
    // -1 marks a short write that was reported as successful, apart from the DOS error numbers.
    if (result == DosOk && done != bytes.size()) return -1;
    return result;
  }
  static int ReadAt(FileHandle h, int64_t position, uint32_t count, std::string& bytes) {
    int64_t at = 0;
    bytes.clear();
    if (int result = Files().Seek(h, position, 0, at)) return result;
    bytes.resize(count);
    uint32_t done = 0;
    int result = Files().Read(h, bytes.data(), count, done);
    // Cut to what arrived: asking for 4 bytes where 1 is left gives a string of 1.
    bytes.resize(done);
    return result;
  }
};

}  // namespace talwyn
