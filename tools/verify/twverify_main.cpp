// twverify NAME: checks a Fileblock's files by their byte layout and prints every problem
// found; exit status 0 when sound, 1 on any problem, 2 on wrong use.
#include <cstdio>
#include <string>

#include "verify/verify.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: twverify NAME   (NAME or DATA;INDEX, without extension)\n");
    return 2;
  }
  const std::string name = argv[1];
  talwyn::FileblockContents contents;
  auto problems = talwyn::VerifyFileblockNamed(name, &contents);
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (!problems.empty()) return 1;
  std::printf("%s: sound; %zu live records of %d bytes", name.c_str(),
              contents.liveRecords.size(), contents.header.recordLength);
  for (size_t k = 0; k < contents.indexes.size(); ++k) {
    const auto& index = contents.indexes[k];
    std::printf("; index %zu: %zu entries, depth %d, %d free pages", k + 1,
                index.entries.size(), index.depth, index.freePages);
  }
  std::printf("\n");
  return 0;
}
