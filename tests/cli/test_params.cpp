// The writer parameters of apply and convert: --param by the library's names,
// the named shorthands, their effect in the files written, and their errors.
#include <map>

#include "cli_streams.h"

using namespace clitest;

namespace {

// The tests mostly compare two routes to the same file: Applied goes through the command line,
// Library sets the parameters in code. Both start from the pixels of fPhoto, which fPicture holds
// as loaded, so equal parameters must give equal bytes.
class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fPhoto = fTmp.File("photo.png");
    TRaster r;
    MakePhoto(r, 71, 45);
    ASSERT_TRUE(Save(r, fPhoto));
    fPicture = Load(fPhoto);
  }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  // What apply writes to out.<aExt> with aOptions.
  std::string Applied(const std::string& aExt, const std::vector<std::string>& aOptions) {
    const std::string out = fTmp.File("out." + aExt);
    // The name is reused for every case with this extension. Removing the old file keeps a failed
    // run from handing back the bytes of the previous one.
    fs::remove(out);
    std::vector<std::string> args{"apply", fPhoto, out, "-q"};
    args.insert(args.end(), aOptions.begin(), aOptions.end());
    TRun r = Run(args);
    // This has to be an EXPECT, as ASSERT does not work in a function returning a value; callers
    // therefore get whatever ReadFile makes of a file that may not be there.
    EXPECT_EQ(r.Status, 0) << r.Err;
    return ReadFile(out);
  }
  // What the library writes for the photo with aSet applied to the parameters.
  std::string Library(const std::string& aExt, const std::function<void(TIOParams&)>& aSet) {
    const std::string out = fTmp.File("lib." + aExt);
    // A new copy and a new TImageIO for each call let every write start from the same pixels and
    // the default parameters.
    TRaster copy(fPicture);
    TImageIO io(&copy);
    // An empty function is allowed and leaves the defaults in place.
    if (aSet) aSet(io.Params);
    io.SaveToFile(out);
    EXPECT_FALSE(io.Aborting()) << io.LastError();
    return ReadFile(out);
  }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
  TRaster fPicture;
};

// A fixed date for TGA, whose default is the time of the write: two otherwise equal files could
// differ by the second in which they were written.
constexpr const char* kDate = "TGA_Date=2021-03-04 05:06:07";

TEST_F(ParamsTest, ApplyWritesAsTheLibraryDoesWithTheParametersSet) {
  // Options and Set state the same parameters twice, once as command-line words and once in code.
  // They must also change the file compared with the defaults, or the last check of the loop
  // fails.
  struct TCase {
    std::string Ext;
    std::vector<std::string> Options;
    std::function<void(TIOParams&)> Set;
  };
  const std::vector<TCase> cases = {
      {"jpg", {"--quality", "92"}, [](TIOParams& p) { p.JPEG_Quality = 92; }},
      {"jpg", {"--param", "JPEG_Quality=92"}, [](TIOParams& p) { p.JPEG_Quality = 92; }},
      // A --param of the same entry wins over the shorthand; names ignore case.
      {"jpg",
       {"--param", "jpeg_quality=70", "--quality", "60"},
       [](TIOParams& p) { p.JPEG_Quality = 70; }},
      {"jpg", {"--progressive"}, [](TIOParams& p) { p.JPEG_Progressive = true; }},
      {"jpg",
       {"--subsampling", "422"},
       [](TIOParams& p) { p.JPEG_ChromaSubsampling = ioJPEG_MEDIUM; }},
      {"jpg",
       {"--subsampling", "444"},
       [](TIOParams& p) { p.JPEG_ChromaSubsampling = ioJPEG_NONE; }},
      {"jpg",
       {"--param", "JPEG_OptimalHuffman=yes", "--param", "JPEG_Smooth=20"},
       [](TIOParams& p) {
         p.JPEG_OptimalHuffman = true;
         p.JPEG_Smooth = 20;
       }},
      {"jpg",
       {"--param", "JPEG_ColorSpace=ioJPEG_GRAYLEV"},
       [](TIOParams& p) { p.JPEG_ColorSpace = ioJPEG_GRAYLEV; }},
      {"png", {"--png-level", "0"}, [](TIOParams& p) { p.PNG_Compression = 0; }},
      // An enumeration by its name, without its prefix, or by its ordinal.
      {"png",
       {"--param", "PNG_Filter=ioPNG_FILTER_PAETH"},
       [](TIOParams& p) { p.PNG_Filter = ioPNG_FILTER_PAETH; }},
      {"png", {"--param", "PNG_Filter=sub"}, [](TIOParams& p) { p.PNG_Filter = ioPNG_FILTER_SUB; }},
      {"png", {"--param", "PNG_Filter=2"}, [](TIOParams& p) { p.PNG_Filter = ioPNG_FILTER_UP; }},
      {"png",
       {"--param", "PNG_Interlaced=1", "--param", "PNG_Background=#102030"},
       [](TIOParams& p) {
         p.PNG_Interlaced = true;
         // The digits after # are taken as one hexadecimal number, red first: #102030 is 0x102030.
         p.PNG_Background = 0x102030;
       }},
      {"png",
       {"--param", "DpiX=72", "--param", "DpiY=144"},
       [](TIOParams& p) {
         p.DpiX = 72;
         p.DpiY = 144;
       }},
      // --quality reaches JPEG inside TIFF too.
      {"tif",
       {"--quality", "55", "--param", "TIFF_Compression=ioTIFF_JPEG"},
       [](TIOParams& p) {
         p.TIFF_JPEGQuality = 55;
         p.TIFF_Compression = ioTIFF_JPEG;
       }},
      {"tif",
       {"--param", "TIFF_Compression=LZW", "--param", "TIFF_ByteOrder=ioBigEndian"},
       [](TIOParams& p) {
         p.TIFF_Compression = ioTIFF_LZW;
         p.TIFF_ByteOrder = ioBigEndian;
       }},
      {"tif",
       {"--param", "TIFF_Compression=ioTIFF_ZIP", "--param", "TIFF_ZIPCompression=9"},
       [](TIOParams& p) {
         p.TIFF_Compression = ioTIFF_ZIP;
         p.TIFF_ZIPCompression = 9;
       }},
      {"bmp",
       {"--param", "BMP_Version=ioBMP_BMOS2V1"},
       [](TIOParams& p) { p.BMP_Version = ioBMP_BMOS2V1; }},
      {"bmp",
       {"--param", "SamplesPerPixel=1", "--param", "BMP_Compression=ioBMP_RLE"},
       [](TIOParams& p) {
         p.SamplesPerPixel = 1;
         p.BMP_Compression = ioBMP_RLE;
       }},
      {"pcx",
       {"--param", "PCX_Compression=ioPCX_UNCOMPRESSED"},
       [](TIOParams& p) { p.PCX_Compression = ioPCX_UNCOMPRESSED; }},
      {"tga",
       {"--param", kDate, "--param", "TGA_Compressed=false", "--param", "TGA_Author=Ann \"A\"",
        "--param", "TGA_Gamma=1.8", "--param", "TGA_XPos=12"},
       [](TIOParams& p) {
         p.TGA_Date = "2021-03-04 05:06:07";
         p.TGA_Compressed = false;
         p.TGA_Author = "Ann \"A\"";
         p.TGA_Gamma = 1.8;
         p.TGA_XPos = 12;
       }},
      {"gif",
       {"--param", "GIF_Interlaced=on", "--param", "GIF_Background=0x0000ff"},
       [](TIOParams& p) {
         // Across the table the switches are spelt yes, 1, on and false, so that different
         // spellings are covered.
         p.GIF_Interlaced = true;
         p.GIF_Background = 0xFF;
       }},
  };
  for (const TCase& c : cases) {
    std::string label = c.Ext + ":";
    for (const std::string& o : c.Options) label += " " + o;
    SCOPED_TRACE(label);
    const std::string got = Applied(c.Ext, c.Options);
    ASSERT_FALSE(got.empty());
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
    EXPECT_TRUE(got == Library(c.Ext, c.Set)) << "differs from the library's write";
    // TGA's default date is the time of the write: set it for the plain write too.
    const std::function<void(TIOParams&)> plain = [&](TIOParams& p) {
      p.TGA_Date = "2021-03-04 05:06:07";
    };
    // Matching the library is not enough if the option has no effect on the file. With the date
    // fixed on both sides, a TGA cannot pass here merely because its time of writing differs.
    EXPECT_FALSE(got == Library(c.Ext, plain)) << "the options changed nothing";
  }
}

TEST_F(ParamsTest, TheNamedOptionsShowInTheFile) {
  // SOF0 (baseline) or SOF2 (progressive), and the luma sampling factors.
  auto frame = [](const std::string& aJpeg, int& aCode, int& aSampling) {
    // Both stay 0 when the file has no such frame segment, which matches none of the values
    // expected below.
    aCode = aSampling = 0;
    for (const auto& [code, data] : JpegSegments(aJpeg))
      if (code == 0xC0 || code == 0xC2) {
        aCode = code;
        // The frame data starts with the precision, two bytes each of height and width and the
        // component count; byte 6 is the first component's id and byte 7 its sampling, horizontal
        // factor in the high half. So 0x22 is 2 x 2, 0x21 is 2 x 1 and 0x11 is 1 x 1.
        aSampling = data.size() > 7 ? uint8_t(data[7]) : -1;
      }
  };
  int code = 0, sampling = 0;
  frame(Applied("jpg", {}), code, sampling);
  EXPECT_EQ(code, 0xC0);
  EXPECT_EQ(sampling, 0x22) << "4:2:0 by default";
  frame(Applied("jpg", {"--progressive", "--subsampling", "444"}), code, sampling);
  EXPECT_EQ(code, 0xC2);
  EXPECT_EQ(sampling, 0x11);
  frame(Applied("jpg", {"--subsampling", "422"}), code, sampling);
  EXPECT_EQ(sampling, 0x21);

  // The first luma quantiser falls as the quality rises (16 at quality 50).
  auto firstQuantiser = [](const std::string& aJpeg) {
    // Byte 0 of a quantiser segment holds the precision and the table number, so the first
    // quantiser is byte 1.
    for (const auto& [code, data] : JpegSegments(aJpeg))
      if (code == 0xDB && data.size() > 1) return int(uint8_t(data[1]));
    return -1;
  };
  EXPECT_EQ(firstQuantiser(Applied("jpg", {"--quality", "50"})), 16);
  // The scaling would take the value below 1 at quality 100, and 1 is the least a quantiser can
  // be.
  EXPECT_EQ(firstQuantiser(Applied("jpg", {"--quality", "100"})), 1);

  // The zlib header of the first IDAT: FLEVEL 0 for level 0, 3 for level 9.
  auto flevel = [](const std::string& aPng) {
    // Four bytes of chunk type are followed by the two bytes of the zlib header, so the second is
    // at + 5 and its top two bits are the level: 0xDA >> 6 is 3, 0x01 >> 6 is 0. The cast comes
    // before the shift because char may be signed.
    const size_t idat = aPng.find("IDAT");
    return idat == std::string::npos ? -1 : uint8_t(aPng[idat + 5]) >> 6;
  };
  EXPECT_EQ(flevel(Applied("png", {"--png-level", "0"})), 0);
  EXPECT_EQ(flevel(Applied("png", {"--png-level", "9"})), 3);

  // The compression TIFF states, as read back.
  Applied("tif", {"--param", "TIFF_Compression=ioTIFF_PACKBITS"});
  // Applied was called for the out.tif it leaves behind, which is read back here.
  TRaster back;
  TImageIO io(&back);
  io.LoadFromFile(fTmp.File("out.tif"));
  ASSERT_FALSE(io.Aborting()) << io.LastError();
  EXPECT_EQ(io.Params.TIFF_Compression, ioTIFF_PACKBITS);
}

TEST_F(ParamsTest, ConvertWritesEveryPictureWithTheParameters) {
  // The reference is look 0, saved by the controller with the same parameters. They must be set
  // before SaveAs, which is the call that writes the file.
  TController ref;
  ASSERT_TRUE(ref.Convert(fPhoto, 0));
  ref.Form->ScratchIO().Params.JPEG_Quality = 92;
  ref.Form->ScratchIO().Params.JPEG_Progressive = true;
  ASSERT_TRUE(ref.SaveAs(fTmp.File("want.jpg")));
  const std::string want = ReadFile(fTmp.File("want.jpg"));

  // No --style is given, so matching the reference also shows that look 0 is the default. The
  // contact sheet is asked for in the same run to check its parameters below.
  TRun one = Run({"convert", fPhoto, "-o", fTmp.File("one.jpg"), "--quality", "92", "--param",
                  "JPEG_Progressive=1", "--sheet", fTmp.File("sheet.jpg"), "-q"});
  ASSERT_EQ(one.Status, 0) << one.Err;
  EXPECT_TRUE(ReadFile(fTmp.File("one.jpg")) == want);
  TRun all = Run({"convert", fPhoto, "-o", fTmp.File("all"), "--all-styles", "-f", "jpg",
                  "--quality", "92", "--progressive", "-q"});
  ASSERT_EQ(all.Status, 0) << all.Err;
  // The 00 in the name is the look's index, so this file must equal the same reference.
  EXPECT_TRUE(ReadFile(fTmp.File("all/photo-00-original-grimtone-style.jpg")) == want);
  // The sheet is written with them too: the same quantisers, progressive.
  const auto sheet = JpegSegments(ReadFile(fTmp.File("sheet.jpg")));
  const auto look = JpegSegments(want);
  auto segment = [](const std::vector<std::pair<int, std::string>>& aSegs, int aCode) {
    // Gives the first segment with the code, or an empty string when there is none.
    for (const auto& [code, data] : aSegs)
      if (code == aCode) return data;
    return std::string();
  };
  // Two missing segments would compare equal as empty strings, so the sheet's must first be shown
  // to exist.
  EXPECT_FALSE(segment(sheet, 0xDB).empty());
  EXPECT_EQ(segment(sheet, 0xDB), segment(look, 0xDB));
  EXPECT_FALSE(segment(sheet, 0xC2).empty());
}

TEST_F(ParamsTest, EveryParameterTakesItsListedDefault) {
  TRun list = Run({"formats", "--params"});
  ASSERT_EQ(list.Status, 0) << list.Err;
  const std::map<std::string, std::string> exts = {{"BMP", "bmp"}, {"JPEG", "jpg"}, {"PCX", "pcx"},
                                                   {"PNG", "png"}, {"TIFF", "tif"}, {"TGA", "tga"},
                                                   {"GIF", "gif"}};
  // The file written without the parameter under test is made once for each extension and then
  // reused for every row of that writer.
  std::map<std::string, std::string> plain;  // per extension
  std::istringstream lines(list.Out);
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // The third and fourth columns are not used here; the first is the name, the second the writer
    // and the fifth the default. An empty last column would yield only five fields, because
    // getline gives nothing after a final tab.
    ASSERT_EQ(f.size(), 6u) << line;
    SCOPED_TRACE(line);
    ++rows;
    if (f[0] == "TGA_Date") continue;  // its default is the time of the write
    // Only the first word names the writer. Without a space find returns npos and substr takes the
    // whole field.
    const std::string writer = f[1].substr(0, f[1].find(' '));
    ASSERT_TRUE(exts.count(writer)) << writer;
    const std::string ext = exts.at(writer);
    if (!plain.count(ext)) plain[ext] = Applied(ext, {"--param", kDate});
    // Stating the listed default must give the same bytes as leaving the parameter out. A wrong
    // default in the list, or one the parser refuses, fails here.
    EXPECT_TRUE(Applied(ext, {"--param", kDate, "--param", f[0] + "=" + f[4]}) == plain[ext]);
  }
  // An empty or cut-off list would pass the loop unnoticed. Rows are counted before the date is
  // skipped.
  EXPECT_GT(rows, 40);
}

TEST_F(ParamsTest, BadParametersExitTwoNamingWhatIsValid) {
  // No case may create this file, so they can all share the name.
  const std::string out = fTmp.File("never.jpg");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--param", "JPEG_Qualty=90"}, "JPEG_Quality"},
      {{"--param", "JPEG_Quality"}, "NAME=VALUE"},
      {{"--param", "JPEG_Quality=0"}, "1..100"},
      {{"--param", "JPEG_Quality=9x"}, "1..100"},
      {{"--param", "PNG_Filter=zigzag"}, "ioPNG_FILTER_PAETH (4)"},
      {{"--param", "PNG_Filter=5"}, "ioPNG_FILTER_NONE"},
      {{"--param", "JPEG_Progressive=maybe"}, "0 or 1"},
      {{"--param", "GIF_Background=#12345"}, "#RRGGBB"},
      {{"--param", "TGA_Gamma=nan"}, "0..65535"},
      {{"--param", "TGA_Date=yesterday"}, "YYYY-MM-DD"},
      {{"--quality", "101"}, "101"},
      {{"--subsampling", "411"}, "444"},
      {{"--png-level", "10"}, "10"},
  };
  for (const auto& [options, named] : cases) {
    // Each bad option is tried with both commands, which must refuse it alike.
    for (const std::vector<std::string>& base :
         {std::vector<std::string>{"apply", fPhoto, out},
          std::vector<std::string>{"convert", fPhoto, "-o", out}}) {
      std::vector<std::string> args = base;
      args.insert(args.end(), options.begin(), options.end());
      // The label uses the first two words of the options, so each case in the table needs at
      // least two.
      SCOPED_TRACE(base[0] + " " + options[0] + " " + options[1]);
      TRun r = Run(args);
      EXPECT_EQ(r.Status, 2) << r.Err;
      EXPECT_NE(r.Err.find(named), std::string::npos) << r.Err;
      // The refusal must come before anything is written.
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

}  // namespace
