// The command line on files whose name lies about their format, and on
// damaged files: read by content, the damage told in one line on standard
// error, the result still written; --strict counts the file as failed.
#include <regex>

#include "cli_fixture.h"
#include "common/damaged.h"

using namespace clitest;

namespace {

// Writes pictures to disk under misleading names or with damage done to their bytes, then runs
// convert, apply and info on them and checks exit status, messages and output files. Bytes encodes
// the fixture's 64 by 160 photo in memory, a qbtest helper may cut or alter the result, and Put
// stores it under the name the case asks for. Damage that still leaves a picture must give status
// 0 and one line of warning, or status 1 and no output with --strict. Damage that leaves none must
// give status 1 without that option.
class DamagedTest : public ::testing::Test {
 protected:
  void SetUp() override { MakePhoto(fPhoto, 64, 160); }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  // The photo in aFileType's format as bytes.
  std::vector<uint8_t> Bytes(int aFileType) {
    TImageIO io(&fPhoto);
    return io.SaveToMemory(aFileType);
  }
  std::string Put(const std::string& aName, const std::vector<uint8_t>& aBytes) {
    const std::string path = fTmp.File(aName);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
    return path;
  }
  qbtest::TTempDir fTmp;
  TRaster fPhoto;
};

TEST_F(DamagedTest, TheContentNamesTheFormatNotTheExtension) {
  // The first three names promise another format than Type, which is what the bytes really are.
  // The last name is honest and shows that a plain file passes the same checks.
  struct {
    const char* Name;
    int Type;
  } cases[] = {{"png-inside.jpg", ioPNG},
               {"jpeg-inside.png", ioJPEG},
               {"bmp-inside.tga", ioBMP},
               {"plain.tga", ioTGA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string in = Put(c.Name, Bytes(c.Type));
    TRun info = Run({"info", in});
    ASSERT_EQ(info.Status, 0) << info.Err;
    EXPECT_NE(info.Out.find("format:            " + FindFileFormatByType(c.Type)->FullName + "\n"),
              std::string::npos)
        << info.Out;
    EXPECT_EQ(info.Err, "");
    const std::string out = fTmp.File(std::string(c.Name) + "-look.png");
    TRun convert = Run({"convert", in, "-o", out, "--style", "3", "--quiet"});
    ASSERT_EQ(convert.Status, 0) << convert.Err;
    EXPECT_EQ(convert.Err, "");
    // The two sides differ, 64 and 160, so checking the width here and the height below also tells
    // them apart.
    EXPECT_EQ(Load(out).Width(), 64);
    const std::string copy = fTmp.File(std::string(c.Name) + "-copy.bmp");
    TRun apply = Run({"apply", in, copy});
    ASSERT_EQ(apply.Status, 0) << apply.Err;
    EXPECT_EQ(Load(copy).Height(), 160);
  }
}

TEST_F(DamagedTest, DamageIsToldAndTheResultWritten) {
  const std::vector<uint8_t> png = Bytes(ioPNG);
  struct {
    const char* Name;
    std::vector<uint8_t> File;
    const char* Says;  // what follows "quenbrill: <file>: "
  } cases[] = {
      {"cut.jpg", qbtest::CutAt(Bytes(ioJPEG), 0.6), "truncated: \\d+ of 160 rows"},
      {"no-end.png", qbtest::PngWithoutEnd(png), "truncated: the file ends after the image data"},
      {"bad-text.png", qbtest::PngBadTextChecksum(png), "damaged data: tEXt: CRC error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string in = Put(c.Name, c.File);
    const std::regex line("quenbrill: " + in + ": " + c.Says + "\n");
    const std::string look = fTmp.File(std::string(c.Name) + ".look.png");
    const std::string copy = fTmp.File(std::string(c.Name) + ".copy.png");
    // Kept as a table because the same three commands run twice, first as they are and then with
    // --strict. The first word doubles as the trace label.
    const std::vector<std::vector<std::string>> runs = {
        {"convert", in, "-o", look, "--quiet"}, {"apply", in, copy}, {"info", in}};
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args[0]);
      TRun r = Run(args);
      EXPECT_EQ(r.Status, 0) << r.Err;
      // regex_match has to cover all of standard error, so a second line or a repeated warning
      // fails too.
      EXPECT_TRUE(std::regex_match(r.Err, line)) << r.Err;
    }
    EXPECT_EQ(Load(look).Width(), 64);
    EXPECT_EQ(Load(copy).Height(), 160);

    // --strict: the file fails, with the same line, and nothing is written.
    fs::remove(look);
    fs::remove(copy);
    // Copied on purpose, since the option is appended to each list.
    for (std::vector<std::string> args : runs) {
      SCOPED_TRACE(args[0] + " --strict");
      args.push_back("--strict");
      TRun r = Run(args);
      EXPECT_EQ(r.Status, 1);
      EXPECT_TRUE(std::regex_match(r.Err, line)) << r.Err;
      // Under --strict info must not print a partial report either.
      if (args[0] == "info") {
        EXPECT_EQ(r.Out, "");
      }
    }
    EXPECT_FALSE(fs::exists(look));
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST_F(DamagedTest, StrictBatchesGoOnWithTheCleanPhotos) {
  const std::string good = Put("good.jpg", Bytes(ioJPEG));
  const std::string cut = Put("cut.jpg", qbtest::CutAt(Bytes(ioJPEG), 0.5));
  const std::string out = fTmp.File("out");
  // The cut photo comes first, so the good one is converted only if the batch goes on after a
  // failure.
  TRun r = Run({"convert", cut, good, "-o", out, "--strict", "-q"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find(cut + ": truncated: "), std::string::npos) << r.Err;
  EXPECT_TRUE(fs::exists(out + "/good.png"));
  EXPECT_FALSE(fs::exists(out + "/cut.png"));
}

TEST_F(DamagedTest, FilesThatCannotBeReadStillFail) {
  const std::vector<uint8_t> png = Bytes(ioPNG);
  // Here the damage lies inside the image data, unlike the PNG that merely lacks its end. The BMP
  // keeps 0.6 of its bytes, the same share as the JPEG that is still accepted above.
  struct {
    const char* Name;
    std::vector<uint8_t> File;
  } cases[] = {
      {"cut.png", qbtest::PngCutMidIdat(png)},
      {"cut.gif", qbtest::GifCutMidLzw(Bytes(ioGIF))},
      {"cut.bmp", qbtest::CutAt(Bytes(ioBMP), 0.6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string in = Put(c.Name, c.File);
    const std::string out = fTmp.File(std::string(c.Name) + ".out.png");
    TRun r = Run({"apply", in, out});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err.rfind("quenbrill: " + in + ": ", 0), 0u) << r.Err;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
