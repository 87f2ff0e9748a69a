// A photo's metadata (EXIF, ICC profile, XMP, IPTC, resolution) through
// convert and apply, read back by Pillow; --strip; the window's Save, which
// writes none of it.
#include "cli_fixture.h"
#include "io/metadata_fixture.h"

using namespace clitest;
using namespace qbmeta;

namespace {

// Opening the stream this way replaces whatever the file held, and binary mode keeps 0x0A bytes
// untranslated on every platform.
void WriteBytes(const std::string& aPath, const std::vector<uint8_t>& aData) {
  std::ofstream(aPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(aData.data()), std::streamsize(aData.size()));
}

// Lower-case digits, two to a byte and nothing between them, as Python's bytes.hex() prints them,
// so the result can be looked up in a report: {0x0A, 0xFF} gives "0aff".
std::string Hex(const std::vector<uint8_t>& aData) {
  std::string s;
  // Two digits and the terminating zero that snprintf writes.
  char b[3];
  for (uint8_t c : aData) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// What Pillow finds in a file, one "key=value" line each.
constexpr char kReport[] = R"(import sys
from PIL import Image, IptcImagePlugin
path = sys.argv[1]
im = Image.open(path)
ex = im.getexif()
data = open(path, 'rb').read()
if im.format == 'JPEG':
    xmp = b''.join(v for k, v in im.applist if k == 'APP1' and v.startswith(b'http://ns.adobe.com/xap'))
elif im.format == 'PNG':
    xmp = im.info.get('XML:com.adobe.xmp', '').encode()
else:
    xmp = bytes(im.tag_v2.get(700, b''))
iptc = IptcImagePlugin.getiptcinfo(im) or {}
dpi = im.info.get('dpi', (0, 0))
print('make=%s' % ex.get(271))
print('date=%s' % ex.get_ifd(0x8769).get(36867))
print('icc=%s' % (im.info.get('icc_profile') or b'').hex())
print('xmp=%d' % (b'qb-xmp-mark' in xmp))
print('iptc=%s' % (iptc.get((2, 5)) or b'').decode())
print('dpi=%dx%d' % (round(dpi[0]), round(dpi[1])))
print('thumbnail=%d' % (b'THUMBNAIL-PAYLOAD' in data))
)";

// Each test gets its own folder with report.py and a JPEG carrying every kind of metadata. A test
// writes files from that photo with Write, or by its own means, and judges them only by the text
// Report returns.
class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and the test body is not run. The check uses the same
    // interpreter path as Report, so passing it means that the script can import Pillow.
    if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3 with Pillow is not available";
    // sizeof counts the zero that ends the literal; the - 1 keeps it out of the script, since
    // Python refuses source holding a null byte.
    WriteBytes(fTmp.File("report.py"), std::vector<uint8_t>(kReport, kReport + sizeof kReport - 1));
    fPhoto = fTmp.File("photo.jpg");
    TRaster img;
    MakePhoto(img, 64, 48);
    TImageIO io(&img);
    io.Params.EXIF_Data = CameraExif(true);
    io.Params.ICC_Data = SmallIccProfile();
    io.Params.XMP_Data = SmallXmp();
    io.Params.IPTC_Data = SmallIptcBlock();
    // The two axes differ so that swapping them, or using one for both, cannot still read as
    // dpi=300x600.
    io.Params.DpiX = 300;
    io.Params.DpiY = 600;
    io.SaveToFile(fPhoto);
    ASSERT_FALSE(io.Aborting()) << io.LastError();
    const std::string in = Report(fPhoto);
    // The photo itself must hold the thumbnail and the camera's make. Without this, a later
    // thumbnail=0 would also pass for a source that never had one.
    ASSERT_NE(in.find("thumbnail=1"), std::string::npos) << in;
    ASSERT_NE(in.find("make=QuenCam"), std::string::npos) << in;
  }
  // Standard output and errors go to the same file, overwritten on each call. A script that fails
  // gives "report failed: " and its traceback, which lacks the expected line, so the check fails
  // and prints the reason.
  std::string Report(const std::string& aPath) {
    const std::string out = fTmp.File(".report");
    const std::string cmd =
        "/usr/bin/python3 " + fTmp.File("report.py") + " '" + aPath + "' > " + out + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return "report failed: " + ReadFile(out);
    return ReadFile(out);
  }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  // aCommand ("convert" or "apply") from aInput to aOutput with aExtra.
  TRun Write(const std::string& aCommand, const std::string& aInput, const std::string& aOutput,
             const std::vector<std::string>& aExtra = {}) {
    std::vector<std::string> args{aCommand, "-q", aInput};
    // convert takes its output after -o, apply as its second plain argument: "convert -q in.jpg -o
    // out.png" against "apply -q in.jpg out.png".
    if (aCommand == "convert") args.push_back("-o");
    args.push_back(aOutput);
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    return Run(args);
  }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
};

// Macros, so that a failure is reported at the line of the test that used them. The lines looked
// for end in "\n" where the whole value matters: "icc=\n" matches only an empty profile, while
// "icc=" would match any.
#define EXPECT_HAS(aReport, aLine) EXPECT_NE((aReport).find(aLine), std::string::npos) << (aReport)
#define EXPECT_HAS_NOT(aReport, aLine) \
  EXPECT_EQ((aReport).find(aLine), std::string::npos) << (aReport)

}  // namespace

TEST_F(MetadataTest, ConvertAndApplyCarryItIntoEachFormat) {
  struct TCase {
    const char* Ext;
    bool Iptc;  // PNG has no place for IPTC
  } cases[] = {{"jpg", true}, {"png", false}, {"tif", true}};
  // The whole profile is compared byte for byte, not just its presence.
  const std::string icc = "icc=" + Hex(SmallIccProfile()) + "\n";
  for (const char* command : {"convert", "apply"})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(command) + " to " + c.Ext);
      const std::string out = fTmp.File(std::string(command) + "." + c.Ext);
      const TRun r = Write(command, fPhoto, out);
      ASSERT_EQ(r.Status, 0) << r.Err;
      const std::string rep = Report(out);
      EXPECT_HAS(rep, "make=QuenCam\n");
      // The make comes from the main EXIF directory and the date from the sub-directory that tag
      // 0x8769 points to, so the two lines together show that the nested directory came through as
      // well.
      EXPECT_HAS(rep, std::string("date=") + kDateTaken + "\n");
      EXPECT_HAS(rep, icc);
      EXPECT_HAS(rep, "xmp=1\n");
      // For PNG the empty value is itself expected: IPTC turning up there would fail too.
      EXPECT_HAS(rep, c.Iptc ? "iptc=QuenIptc\n" : "iptc=\n");
      EXPECT_HAS(rep, "dpi=300x600\n");
      EXPECT_HAS(rep, "thumbnail=0\n");  // it showed the photo, not the look
    }
}

// --all-styles writes the looks through its own writers, with the same
// metadata.
TEST_F(MetadataTest, EveryLookOfAllStylesCarriesIt) {
  // The output is a folder, so -f has to name the format that an extension would otherwise give.
  const std::string dir = fTmp.File("looks");
  const TRun r = Run({"convert", "-q", fPhoto, "-o", dir, "--all-styles", "-f", "jpg"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  int looks = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    const std::string rep = Report(entry.path().string());
    EXPECT_HAS(rep, "make=QuenCam\n");
    EXPECT_HAS(rep, "xmp=1\n");
    EXPECT_HAS(rep, "dpi=300x600\n");
    EXPECT_HAS(rep, "thumbnail=0\n");
    ++looks;
  }
  // The loop checks nothing in an empty folder; the count makes sure that there were several looks
  // to check.
  EXPECT_GT(looks, 1);
}

TEST_F(MetadataTest, StripLeavesAllButTheResolutionOut) {
  for (const char* command : {"convert", "apply"})
    for (const char* ext : {"jpg", "png", "tif"}) {
      SCOPED_TRACE(std::string(command) + " to " + ext);
      const std::string out = fTmp.File(std::string("strip-") + command + "." + ext);
      const TRun r = Write(command, fPhoto, out, {"--strip"});
      ASSERT_EQ(r.Status, 0) << r.Err;
      const std::string rep = Report(out);
      // Python prints None for an EXIF tag that is absent, while the script turns a missing
      // profile or IPTC entry into an empty value; hence the two ways of expecting nothing.
      EXPECT_HAS(rep, "make=None\n");
      EXPECT_HAS(rep, "date=None\n");
      EXPECT_HAS(rep, "icc=\n");
      EXPECT_HAS(rep, "xmp=0\n");
      EXPECT_HAS(rep, "iptc=\n");
      EXPECT_HAS(rep, "thumbnail=0\n");
      EXPECT_HAS(rep, "dpi=300x600\n");
    }
}

// The window's Save resets the image information: the look it writes has
// none of the photo's metadata and the default resolution.
TEST_F(MetadataTest, TheWindowsSaveWritesNone) {
  // The window's controller is driven directly here, without the command line.
  TController window;
  ASSERT_TRUE(window.Convert(fPhoto, 0));
  // Only the vertical value can tell a reset from a resolution kept: the photo has 300 x 600 and
  // the saved files are expected to have 300 x 300, so the horizontal one is 300 either way.
  ASSERT_EQ(window.Form->IO().Params.DpiY, 600);  // Open read it
  for (const char* ext : {"jpg", "png"}) {
    SCOPED_TRACE(ext);
    const std::string out = fTmp.File(std::string("window.") + ext);
    ASSERT_TRUE(window.SaveAs(out));
    const std::string rep = Report(out);
    EXPECT_HAS(rep, "make=None\n");
    EXPECT_HAS(rep, "icc=\n");
    EXPECT_HAS(rep, "xmp=0\n");
    EXPECT_HAS(rep, "dpi=300x300\n");
  }
}

// Each format's resolution reaches the output, whichever carrier the source
// used.
TEST_F(MetadataTest, TheResolutionSurvivesEveryCarrier) {
  TRaster img;
  MakePhoto(img, 32, 24);
  auto save = [&](const std::string& aName, int aType, int aDpiX, int aDpiY,
                  TIOJPEGColorspace aSpace = ioJPEG_YCbCr) {
    // Each call writes the shared picture with a fresh TImageIO, so no setting leaks from one
    // source into the next. The bytes are returned as well, for the splice below. A failure is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    TImageIO io(&img);
    io.Params.DpiX = aDpiX;
    io.Params.DpiY = aDpiY;
    io.Params.JPEG_ColorSpace = aSpace;
    std::vector<uint8_t> file = io.SaveToMemory(aType);
    EXPECT_FALSE(io.Aborting()) << io.LastError();
    WriteBytes(fTmp.File(aName), file);
    return file;
  };
  const std::vector<uint8_t> jfif = save("jfif.jpg", ioJPEG, 300, 600);
  save("fax.tif", ioTIFF, 204, 98);
  // BMP and PNG store whole pixels per metre, so a value may come back slightly off: 98 dpi
  // becomes 3858 per metre, which is 97.99 dpi, and the report rounds it to 98.
  save("fax.bmp", ioBMP, 204, 98);
  save("fax.pcx", ioPCX, 204, 98);
  save("rgb.jpg", ioJPEG, 150, 75, ioJPEG_RGB);  // no JFIF: EXIF carries it
  // The bytes start from the 300 x 600 file, yet 96 x 48 is expected below: the resolution must
  // come from the block placed in the APP13 (0xED) segment.
  WriteBytes(fTmp.File("photoshop.jpg"),
             SpliceJpeg(jfif, {0xE0}, 0xED, PhotoshopResolutionBlock(96, 48)));
  struct TCase {
    const char* In;
    const char* Out;
    const char* Dpi;
  } cases[] = {
      {"jfif.jpg", "png", "dpi=300x600\n"},    {"fax.tif", "png", "dpi=204x98\n"},
      {"fax.bmp", "png", "dpi=204x98\n"},      {"fax.pcx", "tif", "dpi=204x98\n"},
      {"rgb.jpg", "png", "dpi=150x75\n"},      {"photoshop.jpg", "png", "dpi=96x48\n"},
      {"photoshop.jpg", "tif", "dpi=96x48\n"}, {"fax.tif", "jpg", "dpi=204x98\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.In) + " to " + c.Out);
    // Source and target are both in the name, as in "dpi-fax.tif.png", so the pairs do not
    // overwrite each other.
    const std::string out = fTmp.File(std::string("dpi-") + c.In + "." + c.Out);
    const TRun r = Write("apply", fTmp.File(c.In), out);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_HAS(Report(out), c.Dpi);
  }
}

// The third-party files whose resolution used to be lost.
TEST_F(MetadataTest, CorpusFilesKeepTheirResolution) {
  const std::string dir = qbtest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "third-party corpus not found (set QUENBRILL_CORPUS)";
  const std::pair<const char*, const char*> cases[] = {
      {"jpeg/gdk-pixbuf/dpi.jpeg", "dpi=300x600\n"},
      {"tiff/oiio-images/libtiffpic/fax2d.tif", "dpi=204x98\n"},
  };
  for (const auto& [file, dpi] : cases) {
    SCOPED_TRACE(file);
    // A corpus without this file passes the case over instead of failing it.
    if (!fs::exists(dir + "/" + file)) continue;
    const std::string out = fTmp.File("corpus.png");
    const TRun r = Write("apply", dir + "/" + file, out);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_HAS(Report(out), dpi);
  }
}

// Blocks too damaged to parse (an IFD0 claiming more entries than the block
// holds, an IPTC resource claiming more bytes): the JPEG and PNG writers
// pass them on as they came, the TIFF writer, which must take them apart,
// leaves them out.
TEST_F(MetadataTest, DamagedBlocksArePassedOnOrLeftOut) {
  TRaster img;
  MakePhoto(img, 32, 24);
  TImageIO io(&img);
  const std::vector<uint8_t> plain = io.SaveToMemory(ioJPEG);
  // The EXIF header, then a little-endian TIFF header whose first directory is at offset 8. The
  // count there is F0 FF, 65520 entries, though only the mark follows.
  std::vector<uint8_t> exif{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0xF0, 0xFF};
  for (char c : std::string("BADEXIF-MARK")) exif.push_back(uint8_t(c));
  std::vector<uint8_t> iptc;
  // The length is given because the text has a zero inside: 13 characters, the zero and "8BIM"
  // make 18. Without it the string would end before the zero.
  for (char c : std::string("Photoshop 3.0\0"
                            "8BIM",
                            18))
    iptc.push_back(uint8_t(c));
  // Resource 0x0404, which is IPTC, with an empty name padded to two bytes and a claimed size of
  // 0x7FFFFFFF.
  for (uint8_t b : {4, 4, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}) iptc.push_back(b);
  for (char c : std::string("BADIPTC-MARK")) iptc.push_back(uint8_t(c));
  const std::string bad = fTmp.File("damaged.jpg");
  WriteBytes(bad, SpliceJpeg(SpliceJpeg(plain, {}, 0xED, iptc), {}, 0xE1, exif));
  struct TCase {
    const char* Ext;
    bool Exif, Iptc;
  } cases[] = {{"jpg", true, true}, {"png", true, false}, {"tif", false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ext);
    const std::string out = fTmp.File(std::string("damaged-out.") + c.Ext);
    const TRun r = Write("apply", bad, out);
    ASSERT_EQ(r.Status, 0) << r.Err;
    // Whatever becomes of the blocks, the picture itself must still load.
    EXPECT_FALSE(Load(out).IsEmpty());
    // The marks are looked for in the raw bytes, since blocks this broken cannot be checked by
    // parsing them.
    const std::string bytes = ReadFile(out);
    EXPECT_EQ(bytes.find("BADEXIF-MARK") != std::string::npos, c.Exif);
    EXPECT_EQ(bytes.find("BADIPTC-MARK") != std::string::npos, c.Iptc);
  }
}
