// Replays every input kept under tests/data/bad/ (and the corpus seeds)
// through the bodies of the reader fuzz targets, so that each normal build
// checks that nothing once found crashes again.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/testutil.h"
#include "fuzz/fuzz_common.h"
#include "io_testutil.h"

namespace fs = std::filesystem;

namespace {

struct TTarget {
  const char* Folder;  // tests/data/bad/<folder>, and the corpus folder of that name
  int FileType;
};
constexpr TTarget kTargets[] = {{"bmp", ioBMP},   {"jpeg", ioJPEG}, {"png", ioPNG},
                                {"tiff", ioTIFF}, {"gif", ioGIF},   {"pcx", ioPCX},
                                {"tga", ioTGA},   {"auto", ioUnknown}};

std::vector<fs::path> FilesUnder(const fs::path& aDir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(aDir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(aDir, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FuzzReplay, KeptInputsRunCleanly) {
  const fs::path bad = fs::path(qbtest::SourceDir()) / "tests" / "data" / "bad";
  size_t total = 0;
  const uint64_t cap = GetMaxRasterBytes();
  for (const TTarget& t : kTargets) {
    // Every kept input through every reader: a file found by one target
    // must not trouble another.
    for (const TTarget& folder : kTargets)
      for (const fs::path& f : FilesUnder(bad / folder.Folder)) {
        const std::vector<uint8_t> data = qbiotest::ReadFile(f.string());
        qbfuzz::ReadOne(data.data(), data.size(), t.FileType);
        ++total;
      }
  }
  SetMaxRasterBytes(cap);  // the targets lower it
  std::printf("[fuzz-replay] %zu runs over tests/data/bad\n", total);
}

TEST(FuzzReplay, CorpusSeedsRunCleanly) {
  const std::string corpus = qbtest::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "third-party corpus not found (set QUENBRILL_CORPUS)";
  const uint64_t cap = GetMaxRasterBytes();
  size_t total = 0;
  for (const TTarget& t : kTargets) {
    if (t.FileType == ioUnknown) continue;
    for (const fs::path& f : FilesUnder(fs::path(corpus) / t.Folder)) {
      const std::vector<uint8_t> data = qbiotest::ReadFile(f.string());
      qbfuzz::ReadOne(data.data(), data.size(), t.FileType);
      qbfuzz::ReadOne(data.data(), data.size(), ioUnknown);
      total += 2;
    }
  }
  SetMaxRasterBytes(cap);
  std::printf("[fuzz-replay] %zu runs over the corpus\n", total);
}

}  // namespace
