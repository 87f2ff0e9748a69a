// Replays every input kept under tests/data/bad/ (and the corpus seeds)
// through the bodies of the reader fuzz targets, so that each normal build
// checks that nothing once found crashes again.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "fuzz/fuzz_common.h"
#include "io_testutil.h"

namespace fs = std::filesystem;

namespace {

struct TTarget {
  std::string Folder;  // tests/data/bad/<folder>, and the corpus folder of that name
  int FileType;
};
// The reader targets: one per readable format of the registry, then the
// one that finds the format from the content.
std::vector<TTarget> Targets() {
  std::vector<TTarget> out;
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (f.Codec && f.Codec->Read) out.push_back({f.Id, f.FileType});
  out.push_back({"auto", ioUnknown});
  return out;
}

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
  const std::vector<TTarget> targets = Targets();
  for (const TTarget& t : targets) {
    // Every kept input through every reader: a file found by one target
    // must not trouble another.
    for (const TTarget& folder : targets)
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
  for (const TTarget& t : Targets()) {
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

// The build makes its fuzz targets from the Ids it reads out of the
// registry's source; they must be exactly the registry's readers.
TEST(FuzzReplay, BuildListsEveryReaderOfTheRegistry) {
  std::vector<std::string> want;
  for (const TTarget& t : Targets())
    if (t.FileType != ioUnknown) want.push_back(t.Folder);
  std::vector<std::string> built;
  std::stringstream ss(QB_REGISTRY_IDS);
  for (std::string id; std::getline(ss, id, ',');) built.push_back(id);
  EXPECT_EQ(built, want);
}

}  // namespace
