// Metadata blocks (EXIF structure, Photoshop resources) and what each
// format's reader and writer keep of them.
#include <gtest/gtest.h>

#include <random>

#include "io/exif.h"
#include "io/imageio.h"
#include "io/io_testutil.h"
#include "io/metadata.h"
#include "io/metadata_fixture.h"

namespace {

using namespace qbmeta;

// Runs the removal on blocks of both byte orders and measures the result against a twin built
// without a thumbnail. Make and date are read back because cutting too early would take the main
// directories along.
TEST(ExifThumbnail, RemovedFromTheEndOfTheBlock) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    std::vector<uint8_t> exif = CameraExif(little);
    const std::vector<uint8_t> plain = CameraExif(little, false);
    ASSERT_TRUE(Contains(exif, kThumbnail));
    ASSERT_TRUE(RemoveExifThumbnail(exif));
    // The block is cut where IFD1 began: what is left is the block without it.
    EXPECT_FALSE(Contains(exif, kThumbnail));
    // The result may be at most one byte longer than the block that never had a thumbnail.
    EXPECT_LE(exif.size(), plain.size() + 1);
    EXPECT_EQ(ExifText(exif, 0x010F), kMake);
    EXPECT_EQ(ExifText(exif, 0x9003), kDateTaken);
    EXPECT_FALSE(RemoveExifThumbnail(exif));  // the link is cut
    // A separate copy goes into the call, so the comparison with plain shows that a refusal leaves
    // the bytes as they were.
    std::vector<uint8_t> none = plain;
    EXPECT_FALSE(RemoveExifThumbnail(none));
    EXPECT_EQ(none, plain);
  }
}

TEST(ExifThumbnail, ZeroedWhenOtherDataFollowsIt) {
  // A new IFD0 written after the thumbnail (keeping the link to IFD1).
  std::vector<uint8_t> exif = CameraExif(true);
  ASSERT_TRUE(WriteExifResolution(exif, 200, 100));
  // Taken after the resolution was written, since that write itself makes the block longer.
  const size_t size = exif.size();
  ASSERT_TRUE(RemoveExifThumbnail(exif));
  // Cutting at the thumbnail would lose the IFD0 that now lies behind it, so its bytes are
  // overwritten in place and the length stays.
  EXPECT_EQ(exif.size(), size);
  EXPECT_FALSE(Contains(exif, kThumbnail));
  EXPECT_EQ(ExifText(exif, 0x010F), kMake);
  EXPECT_EQ(ExifText(exif, 0x9003), kDateTaken);
  int x = 0, y = 0;
  // The 6 skips "Exif\0\0". Offsets inside the block count from the TIFF header, so a reader
  // started at byte 0 would land six bytes off.
  ASSERT_TRUE(ReadExifResolution(exif.data() + 6, exif.size() - 6, x, y));
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 100);
}

TEST(ExifResolution, WrittenIntoAnyBlockAndReadBack) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Exif;
    // True where the block already has resolution entries: the new numbers then go over the old
    // ones and the size must not change.
    bool InPlace;
  };
  // Starts at 72 by 72, so reading back 150 by 75 later proves that the old values were replaced.
  std::vector<uint8_t> withRes = CameraExif(false, false);
  ASSERT_TRUE(WriteExifResolution(withRes, 72, 72));
  const std::vector<TCase> cases = {
      {"no block", {}, false},
      {"II without resolution", CameraExif(true), false},
      {"MM without resolution", CameraExif(false, false), false},
      {"MM with resolution", withRes, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> exif = c.Exif;
    ASSERT_TRUE(WriteExifResolution(exif, 150, 75));
    if (c.InPlace) {
      EXPECT_EQ(exif.size(), c.Exif.size());
    }
    const size_t at = ExifTiffStart(exif);
    // SIZE_MAX means that no TIFF header was found. The test has to stop here, because the pointer
    // arithmetic below would make no sense with it.
    ASSERT_NE(at, SIZE_MAX);
    int x = 0, y = 0;
    ASSERT_TRUE(ReadExifResolution(exif.data() + at, exif.size() - at, x, y));
    EXPECT_EQ(x, 150);
    EXPECT_EQ(y, 75);
    // The "no block" case starts empty, so there is no camera text that the write could have lost.
    if (!c.Exif.empty()) {
      EXPECT_EQ(ExifText(exif, 0x010F), kMake);
      EXPECT_EQ(ExifText(exif, 0x9003), kDateTaken);
    }
  }
  // This block has no resolution yet, so writing one needs extra bytes, and a limit equal to the
  // present size grants none.
  std::vector<uint8_t> full = CameraExif(true);
  EXPECT_FALSE(WriteExifResolution(full, 150, 75, full.size()));  // no room: left as it was
  EXPECT_EQ(full, CameraExif(true));
}

TEST(ExifResolution, UnitsAndBadValues) {
  // IFD0 with XResolution, YResolution (num, den) and ResolutionUnit.
  auto block = [](uint32_t aNum, uint32_t aDen, int aUnit) {
    TExifTree t;
    t.Little = true;
    // One RATIONAL (type 5) of eight bytes, numerator first, low byte first to match t.Little.
    // 300/1 becomes 2C 01 00 00 01 00 00 00.
    auto rational = [&](uint16_t aTag) {
      TExifEntry e{aTag, 5, 1, {}};
      for (uint32_t v : {aNum, aDen})
        for (int i = 0; i < 4; ++i) e.Value.push_back(uint8_t(v >> (8 * i)));
      return e;
    };
    t.Ifd0 = {rational(0x011A), rational(0x011B)};
    // Unit 0 leaves the entry out altogether. The 96/1 case then expects 96, so a missing unit
    // counts as inches, the TIFF default.
    if (aUnit) t.Ifd0.push_back({0x0128, 3, 1, {uint8_t(aUnit), 0}});
    return MakeExifBlock(t);
  };
  // Unit 3 is per centimetre: 11811/100 is 118.11, times 2.54 gives 299.9994, which must round to
  // 300. Refused are unit 1 (no absolute length), the unknown unit 7, a zero denominator and a
  // zero resolution.
  struct TCase {
    uint32_t Num, Den;
    int Unit;
    bool Ok;
    int Dpi;
  } cases[] = {
      {300, 1, 2, true, 300}, {7200, 100, 2, true, 72}, {11811, 100, 3, true, 300},
      {96, 1, 0, true, 96},   {300, 1, 1, false, 0},    {300, 0, 2, false, 0},
      {0, 1, 2, false, 0},    {300, 1, 7, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Num) + "/" + std::to_string(c.Den) + " unit " +
                 std::to_string(c.Unit));
    const std::vector<uint8_t> b = block(c.Num, c.Den, c.Unit);
    int x = 0, y = 0;
    EXPECT_EQ(ReadExifResolution(b.data() + 6, b.size() - 6, x, y), c.Ok);
    // After a refusal x is not looked at; the 0 in those rows is only a filler.
    if (c.Ok) {
      EXPECT_EQ(x, c.Dpi);
    }
  }
}

TEST(ExifPixelSize, SetWhereTheBlockHasIt) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    TExifTree t;
    t.Little = little;
    // Spells a number in the byte order of the block under test: value(20, 2) is 14 00 for II and
    // 00 14 for MM.
    auto value = [&](uint32_t aV, size_t aBytes) {
      std::vector<uint8_t> b;
      for (size_t i = 0; i < aBytes; ++i)
        b.push_back(uint8_t(aV >> (8 * (little ? i : aBytes - 1 - i))));
      return b;
    };
    // The width is a LONG (type 4) and the height a SHORT (type 3), so one block shows that the
    // writer keeps each entry's own type and length.
    t.Exif = {{0xA002, 4, 1, value(10, 4)}, {0xA003, 3, 1, value(20, 2)}};
    std::vector<uint8_t> b = MakeExifBlock(t);
    // Parses b afresh on each call and returns the raw values in directory order, so the checks
    // see the stored bytes and not just numbers.
    auto size = [&]() {
      TExifTree back;
      EXPECT_TRUE(ReadExifTree(b.data() + 6, b.size() - 6, back));
      std::vector<std::vector<uint8_t>> v;
      for (const TExifEntry& e : back.Exif) v.push_back(e.Value);
      return v;
    };
    // 70000 is above 65535, so it fits only because the width entry has four bytes.
    ASSERT_TRUE(WriteExifPixelSize(b, 70000, 30));
    EXPECT_EQ(size(), (std::vector<std::vector<uint8_t>>{value(70000, 4), value(30, 2)}));
    // The call still succeeds because the width could be written; the height keeps the 30 from the
    // call before.
    ASSERT_TRUE(WriteExifPixelSize(b, 5, 70000));  // a SHORT cannot hold 70000: left alone
    EXPECT_EQ(size(), (std::vector<std::vector<uint8_t>>{value(5, 4), value(30, 2)}));
  }
  std::vector<uint8_t> none = CameraExif(true);
  // A block without the two size entries gets none added: the call reports false and changes
  // nothing.
  EXPECT_FALSE(WriteExifPixelSize(none, 5, 5));
  EXPECT_EQ(none, CameraExif(true));
}

TEST(PhotoshopBlock, IptcRecordsAndResolution) {
  // One IPTC record: marker 0x1C, record 2, dataset 5, a length of 3 with the high byte first,
  // then the text.
  const std::vector<uint8_t> records{0x1C, 2, 5, 0, 3, 'a', 'b', 'c'};
  EXPECT_EQ(IptcRecords(PhotoshopBlockOfIptc(records)), records);
  int x = 0, y = 0;
  // Each kind of block holds one resource only, so asking it for the other kind must find nothing
  // rather than misread what is there.
  EXPECT_FALSE(ReadPhotoshopResolution(PhotoshopBlockOfIptc(records), x, y));
  EXPECT_TRUE(IptcRecords(PhotoshopResolutionBlock(96, 48)).empty());
  ASSERT_TRUE(ReadPhotoshopResolution(PhotoshopResolutionBlock(96, 48), x, y));
  EXPECT_EQ(x, 96);
  EXPECT_EQ(y, 48);
  // A resource that claims more bytes than the block holds ends the walk.
  const std::vector<uint8_t> whole = PhotoshopResolutionBlock(96, 48);
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 1);
  EXPECT_FALSE(ReadPhotoshopResolution(cut, x, y));
}

// Every prefix of the blocks, and random bytes changed in them: the
// functions stay inside the bytes (the sanitizer build checks) and keep
// their promises on what they accept.
TEST(MetadataBytes, DamagedBlocksAreRefusedOrHandledWithinBounds) {
  // A fixed seed gives the same damaged inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> seeds = {CameraExif(true), CameraExif(false), SmallIptcBlock(),
                                             PhotoshopResolutionBlock(72, 72)};
  std::vector<uint8_t> withRes = CameraExif(true);
  WriteExifResolution(withRes, 10, 20);
  seeds.push_back(withRes);
  // 200 entries of IFD0 that all point at the same 4000 bytes.
  std::vector<uint8_t> shared{'I', 'I', 42, 0, 8, 0, 0, 0, 200, 0};
  // Each entry is 12 bytes: tag 0x9286, type 7, count 0x0FA0 = 4000, offset 0x096E = 2414. That
  // offset is 8 for the header, 2 for the count, 200 * 12 for the entries and 4 for the link.
  // Copying the value for each entry would make 800000 bytes out of a block of 6414.
  for (int i = 0; i < 200; ++i)
    for (uint8_t b : {0x86, 0x92, 7, 0, 0xA0, 0x0F, 0, 0, 0x6E, 0x09, 0, 0}) shared.push_back(b);
  shared.resize(shared.size() + 4 + 4000, 'v');  // no next directory, then the value at 2414
  // Unlike the camera blocks, this seed begins right at the TIFF header, so a fixed skip of 6
  // would be wrong in the loop below.
  seeds.push_back(shared);
  std::vector<std::vector<uint8_t>> inputs;
  for (const auto& s : seeds) {
    // Runs from the empty block up to and including the whole seed.
    for (size_t n = 0; n <= s.size(); ++n) inputs.emplace_back(s.begin(), s.begin() + ptrdiff_t(n));
    for (int k = 0; k < 400; ++k) {
      std::vector<uint8_t> d = s;
      // The bound is drawn again at each check but stays between 1 and 4, so at least one and at
      // most four bytes are set. The modulo needs a seed that is not empty.
      for (int j = 0; j < 1 + int(rng() % 4); ++j) d[rng() % d.size()] = uint8_t(rng());
      inputs.push_back(std::move(d));
    }
  }
  for (const std::vector<uint8_t>& in : inputs) {
    std::vector<uint8_t> b = in;
    if (RemoveExifThumbnail(b)) {
      EXPECT_LE(b.size(), in.size());
    }
    // Each writer starts from the untouched input again, not from what the call before it left in
    // b.
    b = in;
    if (WriteExifResolution(b, 123, 45)) {
      int x = 0, y = 0;
      // Looked up in the written block, not in the input: an empty input has no start of its own,
      // but the write creates a block that does.
      const size_t at = ExifTiffStart(b);
      ASSERT_NE(at, SIZE_MAX);
      EXPECT_TRUE(ReadExifResolution(b.data() + at, b.size() - at, x, y));
      EXPECT_EQ(x, 123);
      EXPECT_EQ(y, 45);
    } else {
      // A refused write must not leave half of its changes behind.
      EXPECT_EQ(b, in);
    }
    const size_t at = ExifTiffStart(in);
    TExifTree tree;
    // The start is tested first, so ReadExifTree is not called with a pointer computed from
    // SIZE_MAX.
    if (at != SIZE_MAX && ReadExifTree(in.data() + at, in.size() - at, tree)) {
      size_t copied = 0;
      for (const auto* dir : {&tree.Ifd0, &tree.Exif, &tree.Gps, &tree.Interop})
        for (const TExifEntry& e : *dir) copied += e.Value.size();
      // An accepted tree may not hold more value bytes than the input has, which keeps entries
      // that share one value from multiplying memory.
      EXPECT_LE(copied, in.size());
      // What the reader accepts must survive being written and read again with the same number of
      // entries in IFD0 and the Exif directory.
      const std::vector<uint8_t> again = MakeExifBlock(tree);
      TExifTree back;
      EXPECT_TRUE(ReadExifTree(again.data() + 6, again.size() - 6, back));
      EXPECT_EQ(back.Ifd0.size(), tree.Ifd0.size());
      EXPECT_EQ(back.Exif.size(), tree.Exif.size());
    }
    b = in;
    // The result is ignored, since damaged input may go either way; in both cases the sizes are
    // changed in place or not at all.
    WriteExifPixelSize(b, 640, 480);
    EXPECT_EQ(b.size(), in.size());
    int x = 0, y = 0;
    ReadPhotoshopResolution(in, x, y);
    EXPECT_LE(IptcRecords(in).size(), in.size());
  }
}

// ---- through the codecs -------------------------------------------------------------

struct TKeeps {
  int FileType;
  const char* Name;
  // What a file of this type brings back. A false flag is checked as well: the field must then be
  // empty, or the resolution the default 300.
  bool Exif, Icc, Xmp, Iptc, Dpi;
};

class MetadataRoundTrip : public ::testing::TestWithParam<TKeeps> {};

TEST_P(MetadataRoundTrip, TheFormatKeepsWhatItCanHold) {
  const TKeeps& k = GetParam();
  TRaster img;
  ASSERT_TRUE(img.Allocate(24, 16, pf24RGB));
  // Just something to encode; the pixels are not compared, so lossy formats need no tolerance
  // here.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24 * 3; ++x) img.ScanLine(y)[x] = uint8_t(x * 5 + y * 11);
  TImageIO out(&img);
  // This block has no resolution of its own, so the values read back stem from DpiX and DpiY
  // below.
  out.Params.EXIF_Data = CameraExif(false, false);
  out.Params.ICC_Data = SmallIccProfile();
  out.Params.XMP_Data = SmallXmp();
  out.Params.IPTC_Data = SmallIptcBlock();
  // The two differ from each other and from the default 300, so swapped axes and a lost resolution
  // both show.
  out.Params.DpiX = 200;
  out.Params.DpiY = 100;
  const std::vector<uint8_t> file = out.SaveToMemory(k.FileType);
  ASSERT_FALSE(out.Aborting()) << out.LastError();
  TRaster back;
  TImageIO in(&back);
  in.LoadFromMemory(TBytes(file.data(), file.size()), k.FileType);
  ASSERT_FALSE(in.Aborting()) << in.LastError();
  const TIOParams& p = in.Params;
  EXPECT_EQ(ExifText(p.EXIF_Data, 0x010F), k.Exif ? kMake : "");
  EXPECT_EQ(ExifText(p.EXIF_Data, 0x9003), k.Exif ? kDateTaken : "");
  EXPECT_EQ(p.ICC_Data, k.Icc ? SmallIccProfile() : std::vector<uint8_t>());
  EXPECT_EQ(p.XMP_Data, k.Xmp ? SmallXmp() : std::vector<uint8_t>());
  // Compares the records and not the whole block, so the wrapping around them may differ after the
  // trip.
  EXPECT_EQ(IptcRecords(p.IPTC_Data),
            k.Iptc ? IptcRecords(SmallIptcBlock()) : std::vector<uint8_t>());
  EXPECT_EQ(p.DpiX, k.Dpi ? 200 : 300);
  EXPECT_EQ(p.DpiY, k.Dpi ? 100 : 300);
  // Nothing is doubled into the text fields.
  for (const std::string& key : p.PNG_TextKeys) EXPECT_NE(key, "XML:com.adobe.xmp");
}

// The flags stand in the order Exif, Icc, Xmp, Iptc, Dpi. The lambda turns Name into the test's
// suffix, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Formats, MetadataRoundTrip,
                         ::testing::Values(TKeeps{ioJPEG, "jpeg", true, true, true, true, true},
                                           TKeeps{ioPNG, "png", true, true, true, false, true},
                                           TKeeps{ioTIFF, "tiff", true, true, true, true, true},
                                           TKeeps{ioBMP, "bmp", false, false, false, false, true},
                                           TKeeps{ioPCX, "pcx", false, false, false, false, true},
                                           TKeeps{ioTGA, "tga", false, false, false, false, false},
                                           TKeeps{ioGIF, "gif", false, false, false, false, false}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The JPEG reader's resolution: JFIF, else EXIF, else the Photoshop block,
// else the default; the writer puts it in EXIF where there is no JFIF.
TEST(JpegResolution, ComesFromEachCarrierInTurn) {
  TRaster img;
  ASSERT_TRUE(img.Allocate(16, 16, pf24RGB));
  auto save = [&](TIOJPEGColorspace aSpace, int aDpiX, int aDpiY, std::vector<uint8_t> aExif) {
    TImageIO io(&img);
    io.Params.JPEG_ColorSpace = aSpace;
    io.Params.DpiX = aDpiX;
    io.Params.DpiY = aDpiY;
    io.Params.EXIF_Data = std::move(aExif);
    return io.SaveToMemory(ioJPEG);
  };
  // Uses EXPECT because a fatal ASSERT can only stand in a function that returns void, and this
  // one returns the pair.
  auto dpiOf = [&](const std::vector<uint8_t>& aFile) {
    TRaster r;
    TImageIO io(&r);
    io.LoadFromMemory(TBytes(aFile.data(), aFile.size()), ioJPEG);
    EXPECT_FALSE(io.Aborting()) << io.LastError();
    return std::pair(io.Params.DpiX, io.Params.DpiY);
  };
  const std::vector<uint8_t> jfif = save(ioJPEG_YCbCr, 300, 600, {});
  EXPECT_EQ(dpiOf(jfif), std::pair(300, 600));
  // JFIF wins over an EXIF resolution that disagrees with it.
  std::vector<uint8_t> exif72 = CameraExif(true, false);
  ASSERT_TRUE(WriteExifResolution(exif72, 72, 72));
  EXPECT_EQ(dpiOf(SpliceJpeg(jfif, {}, 0xE1, exif72)), std::pair(300, 600));
  // The files in these colour spaces have no JFIF segment, so the resolution has to travel in
  // EXIF, whether the block was supplied or not.
  for (TIOJPEGColorspace space : {ioJPEG_RGB, ioJPEG_CMYK, ioJPEG_YCbCrK}) {
    SCOPED_TRACE(int(space));
    const std::vector<uint8_t> f = save(space, 150, 75, CameraExif(false, false));
    EXPECT_EQ(dpiOf(f), std::pair(150, 75));
    EXPECT_EQ(dpiOf(save(space, 150, 75, {})), std::pair(150, 75));  // a block made for it
  }
  // 0xE0 is the JFIF segment. With it gone, the EXIF value that lost above now counts.
  EXPECT_EQ(dpiOf(SpliceJpeg(jfif, {0xE0}, 0xE1, exif72)), std::pair(72, 72));
  EXPECT_EQ(dpiOf(SpliceJpeg(jfif, {0xE0}, 0xED, PhotoshopResolutionBlock(96, 48))),
            std::pair(96, 48));
  // With no carrier left the default applies. The JFIF segment said 600 for y, so 300 there cannot
  // be a leftover of it.
  EXPECT_EQ(dpiOf(SpliceJpeg(jfif, {0xE0})), std::pair(300, 300));
  // An EXIF block too damaged to take a resolution is written as it came.
  const std::vector<uint8_t> junk{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0};
  // The IFD0 offset in junk reads 65535, while only 8 bytes follow the "Exif" prefix, so there is
  // no directory to add a resolution to.
  const std::vector<uint8_t> f = save(ioJPEG_RGB, 150, 75, junk);
  TRaster r;
  TIOParams p;
  ASSERT_FALSE(qbiotest::LoadMemory(f, r, ioJPEG, &p));
  EXPECT_EQ(p.EXIF_Data, junk);
  // The 150 is lost with this block, the only carrier an RGB file has, and the reader falls back
  // to its default.
  EXPECT_EQ(p.DpiX, 300);
}

// Another reader finds the resolution of a JPEG without JFIF in its EXIF.
TEST(JpegResolution, AnotherReaderFindsItWithoutJfif) {
  if (!qbiotest::PillowAvailable()) GTEST_SKIP() << "python3 with Pillow is not available";
  TRaster img;
  ASSERT_TRUE(img.Allocate(16, 16, pf24RGB));
  TImageIO io(&img);
  io.Params.JPEG_ColorSpace = ioJPEG_RGB;
  io.Params.DpiX = 150;
  io.Params.DpiY = 75;
  // A folder of its own: the same test may run in another process at once.
  const qbtest::TTempDir dir;
  const std::string path = dir.File("rgb.jpg");
  io.SaveToFile(path);
  ASSERT_FALSE(io.Aborting()) << io.LastError();
  // Tags 282, 283 and 296 are XResolution, YResolution and ResolutionUnit, where 2 means inches. A
  // missing tag raises KeyError in Python, which also ends in a non-zero exit status.
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "e = im.getexif(); "
      "sys.exit(0 if \"jfif\" not in im.info and (e[282], e[283], e[296]) == (150, 75, 2) "
      "else 1)' " +
      path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
