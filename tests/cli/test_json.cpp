// The machine-readable listings: info --json and --tsv, styles and blends
// --json, checked with a JSON parser and with file names holding a tab, a
// newline, a quote, a backslash, a control byte and a byte that is not UTF-8.
#include "app/styles.h"
#include "cli_streams.h"
#include "io/exif_fixture.h"
#include "layers/blend.h"

using namespace clitest;

namespace {

class JsonTest : public ::testing::Test {
 protected:
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  // aJson parsed strictly as UTF-8 JSON and each object of the array printed
  // as a line of its aKeys' values, strings in ASCII JSON ("a\tb" as
  // "\"a\\tb\""); "invalid: ..." when it does not parse.
  std::string Parsed(const std::string& aJson, const std::string& aKeys) {
    const std::string in = fTmp.File("parse.json"), out = fTmp.File("parsed.txt");
    std::ofstream(in, std::ios::binary) << aJson;
    const std::string script =
        "import json,sys\n"
        "try:\n"
        "  d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
        "except Exception as e:\n"
        "  print('invalid:', e); sys.exit(0)\n"
        "assert isinstance(d, list)\n"
        "for o in d:\n"
        "  print('|'.join(json.dumps(o[k]) for k in sys.argv[2].split(',')))\n";
    std::ofstream(fTmp.File("parse.py")) << script;
    const std::string cmd =
        "python3 '" + fTmp.File("parse.py") + "' '" + in + "' " + aKeys + " > '" + out + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return "python3 failed: " + ReadFile(out);
    return ReadFile(out);
  }
  qbtest::TTempDir fTmp;
};

// A tab, a newline, a quote, a backslash, a control byte, a lone 0xFF and a
// well-formed "é".
const std::string kOddName =
    "a\tb\nc\"d\\e\x01"
    "f\xff"
    "g\xc3\xa9.png";

TEST_F(JsonTest, InfoJsonGivesEachFileWithItsRealFormatAndMetadata) {
  TRaster r;
  MakePhoto(r, 40, 30);
  const std::string odd = fTmp.File(kOddName);
  ASSERT_TRUE(Save(r, odd));
  // A PNG under a JPEG name: the format is the content's.
  ASSERT_TRUE(Save(r, fTmp.File("png.png")));
  fs::rename(fTmp.File("png.png"), fTmp.File("really-png.jpg"));
  // A JPEG with EXIF (orientation 3), an ICC profile, XMP and IPTC.
  {
    TImageIO io(&r);
    io.Params.ICC_Data.assign(200, 7);
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    io.Params.XMP_Data.assign(xmp.begin(), xmp.end());
    const char ps[] =
        "Photoshop 3.0\0"
        "8BIM\x04\x04\0\0\0\0\0\0";
    io.Params.IPTC_Data.assign(ps, ps + sizeof ps - 1);
    const std::vector<uint8_t> jpeg =
        qbexif::WithApp1(io.SaveToMemory(ioJPEG), qbexif::ExifTiff(3, true));
    std::ofstream(fTmp.File("meta.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  }
  std::ofstream(fTmp.File("broken.bmp")) << "BM but no more";
  TRun run = Run({"info", "--json", odd, fTmp.File("really-png.jpg"), fTmp.File("broken.bmp"),
                  fTmp.File("meta.jpg")});
  EXPECT_EQ(run.Status, 1) << "the broken file fails, the others are listed";
  EXPECT_NE(run.Err.find("broken.bmp"), std::string::npos) << run.Err;
  const std::string dir = fTmp.Path();
  const std::string want =
      "\"" + dir +
      "/a\\tb\\nc\\\"d\\\\e\\u0001f\\ufffdg\\u00e9.png\"|\"Portable Network "
      "Graphics\"|40|30|\"pf24RGB\"|8|3|1|0|false|false|false|false\n"
      "\"" +
      dir +
      "/really-png.jpg\"|\"Portable Network Graphics\"|40|30|\"pf24RGB\"|8|3|1|0|"
      "false|false|false|false\n"
      "\"" +
      dir + "/meta.jpg\"|\"JPEG Bitmap\"|40|30|\"pf24RGB\"|8|3|1|3|true|true|true|true\n";
  EXPECT_EQ(Parsed(run.Out,
                   "file,format,width,height,pixel_format,bits_per_sample,samples_per_pixel,"
                   "frames,orientation,exif,icc,xmp,iptc"),
            want)
      << run.Out;
  EXPECT_EQ(Parsed(run.Out, "dpi_x,dpi_y,alpha"), "300|300|false\n300|300|false\n300|300|false\n");

  // No file read: still an array.
  TRun none = Run({"info", "--json", fTmp.File("broken.bmp")});
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(Parsed(none.Out, "file"), "");
  EXPECT_EQ(none.Out, "[]\n");
}

TEST_F(JsonTest, TsvFieldsAreEscaped) {
  TRaster r;
  MakePhoto(r, 20, 10);
  const std::string odd = fTmp.File(kOddName);
  ASSERT_TRUE(Save(r, odd));
  TRun run = Run({"info", "--tsv", odd});
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::istringstream lines(run.Out);
  std::string header, line, extra;
  ASSERT_TRUE(std::getline(lines, header));
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_FALSE(std::getline(lines, extra)) << "one line per file";
  const std::string field = line.substr(0, line.find('\t'));
  EXPECT_EQ(field, fTmp.Path() +
                       "/a\\tb\\nc\"d\\\\e\x01"
                       "f\xff"
                       "g\xc3\xa9.png");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 11);
  EXPECT_EQ(std::count(header.begin(), header.end(), '\t'), 11);

  // The layer table of --export-layers: one line per layer after its header.
  TRun conv =
      Run({"convert", odd, "-o", fTmp.File("o.png"), "--export-layers", fTmp.File("layers"), "-q"});
  ASSERT_EQ(conv.Status, 0) << conv.Err;
  const std::string tsv = ReadFile(fTmp.File("layers/layers.tsv"));
  EXPECT_EQ(std::count(tsv.begin(), tsv.end(), '\n'), 8) << tsv;
  EXPECT_EQ(std::count(tsv.begin(), tsv.end(), '\t'), 8 * 6) << tsv;
}

TEST_F(JsonTest, StylesAndBlendsAsJson) {
  TRun s = Run({"styles", "--json"});
  ASSERT_EQ(s.Status, 0) << s.Err;
  std::string want;
  for (const TStylePreset& p : kStyles) want += std::to_string(p.Index) + "|\"" + p.Name + "\"\n";
  EXPECT_EQ(Parsed(s.Out, "index,name"), want) << s.Out;
  TRun b = Run({"blends", "--json"});
  ASSERT_EQ(b.Status, 0) << b.Err;
  want.clear();
  for (const TBlendInfo& x : kBlendTable)
    want += std::to_string(int(x.op)) + "|\"" + x.id + "\"|\"" + x.text + "\"\n";
  EXPECT_EQ(Parsed(b.Out, "index,id,name"), want) << b.Out;
}

}  // namespace
