// The command line's file formats: which output names it accepts and what
// it lists, against the library's own saving and the format registry.
#include <algorithm>
#include <set>
#include <sstream>

#include "cli_fixture.h"

using namespace clitest;

namespace {

class FormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fPhoto = fTmp.File("photo.png");
    TRaster r;
    MakePhoto(r, 9, 7);
    ASSERT_TRUE(Save(r, fPhoto));
  }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
};

int TypeOfContent(const std::string& aPath) {
  const std::string data = ReadFile(aPath);
  return FindFileFormatByContent(
      TBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The first extension of every format the library writes, after aPrefix.
std::vector<std::string> WrittenNames(const std::string& aPrefix) {
  std::vector<std::string> out;
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    if (!f.Codec || !f.CanWrite) continue;
    std::string e = f.Extensions.substr(0, f.Extensions.find(';'));
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(aPrefix + e);
  }
  return out;
}

// Every extension any registry row names, plus names no row knows: the
// command line writes exactly those that the library's SaveToFile writes,
// in the same format, and refuses the others as a usage error.
TEST_F(FormatsTest, OutputNamesAreAcceptedExactlyWhenTheLibraryWritesThem) {
  std::set<std::string> extensions = {"xyz", "Tga"};
  for (const TFileFormatInfo& f : FileFormatRegistry())
    for (const std::string& list : {f.Extensions, f.SaveExtensions}) {
      std::stringstream ss(list);
      for (std::string e; std::getline(ss, e, ';');) {
        for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
        extensions.insert(e);
      }
    }
  ASSERT_TRUE(extensions.count("win"));
  TRaster picture = Load(fPhoto);
  int written = 0;
  for (const std::string& ext : extensions) {
    SCOPED_TRACE(ext);
    const std::string lib = fTmp.File("lib." + ext), cli = fTmp.File("cli." + ext);
    TImageIO io(&picture);
    io.SaveToFile(lib);
    const bool libraryWrites = !io.Aborting();
    const TRun r = Run({"apply", fPhoto, cli});
    if (libraryWrites) {
      ++written;
      EXPECT_EQ(r.Status, 0) << r.Err;
      EXPECT_NE(TypeOfContent(lib), ioUnknown);
      EXPECT_EQ(TypeOfContent(cli), TypeOfContent(lib));
    } else {
      EXPECT_EQ(r.Status, 2) << r.Err;
      const std::string use = r.Err.substr(std::min(r.Err.find("(use "), r.Err.size()));
      for (const std::string& first : WrittenNames("."))
        EXPECT_NE(use.find(first), std::string::npos) << r.Err;
      EXPECT_FALSE(fs::exists(cli));
    }
  }
  EXPECT_GT(written, 7);  // every built format, by more than one name
}

TEST_F(FormatsTest, ListingsShowTheBuiltFormats) {
  const TRun f = Run({"formats"});
  ASSERT_EQ(f.Status, 0) << f.Err;
  EXPECT_NE(f.Out.find("11\tTarga Bitmap\tTGA;TARGA;VDA;ICB;VST;PIX\tread\twrite\n"),
            std::string::npos)
      << f.Out;
  EXPECT_EQ(f.Out.find("Windows Icon"), std::string::npos) << f.Out;  // a row without a codec
  const auto built = std::count_if(FileFormatRegistry().begin(), FileFormatRegistry().end(),
                                   [](const TFileFormatInfo& r) { return r.Codec != nullptr; });
  EXPECT_EQ(std::count(f.Out.begin(), f.Out.end(), '\n'), built) << f.Out;
  const TRun help = Run({"convert", "--help"});
  ASSERT_EQ(help.Status, 0);
  // "... output folder: tif, gif, ...": the writable formats in registry order.
  const size_t at = help.Out.find("output folder: ");
  ASSERT_NE(at, std::string::npos) << help.Out;
  std::stringstream list(help.Out.substr(at + 15, help.Out.find('\n', at) - at - 15));
  std::vector<std::string> listed;
  for (std::string e; std::getline(list, e, ',');)
    listed.push_back(e.substr(e.find_first_not_of(' ')));
  EXPECT_EQ(listed, WrittenNames(""));
}

}  // namespace
