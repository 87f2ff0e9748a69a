// Load/save dispatch: registry, extension lookup, parameters, the frames
// (progress, cancel, finishing, resolution), errors and the safe save path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"
#include "layers/imageview.h"

using namespace qbiotest;
namespace fs = std::filesystem;

namespace {

// Builds the colours from the coordinates alone, so a test can work out any pixel without a stored
// image. Pixel (5, 3) gets red 5 * 37 = 185, green 3 * 53 = 159 and blue 15. Each channel is
// masked to 8 bits before it is shifted, so a large x or y wraps round and cannot spill into the
// next channel.
void Blocks(TRaster& aOut, int aW, int aH) {
  aOut.Allocate(aW, aH, pf24RGB);
  for (int y = 0; y < aH; ++y)
    for (int x = 0; x < aW; ++x)
      aOut.SetPixelRGB(
          x, y,
          uint32_t((x * 37) & 255) << 16 | uint32_t((y * 53) & 255) << 8 | uint32_t((x * y) & 255));
}

// Returns bare file names, sorted because a directory iterator promises no order and several tests
// compare the result with a fixed list.
std::vector<std::string> FilesIn(const std::string& aDir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(aDir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Registry, HoldsEveryRowInOrder) {
  const std::vector<TFileFormatInfo>& r = FileFormatRegistry();
  // The order is not numeric: 21 stands sixth and 28 follows 8. The checks by position at the end
  // of this test depend on it, r[5] being code 21 and r[20] code 20.
  const int order[] = {1,  2,  3,  4,  5,  21, 6,  7,  8,  28, 9,  10, 11,
                       12, 16, 13, 14, 17, 18, 19, 20, 24, 25, 26, 27, 29};
  // Ends the test on a different row count, so the loop below cannot index past the end of the
  // order array.
  ASSERT_EQ(r.size(), std::size(order));
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].FileType, order[i]) << i;
    EXPECT_TRUE(r[i].InternalFormat);
  }
  struct {
    int Type;
    const char *Name, *Ext;
    int Page;
  } seven[] = {
      {1, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", ppTIFF},
      {2, "CompuServe Bitmap", "GIF", ppGIF},
      {3, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", ppJPEG},
      {4, "PaintBrush", "PCX", ppPCX},
      {5, "Windows Bitmap", "BMP;DIB;RLE", ppBMP},
      {8, "Portable Network Graphics", "PNG", ppPNG},
      {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", ppTGA},
  };
  for (const auto& s : seven) {
    auto it = std::find_if(r.begin(), r.end(), [&](const auto& f) { return f.FileType == s.Type; });
    // Has to stop the test here, because the next lines dereference the iterator.
    ASSERT_NE(it, r.end());
    EXPECT_EQ(it->FullName, s.Name);
    EXPECT_EQ(it->Extensions, s.Ext);
    EXPECT_EQ(it->DialogPage, s.Page);
    EXPECT_TRUE(it->CanRead && it->CanWrite);
    ASSERT_NE(FindCodec(s.Type), nullptr) << s.Name;
  }
  EXPECT_EQ(r[5].FullName, "Raw Bitmap");
  EXPECT_EQ(r[5].Extensions, "");
  EXPECT_EQ(r[20].Extensions, "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2");
  EXPECT_EQ(r.back().FullName, "Microsoft HD Photo");
}

TEST(Registry, ExtensionsAndLookup) {
  EXPECT_EQ(ExtractFileExt("photo.JPG"), ".jpg");
  EXPECT_EQ(ExtractFileExt("/a/b.c/photo"), "");
  EXPECT_EQ(ExtractFileExt("archive.tar.GZ"), ".gz");
  EXPECT_EQ(ExtractFileExt("noext"), "");
  // The lookup ignores case and one leading dot, so "jpg" and ".JPG" both lead to row 3.
  const struct {
    const char* Ext;
    int Type;
  } cases[] = {{"jpg", 3}, {".JPG", 3}, {"Tiff", 1}, {"xif", 1},  {"pix", 11}, {".dib", 5},
               {"rle", 5}, {"ico", 6},  {"v2", 28},  {"hdp", 29}, {"png", 8}};
  for (const auto& c : cases) {
    const TFileFormatInfo* f = FindFileFormat(c.Ext);
    ASSERT_NE(f, nullptr) << c.Ext;
    EXPECT_EQ(f->FileType, c.Type) << c.Ext;
  }
  EXPECT_EQ(FindFileFormat(""), nullptr);
  EXPECT_EQ(FindFileFormat("."), nullptr);
  EXPECT_EQ(FindFileFormat("xyz"), nullptr);
  EXPECT_EQ(FindFileFormat("..jpg"), nullptr);  // only one dot is dropped
}

// Every built format's content test takes what its writer writes and no
// other writer's output, so the order in which they are tried cannot
// decide between two built formats.
TEST(Registry, ContentTestsKnowTheirOwnOutputOnly) {
  TRaster img;
  Blocks(img, 9, 5);
  // Rows without a codec stand in the registry too, but they can neither write nor test bytes.
  std::vector<const TFileFormatInfo*> built;
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (f.Codec) built.push_back(&f);
  ASSERT_FALSE(built.empty());
  for (const TFileFormatInfo* w : built) {
    // A codec that cannot write has no output to offer, but its content test still takes part in
    // the inner loop against the other writers' bytes.
    if (!w->Codec->Write) continue;
    TImageIO io(&img);
    const std::vector<uint8_t> data = io.SaveToMemory(w->FileType);
    ASSERT_FALSE(io.Aborting()) << w->Id << ": " << io.LastError();
    const TBytes bytes(data.data(), data.size());
    EXPECT_EQ(FindFileFormatByContent(bytes), w->FileType) << w->Id;
    for (const TFileFormatInfo* s : built) {
      if (!s->Codec->Sniff) continue;
      EXPECT_EQ(s->Codec->Sniff(bytes), s == w) << s->Id << " on " << w->Id << "'s output";
    }
  }
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  EXPECT_EQ(FindFileFormatByContent(TBytes(junk, sizeof junk)), ioUnknown);
  EXPECT_EQ(FindFileFormatByContent(TBytes()), ioUnknown);
}

// Extensions, codes and Ids each name one row, and a built row's direction
// marks agree with its codec.
TEST(Registry, NamesAreUniqueAndBuiltRowsAgreeWithTheirCodecs) {
  std::map<std::string, int> byExtension;
  std::map<int, int> byType;
  std::map<std::string, int> byId;
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    EXPECT_EQ(++byType[f.FileType], 1) << "file type " << f.FileType;
    // Both lists are merged into one set first, because a row may name the same extension in
    // Extensions and in SaveExtensions. That is no clash; the same name in two rows is.
    std::set<std::string> own;
    for (const std::string& list : {f.Extensions, f.SaveExtensions}) {
      std::stringstream ss(list);
      for (std::string e; std::getline(ss, e, ';');) own.insert(e);
    }
    for (const std::string& e : own) {
      // emplace leaves an existing entry alone and returns it, so on a clash it->second is the row
      // that claimed the extension first and the message can name both rows.
      auto [it, fresh] = byExtension.emplace(e, f.FileType);
      EXPECT_TRUE(fresh) << e << " in rows " << it->second << " and " << f.FileType;
    }
    // An Id and a codec go together: a row with one but not the other fails. The checks further
    // down go through f.Codec, so rows without one leave the loop first.
    EXPECT_EQ(f.Codec != nullptr, !f.Id.empty()) << f.FullName;
    if (!f.Codec) continue;
    EXPECT_EQ(++byId[f.Id], 1) << f.Id;
    EXPECT_EQ(f.CanRead, f.Codec->Read != nullptr) << f.Id;
    EXPECT_EQ(f.CanWrite, f.Codec->Write != nullptr) << f.Id;
    // Compares addresses: the lookup must hand out the registry's own row, not an equal copy.
    EXPECT_EQ(FindFileFormatById(f.Id), &f);
    EXPECT_EQ(FindCodec(f.FileType), f.Codec);
  }
  EXPECT_EQ(FindFileFormatById("auto"), nullptr);
  EXPECT_EQ(FindFileFormatById(""), nullptr);
}

TEST(Registry, SaveLookupPicksTheWriter) {
  // Direct separates a format's save extensions from the wider registry list: ".xif" still finds
  // TIFF but gets false. A found row is no promise of a working writer, as ".jp2" is found here
  // while saving to "out.jp2" aborts in a later test.
  const struct {
    const char* Ext;
    int Type;  // ioUnknown: no row
    bool Direct;
  } cases[] = {{".jpg", ioJPEG, true},     {"JPE", ioJPEG, true},  {".tiff", ioTIFF, true},
               {".xif", ioTIFF, false},    {".win", ioTGA, true},  {".pix", ioTGA, false},
               {".dib", ioBMP, true},      {".jp2", ioJP2, true},  {".cur", ioCUR, false},
               {".xyz", ioUnknown, false}, {"", ioUnknown, false}, {".", ioUnknown, false}};
  for (const auto& c : cases) {
    const TSaveFormat s = FindSaveFormat(c.Ext);
    EXPECT_EQ(s.Format ? s.Format->FileType : ioUnknown, c.Type) << c.Ext;
    EXPECT_EQ(s.Direct, c.Direct) << c.Ext;
  }
  EXPECT_EQ(FindFileFormat("win"), nullptr);  // written as TGA, not looked up on load
}

// The dialogs' filter texts, exactly as the window shows them.
TEST(Registry, DialogFilters) {
  EXPECT_EQ(OpenDialogFilter(),
            "All Graphic Files|*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.png;*.tga;"
            "|TIFF Bitmap (TIF)|*.tif|CompuServe Bitmap (GIF)|*.gif|JPEG Bitmap (JPG)|*.jpg"
            "|PaintBrush (PCX)|*.pcx|Windows Bitmap (BMP)|*.bmp"
            "|Portable Network Graphics (PNG)|*.png|Targa Bitmap (TGA)|*.tga");
  // The save list has an order of its own, with JPEG first where the open list starts with TIFF,
  // and it has no entry for all graphic files.
  EXPECT_EQ(
      SaveDialogFilter(),
      "JPEG Bitmap (JPG)|*.jpg|CompuServe Bitmap (GIF)|*.gif|TIFF Bitmap (TIF)|*.tif|"
      "PaintBrush (PCX)|*.pcx|Portable Network Graphics (PNG)|*.png|Windows Bitmap (BMP)|*.bmp|"
      "Targa Bitmap (TGA)|*.tga");
  // Each offered pattern opens its own row's files, at its own save place.
  std::set<int> places;
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    if (f.DialogFilter.empty()) continue;
    // Takes what follows the first bar, so "CompuServe Bitmap (GIF)|*.gif" gives "*.gif", and the
    // lookup below then gets "gif". Without a bar, find returns npos, npos + 1 is 0, and the whole
    // text would fail the "*." check.
    const std::string pattern = f.DialogFilter.substr(f.DialogFilter.find('|') + 1);
    ASSERT_EQ(pattern.rfind("*.", 0), 0u) << f.DialogFilter;
    EXPECT_EQ(FindFileFormat(pattern.substr(2)), &f) << f.DialogFilter;
    EXPECT_TRUE(f.Codec && f.Codec->Read && f.Codec->Write) << f.DialogFilter;
    EXPECT_TRUE(places.insert(f.SaveDialogPlace).second) << f.DialogFilter;
  }
}

TEST(Params, DefaultsResetAndAssign) {
  TIOParams p;
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.DpiY, 300);
  EXPECT_EQ(p.BMP_Version, ioBMP_BM3);
  EXPECT_EQ(p.PCX_Version, 5);
  EXPECT_TRUE(p.TGA_Compressed);
  EXPECT_EQ(p.TGA_Gamma, 2.2);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.GIF_Action, ioGIF_DrawBackground);
  EXPECT_EQ(p.TIFF_SubIndex, -1);
  EXPECT_EQ(p.TIFF_JPEGQuality, 80);
  EXPECT_EQ(p.TIFF_ByteOrder, ioLittleEndian);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.JPEG_ChromaSubsampling, ioJPEG_HIGH);
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_EQ(p.JPEG_Scale_Used, 1);
  EXPECT_EQ(p.PNG_Compression, 5);
  EXPECT_EQ(p.PNG_Filter, ioPNG_FILTER_NONE);
  char today[16];
  // The expected day is in local time. Ten characters cover year, month and day, so whatever
  // follows them in TGA_Date is left out of the comparison.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  EXPECT_EQ(p.TGA_Date.substr(0, 10), today);

  // Width/Height default to the attached bitmap's size.
  TRaster r(12, 7, pf24RGB);
  TImageIO io(&r);
  EXPECT_EQ(io.Params.Width, 12);
  EXPECT_EQ(io.Params.Height, 7);
  EXPECT_EQ(io.Params.fImageIO, &io);

  io.Params.JPEG_Quality = 33;
  io.Params.EXIF_Data = {1, 2, 3};
  io.Params.JPEG_MarkerList.push_back({254, {65}});
  io.Params.PNG_TextKeys = {"k"};
  io.Params.ResetInfo();  // metadata goes, format options stay
  EXPECT_EQ(io.Params.JPEG_Quality, 33);
  EXPECT_TRUE(io.Params.EXIF_Data.empty());
  EXPECT_TRUE(io.Params.JPEG_MarkerList.empty());
  EXPECT_TRUE(io.Params.PNG_TextKeys.empty());

  TIOParams copy;
  copy.Assign(io.Params);
  EXPECT_EQ(copy.JPEG_Quality, 33);
  EXPECT_EQ(copy.fImageIO, nullptr);  // the back pointer stays its own
  // Takes the quality from 33 back to 80 but has to keep the link to the owning TImageIO, which is
  // not an option.
  io.Params.SetDefaultParams();
  EXPECT_EQ(io.Params.JPEG_Quality, 80);
  EXPECT_EQ(io.Params.fImageIO, &io);
  io.Params.SetDpiX(72);
  io.Params.SetDpiY(96);
  io.Params.SetImageCount(3);
  io.Params.SetImageIndex(2);
  EXPECT_EQ(io.Params.DpiX, 72);
  EXPECT_EQ(io.Params.DpiY, 96);
  EXPECT_EQ(io.Params.ImageCount, 3);
  EXPECT_EQ(io.Params.ImageIndex, 2);
}

TEST(Params, UpdateEXIFThumbnailUnlinksTheOldThumbnail) {
  // Exif header, little-endian TIFF header, IFD0 with one entry, then the
  // offset of IFD1 (the thumbnail).
  std::vector<uint8_t> exif = {'E',  'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0,  0, 1, 0,
                               0x12, 1,   3,   0,   1, 0, 0,   0,   1,  0, 0, 0, 26, 0, 0, 0};
  // Offsets count from the TIFF header, behind the 6-byte Exif prefix. IFD0 at 8 takes 2 bytes for
  // its count and 12 for its entry, so the link to the next IFD lies at 22, in the last four
  // bytes. Its value 26 is the end of the data.
  TIOParams p;
  p.EXIF_Data = exif;
  p.UpdateEXIFThumbnail();
  ASSERT_EQ(p.EXIF_Data.size(), exif.size());
  // A zero link is how TIFF ends the chain of IFDs. The block keeps its length and its other
  // bytes, so the remaining offsets in it stay valid.
  EXPECT_EQ(std::vector<uint8_t>(p.EXIF_Data.end() - 4, p.EXIF_Data.end()),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(exif.begin(), exif.end() - 4, p.EXIF_Data.begin()));
  p.EXIF_Data = {1, 2, 3};  // not EXIF: left alone
  p.UpdateEXIFThumbnail();
  EXPECT_EQ(p.EXIF_Data, (std::vector<uint8_t>{1, 2, 3}));
}

// Gives each test its own folder and a fresh picture, so tests can reuse file names and check the
// exact contents of the folder.
class IOFiles : public testing::Test {
 protected:
  qbtest::TTempDir fDir;
  TRaster fImage;
  // 21 pixels of 3 bytes make 63 bytes a row, which BMP has to pad to 64, so a mistake with row
  // padding shows in the round trips.
  void SetUp() override { Blocks(fImage, 21, 13); }
  // Uses EXPECT because ASSERT needs a function returning void. The path therefore comes back even
  // after a failed save, and the caller goes on with it.
  std::string Save(const std::string& aName) {
    TImageIO io(&fImage);
    io.SaveToFile(fDir.File(aName));
    EXPECT_FALSE(io.Aborting()) << io.LastError();
    return fDir.File(aName);
  }
};

TEST_F(IOFiles, ExtensionsChooseTheFormat) {
  const struct {
    const char* Name;
    int Type;
  } cases[] = {{"a.tiff", ioTIFF}, {"b.TGA", ioTGA}, {"c.dib", ioBMP}, {"d.jpe", ioJPEG},
               {"e.png", ioPNG},   {"f.gif", ioGIF}, {"g.pcx", ioPCX}, {"h.rle", ioBMP},
               {"i.xif", ioTIFF},  {"j.pix", ioTGA}, {"k.win", ioTGA}, {"l.JPEG", ioJPEG}};
  for (const auto& c : cases) {
    const std::string path = Save(c.Name);
    const std::vector<uint8_t> data = ReadFile(path);
    // Judges the file by its bytes. Loading alone could miss a wrong choice of writer if the
    // loader made the same wrong choice.
    EXPECT_EQ(FindFileFormatByContent(TBytes(data.data(), data.size())), c.Type) << c.Name;
    if (std::string(c.Name) == "k.win") continue;  // written as TGA, but the registry has no .win
    TRaster back;
    TImageIO io(&back);
    io.LoadFromFile(path);
    EXPECT_FALSE(io.Aborting()) << c.Name << ": " << io.LastError();
    EXPECT_EQ(io.Params.FileType, c.Type) << c.Name;
    EXPECT_EQ(io.Params.FileName, path);
  }
}

// The save chain's extensions reach the writer with the picture as it is
// (TGA keeps a grey picture grey); the registry's other extensions of the
// format first make it 24-bit.
TEST_F(IOFiles, OnlyTheSaveChainWritesThePictureAsItIs) {
  TRaster grey;
  ASSERT_TRUE(ConvertRaster(fImage, grey, pf8g));
  const struct {
    const char* Name;
    int Samples;  // as stored in the file
  } cases[] = {{"g.tga", 1}, {"g.win", 1}, {"g.vst", 1}, {"g.pix", 3}};
  for (const auto& c : cases) {
    TImageIO out(&grey);
    out.SaveToFile(fDir.File(c.Name));
    ASSERT_FALSE(out.Aborting()) << c.Name << ": " << out.LastError();
    const std::vector<uint8_t> data = ReadFile(fDir.File(c.Name));
    TRaster back;
    TIOParams params;
    // The same params carry the wish for the native format in and bring the stored sample count
    // out: 1 for the files written directly, 3 for g.pix, which went through 24-bit.
    params.IsNativePixelFormat = true;
    ASSERT_FALSE(LoadMemory(data, back, ioUnknown, &params)) << c.Name;
    EXPECT_EQ(params.SamplesPerPixel, c.Samples) << c.Name;
  }
}

TEST_F(IOFiles, UpperCaseExtensionLoadsTheSame) {
  const std::string lower = Save("photo.jpg");
  // Both names must be able to exist side by side, since copy_file without options fails on an
  // existing target. The bytes are identical, so even lossy JPEG has to decode to equal pixels.
  fs::copy_file(lower, fDir.File("photo.JPG"));
  TRaster a, b;
  TImageIO ia(&a), ib(&b);
  ia.LoadFromFile(lower);
  ib.LoadFromFile(fDir.File("photo.JPG"));
  ASSERT_FALSE(ia.Aborting());
  ASSERT_FALSE(ib.Aborting());
  EXPECT_TRUE(qbtest::SamePixels(a, b));
  EXPECT_EQ(ib.Params.FileType, ioJPEG);
}

TEST_F(IOFiles, UnknownOrUnbuiltFormatsAbortAndChangeNothing) {
  const std::string bmp = Save("x.bmp");
  for (const char* name : {"noext", "x.xyz", "x.ico", "x.psd", "x.cur", "x.dcm"}) {
    // Each copy is a good BMP under another name, so an abort shows that the extension decides and
    // the contents are not consulted.
    fs::copy_file(bmp, fDir.File(name), fs::copy_options::overwrite_existing);
    TRaster keep;
    // 3 x 2 differs from the 21 x 13 picture in the file, so a load that touched the bitmap before
    // failing would show.
    Blocks(keep, 3, 2);
    const TRaster before = keep;
    TImageIO io(&keep);
    bool finished = false;
    // The finishing call has to come on failure too; a caller that ends its busy state here
    // depends on it.
    io.OnFinishWork = [&] { finished = true; };
    io.LoadFromFile(fDir.File(name));
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_TRUE(qbtest::SamePixels(keep, before)) << name;
    EXPECT_TRUE(finished) << name;
    EXPECT_NE(io.LastError().find(name), std::string::npos) << io.LastError();
  }
  // Saving: nothing is written.
  for (const char* name : {"out", "out.xyz", "out.ico", "out.cur", "out.jp2", "out.psd"}) {
    TImageIO io(&fImage);
    io.SaveToFile(fDir.File(name));
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_FALSE(fs::exists(fDir.File(name))) << name;
  }
  TImageIO io(&fImage);
  io.SaveToFile("");
  EXPECT_TRUE(io.Aborting());
  io.LoadFromFile("");
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(FilesIn(fDir.Path()).size(), 7u);  // x.bmp and the six copies
}

TEST_F(IOFiles, OpenAndCreateErrorsNameTheFile) {
  // A file that cannot be opened or created throws, whereas an unknown format or bad contents sets
  // Aborting. Callers have to handle both ways.
  TImageIO io(&fImage);
  const std::string missing = fDir.File("missing.png");
  try {
    io.LoadFromFile(missing);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". " + std::strerror(ENOENT));
  }
  const std::string nofolder = fDir.File("no/such/folder/out.bmp");
  try {
    io.SaveToFile(nofolder);
    FAIL() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + nofolder + "\". " + std::strerror(ENOENT));
  }
  // A relative name is reported with its full path.
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process and is put back below. That is why a
  // missing exception is noted with ADD_FAILURE here: FAIL would return from the test before the
  // old directory is restored.
  fs::current_path(fDir.Path());
  try {
    io.LoadFromFile("rel.bmp");
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("\"" + fDir.File("rel.bmp") + "\""), std::string::npos)
        << e.what();
  }
  fs::current_path(old);
  if (::geteuid() != 0) {  // root writes anywhere
    // With read and search rights but no write right, the folder can be entered but no file can be
    // created in it. Full rights are given back afterwards so that the folder is no obstacle to
    // later steps.
    fs::create_directory(fDir.File("ro"));
    fs::permissions(fDir.File("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(io.SaveToFile(fDir.File("ro/out.bmp")), EFCreateError);
    fs::permissions(fDir.File("ro"), fs::perms::owner_all);
  }
  // A folder in place of the file.
  fs::create_directory(fDir.File("dir.bmp"));
  EXPECT_THROW(io.SaveToFile(fDir.File("dir.bmp")), EFCreateError);
  EXPECT_THROW(io.LoadFromFile(fDir.File("dir.bmp")), EFOpenError);
}

TEST_F(IOFiles, NewFilesAreOrdinaryFilesAndNoTemporaryStays) {
  // Fixes the mask so that the expected mode does not depend on the environment: 0666 without 022
  // is 0644. A private mode such as 0600, usual for temporary files, would fail the check. The
  // mask is process-wide, hence the restore right after the save.
  const mode_t old = ::umask(022);
  const std::string path = Save("perm.png");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Save("perm.png");  // replacing works too
  EXPECT_EQ(FilesIn(fDir.Path()), std::vector<std::string>{"perm.png"});
}

TEST_F(IOFiles, ProgressCancelAndFinishing) {
  TRaster big;
  // 200 rows make two rows for each percent, so a writer that reported after every row would
  // repeat values.
  Blocks(big, 40, 200);
  const std::string path = fDir.File("p.bmp");
  {
    TImageIO io(&big);
    std::vector<int> seen;
    int finished = 0;
    io.OnProgress = [&](int p) { seen.push_back(p); };
    io.OnFinishWork = [&] { ++finished; };
    io.SaveToFile(path);
    ASSERT_FALSE(io.Aborting());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), 100);  // the finishing step
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The search stops before the last element, because the rows may already have reached 100 when
    // the finishing step adds its own 100. With no repeat, adjacent_find returns the end it was
    // given, seen.end() - 1.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end() - 1), seen.end() - 1);  // no repeats
    EXPECT_EQ(finished, 1);
  }
  // Cancelling a load at 10 % stops at once: after 10 only the finishing
  // step's 100 comes (100 rows: every row is a new percent).
  TRaster tall;
  Blocks(tall, 30, 100);
  TImageIO(&tall).SaveToFile(fDir.File("tall.bmp"));
  TRaster into;
  TImageIO io(&into);
  std::vector<int> seen;
  int finished = 0;
  io.OnProgress = [&](int p) {
    seen.push_back(p);
    // Sets the flag from inside the callback, while the load is running. The reader has to notice
    // it before its next report, or 11 would appear in the list.
    if (p == 10) io.SetAborting(true);
  };
  io.OnFinishWork = [&] { ++finished; };
  io.LoadFromFile(fDir.File("tall.bmp"));
  EXPECT_TRUE(io.Aborting());
  std::vector<int> want;
  for (int i = 1; i <= 10; ++i) want.push_back(i);
  want.push_back(100);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(finished, 1);
  EXPECT_NE(io.LastError().find("cancelled"), std::string::npos);
  // Rows never read are black, not undefined memory (bottom-up file: the
  // ten rows read are the bottom ones).
  ASSERT_EQ(into.Height(), 100);
  // In the source this pixel has red 5 * 37 = 185, so black here can only mean that the row was
  // not read. The rows that were read are 99 up to 90, and the check below takes 95 from among
  // them.
  EXPECT_EQ(into.GetPixelRGB(5, 0), 0u);
  EXPECT_EQ(into.GetPixelRGB(5, 95), tall.GetPixelRGB(5, 95));
}

TEST_F(IOFiles, CancelledOrFailedSaveKeepsTheOldFile) {
  const std::string path = Save("keep.bmp");
  const std::vector<uint8_t> before = ReadFile(path);
  TRaster other;
  Blocks(other, 50, 300);
  for (const char* name : {"keep.bmp", "keep.png", "keep.jpg"}) {
    const std::string target = fDir.File(name);
    // The PNG and JPG names start out with the BMP's bytes, so one copy in "before" serves for all
    // three targets. keep.bmp exists already and must not be copied onto itself.
    if (!fs::exists(target)) fs::copy_file(path, target);
    TImageIO io(&other);
    bool finished = false;
    io.OnProgress = [&](int p) {
      // Uses >= rather than ==, so the cancel also works for a writer whose progress steps over
      // 30.
      if (p >= 30) io.SetAborting(true);
    };
    io.OnFinishWork = [&] { finished = true; };
    io.SaveToFile(target);
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_TRUE(finished);
    EXPECT_EQ(ReadFile(target), before) << name;
  }
  EXPECT_EQ(FilesIn(fDir.Path()), (std::vector<std::string>{"keep.bmp", "keep.jpg", "keep.png"}));

  // A write that fails half way (file size limit) is reported, and the old
  // file and the folder stay as they were.
  struct sigaction ignore {
  }, previous{};
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit fails with an error that the save can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit oldLimit{};
  getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit small = oldLimit;
  // The BMP needs 300 rows of 152 bytes and its headers, over 45000 bytes, so 4096 is passed in
  // the middle of the write. Just the soft limit is lowered, because an ordinary process could not
  // raise the hard one again.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  TImageIO io(&other);
  io.SaveToFile(path);
  // Limit and signal handler are restored before the checks, since both apply to the whole process
  // and would affect later files as well.
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.LastError().find("write failed"), std::string::npos) << io.LastError();
  EXPECT_NE(io.LastError().find("keep.bmp"), std::string::npos) << io.LastError();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(FilesIn(fDir.Path()), (std::vector<std::string>{"keep.bmp", "keep.jpg", "keep.png"}));
}

TEST_F(IOFiles, AutoDetectionAndFormatChoice) {
  const std::string png = Save("real.png");
  fs::copy_file(png, fDir.File("named.jpg"));
  TRaster r;
  TImageIO io(&r);
  // The contents win over the name here: PNG data called .jpg loads as PNG.
  io.LoadFromFileAuto(fDir.File("named.jpg"));
  EXPECT_FALSE(io.Aborting()) << io.LastError();
  EXPECT_EQ(io.Params.FileType, ioPNG);
  io.LoadFromFile(fDir.File("named.jpg"));  // by extension: not a JPEG
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.LastError().find("named.jpg: "), std::string::npos) << io.LastError();
  // Succeeds on the same object right after an aborted load, so each load has to clear the abort
  // state of the one before.
  io.LoadFromFileFormat(png, ioPNG);
  EXPECT_FALSE(io.Aborting());
  io.LoadFromFileFormat(png, ioICO);
  EXPECT_TRUE(io.Aborting());
  // Content unknown: falls back to the extension.
  WriteFile(fDir.File("junk.bmp"), std::vector<uint8_t>(64, 7));
  io.LoadFromFileAuto(fDir.File("junk.bmp"));
  EXPECT_TRUE(io.Aborting());
  // The load fails either way; the recorded type is what shows that the extension was used after
  // the content test found nothing.
  EXPECT_EQ(io.Params.FileType, ioBMP);
}

TEST_F(IOFiles, StreamsAndMemoryShareThePath) {
  std::stringstream s;
  TImageIO out(&fImage);
  out.SaveToStreamBMP(s);
  ASSERT_FALSE(out.Aborting());
  TRaster back;
  TImageIO in(&back);
  // A stringstream keeps its read position apart from its write position, so reading starts at the
  // first byte written without a seek.
  in.LoadFromStreamBMP(s);
  ASSERT_FALSE(in.Aborting()) << in.LastError();
  EXPECT_TRUE(qbtest::SamePixels(back, fImage));
  const std::vector<uint8_t> mem = out.SaveToMemory(ioPNG);
  TRaster fromMem;
  EXPECT_FALSE(LoadMemory(mem, fromMem));
  EXPECT_TRUE(qbtest::SamePixels(fromMem, fImage));
  // A bad stream: Aborting, the bitmap as it was.
  std::stringstream bad("BM not really");
  // Begins with the BMP signature but is just 13 bytes long, so the failure comes from the missing
  // header and not from the first two bytes.
  in.LoadFromStreamBMP(bad);
  EXPECT_TRUE(in.Aborting());
  EXPECT_TRUE(qbtest::SamePixels(back, fImage));
}

TEST_F(IOFiles, FailedReadLeavesBitmapAndAlphaAlone) {
  TRaster keep;
  Blocks(keep, 5, 4);
  // The value 77 marks the alpha channel, so a failed read that drops or refills it can be told
  // from one that leaves it alone.
  keep.AlphaChannel()->Fill(77);
  const TRaster before = keep;
  TImageIO io(&keep);
  // 14 bytes of file header and 40 of info header, with no pixel data. The bytes A0 86 01 00 are
  // 0x000186A0, or 100000, low byte first, written as width at 18 and as height at 22. At 24 bits
  // that would be about 30 GB, so the size has to be refused from the header.
  std::vector<uint8_t> header(54, 0);
  header[0] = 'B', header[1] = 'M', header[14] = 40, header[18] = 0xA0, header[19] = 0x86,
  header[20] = 1;  // 100000 x 100000
  header[22] = 0xA0, header[23] = 0x86, header[24] = 1, header[26] = 1, header[28] = 24;
  io.LoadFromMemory(TBytes(header.data(), header.size()), ioBMP);
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.LastError().find("too large"), std::string::npos) << io.LastError();
  ASSERT_TRUE(keep.HasAlphaChannel());
  EXPECT_EQ(keep.AlphaChannel()->ScanLine(0)[0], 77);
  EXPECT_TRUE(qbtest::SamePixels(keep, before));
  // A good read replaces the alpha channel with the file's (none here).
  const std::vector<uint8_t> good = TImageIO(&fImage).SaveToMemory(ioBMP);
  io.LoadFromMemory(TBytes(good.data(), good.size()));
  EXPECT_FALSE(io.Aborting());
  EXPECT_FALSE(keep.HasAlphaChannel());
}

TEST_F(IOFiles, ViewGetsTheResolution) {
  TImageView view;
  // The layer starts at 4 x 4, so the load has to change its size as well as its pixels to match
  // the 21 x 13 picture.
  view.LayersAdd(4, 4, pf24RGB);
  TImageIO io;
  io.AttachImageView(&view);
  int updates = 0;
  view.OnUpdate = [&] { ++updates; };
  io.Params.DpiX = 72;
  io.Params.DpiY = 144;
  TImageIO saver(&fImage);
  // Two different values reveal swapped axes. PNG stores whole pixels per metre: 72 dpi becomes
  // 2835, which is 72.009 dpi on the way back, so a reader has to round to arrive at 72.
  saver.Params.DpiX = 72;
  saver.Params.DpiY = 144;
  saver.SaveToFile(fDir.File("dpi.png"));
  io.LoadFromFile(fDir.File("dpi.png"));
  ASSERT_FALSE(io.Aborting()) << io.LastError();
  EXPECT_EQ(view.DpiX, 72);
  EXPECT_EQ(view.DpiY, 144);
  EXPECT_GE(updates, 1);
  EXPECT_TRUE(qbtest::SamePixels(*view.Bitmap(), fImage));
}

}  // namespace
