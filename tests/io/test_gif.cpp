// GIF codec: round trips of every pixel format, transparency and
// interlacing, giflib-made animations read frame by frame, corpus files
// and broken input.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

namespace {

using qbiotest::MaxDiff;
using qbiotest::ToRGBA;

struct TRun : qbiotest::TCodecRun {
  TRun() : TCodecRun(qbiotest::Codec(ioGIF)) {}
};

struct TImageSpec {
  int X, Y, W, H;
  std::vector<uint8_t> Pixels;  // W * H indices, rows in display order
  int Delay = 0;                // -1: no graphic control extension
  int Disposal = DISPOSAL_UNSPECIFIED;
  int Transparent = NO_TRANSPARENT_COLOR;
};

int AppendBytes(GifFileType* aGif, const GifByteType* aBuf, int aLen) {
  auto* out = static_cast<std::vector<uint8_t>*>(aGif->UserData);
  out->insert(out->end(), aBuf, aBuf + aLen);
  return aLen;
}

// A GIF made by giflib: a 4-entry global palette black, red, green, blue.
std::vector<uint8_t> MakeGif(int aW, int aH, const std::vector<TImageSpec>& aImages) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, AppendBytes, &err);
  EGifSetGifVersion(gif, true);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(gif, aW, aH, 8, 0, map);
  GifFreeMapObject(map);
  for (const TImageSpec& im : aImages) {
    if (im.Delay >= 0) {
      GraphicsControlBlock gcb{im.Disposal, false, im.Delay, im.Transparent};
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(gif, im.X, im.Y, im.W, im.H, false, nullptr);
    for (int y = 0; y < im.H; ++y)
      EGifPutLine(gif, const_cast<GifPixelType*>(im.Pixels.data() + size_t(y) * im.W), im.W);
  }
  EGifCloseFile(gif, &err);
  return out;
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

// 64 distinct colours, so the palette keeps them exactly.
void FewColours(TRaster& aOut, int aW, int aH) {
  aOut.Allocate(aW, aH, pf24RGB);
  for (int y = 0; y < aH; ++y)
    for (int x = 0; x < aW; ++x)
      aOut.SetPixelRGB(x, y, uint32_t((x % 8) * 32) << 16 | uint32_t((y % 8) * 32) << 8 | 77);
}

TEST(Gif, EveryPixelFormatRoundTrips) {
  for (const TPixelFormat f :
       {pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f, pfCMYK, pf48RGB, pfCIELab, pf32RGB}) {
    TRaster src;
    if (f == pf1g || f == pf8p) {
      qbtest::RandomImage(src, 19, 9, 4, f);
    } else {
      TRaster base;
      FewColours(base, 19, 9);
      ASSERT_TRUE(ConvertRaster(base, src, f));
    }
    TRun w;
    const std::vector<uint8_t> file = w.Write(src);
    ASSERT_FALSE(w.Aborting) << PixelFormatName(f) << ": " << w.Error;
    ASSERT_TRUE(qbiotest::Codec(ioGIF).Sniff(TBytes(file.data(), file.size())));
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
    TRun r;
    r.Params.IsNativePixelFormat = true;
    TRaster back;
    ASSERT_TRUE(r.Read(file, back)) << PixelFormatName(f) << ": " << r.Error;
    EXPECT_EQ(back.PixelFormat(), f == pf1g ? pf1g : pf8p) << PixelFormatName(f);
    EXPECT_FALSE(back.HasAlphaChannel());
    TRaster want;
    ASSERT_TRUE(ConvertRaster(src, want, pf24RGB));
    EXPECT_EQ(MaxDiff(ToRGBA(want), ToRGBA(back)), 0) << PixelFormatName(f);
    EXPECT_EQ(r.Params.ImageCount, 1);
  }
}

TEST(Gif, AlphaAndTheTransparentColourBecomeTheTransparentIndex) {
  TRaster src;
  FewColours(src, 16, 8);
  TRaster* a = src.AlphaChannel();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) a->ScanLine(y)[x] = x < 4 ? 0 : x < 6 ? 100 : 255;
  src.SetPixelRGB(10, 5, 0x123456);
  TRun w;
  w.Params.GIF_FlagTranspColor = true;
  w.Params.GIF_TranspColor = 0x123456;
  w.Params.GIF_Interlaced = true;
  const std::vector<uint8_t> file = w.Write(src);
  ASSERT_FALSE(w.Aborting) << w.Error;
  TRun r;
  TRaster back;
  ASSERT_TRUE(r.Read(file, back)) << r.Error;
  EXPECT_TRUE(r.Params.GIF_Interlaced);
  EXPECT_TRUE(r.Params.GIF_FlagTranspColor);
  EXPECT_EQ(r.Params.GIF_TranspColor, 0x123456u);
  ASSERT_TRUE(back.HasAlphaChannel());
  const TRaster* ba = back.AlphaChannelOrNull();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool clear = x < 6 || (x == 10 && y == 5);
      EXPECT_EQ(ba->ScanLine(y)[x], clear ? 0 : 255) << x << "," << y;
      if (!clear) {
        EXPECT_EQ(back.GetPixelRGB(x, y), src.GetPixelRGB(x, y)) << x << "," << y;
      }
    }
}

// Comments are written byte for byte: a zero byte first (once an empty
// block that broke the file), inside, and in a comment of several blocks.
TEST(Gif, CommentsWithZeroBytesRoundTrip) {
  const std::string kComments[] = {std::string("\0ab", 3), std::string("a\0b", 3),
                                   std::string(300, 'x') + std::string(1, '\0') + "tail"};
  for (const std::string& comment : kComments) {
    TRaster src;
    FewColours(src, 5, 3);
    TRun w;
    w.Params.GIF_Comments = {comment, "plain"};
    const std::vector<uint8_t> file = w.Write(src);
    ASSERT_FALSE(w.Aborting) << w.Error;
    TRun r;
    TRaster back;
    ASSERT_TRUE(r.Read(file, back)) << comment.size() << " bytes: " << r.Error;
    EXPECT_EQ(r.Params.GIF_Comments, (std::vector<std::string>{comment, "plain"}));
    EXPECT_EQ(back.Width(), 5);
  }
}

TEST(Gif, FramesAreComposedOnTheScreen) {
  // Frame 0 red everywhere; frame 1 a blue square with one transparent
  // pixel, cleared afterwards; frame 2 two green tiles without a delay
  // between them, shown together.
  const std::vector<uint8_t> file =
      MakeGif(4, 3,
              {{0, 0, 4, 3, std::vector<uint8_t>(12, 1), 10, DISPOSE_DO_NOT},
               {1, 1, 2, 2, {3, 3, 0, 3}, 10, DISPOSE_BACKGROUND, 0},
               {0, 0, 1, 1, {2}, 0},
               {3, 0, 1, 1, {2}, 10}});
  const uint32_t expect[3][3][4] = {
      {{kRed, kRed, kRed, kRed}, {kRed, kRed, kRed, kRed}, {kRed, kRed, kRed, kRed}},
      {{kRed, kRed, kRed, kRed}, {kRed, kBlue, kBlue, kRed}, {kRed, kRed, kBlue, kRed}},
      {{kGreen, kRed, kRed, kGreen}, {kRed, 0, 0, kRed}, {kRed, 0, 0, kRed}},
  };
  for (int frame = 0; frame < 3; ++frame) {
    TRun r;
    r.Params.ImageIndex = frame;
    TRaster img;
    ASSERT_TRUE(r.Read(file, img)) << frame << ": " << r.Error;
    EXPECT_EQ(r.Params.ImageCount, 3);
    EXPECT_EQ(r.Params.GIF_ImageCount, 4) << "images in the file, two in the last frame";
    EXPECT_EQ(r.Params.Width, 4);
    EXPECT_EQ(img.HasAlphaChannel(), frame == 2);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(img.GetPixelRGB(x, y), expect[frame][y][x])
            << "frame " << frame << " at " << x << "," << y;
        if (frame == 2) {
          EXPECT_EQ(img.AlphaChannelOrNull()->ScanLine(y)[x], expect[frame][y][x] ? 255 : 0);
        }
      }
  }
  TRun r;
  r.Params.ImageIndex = 3;
  TRaster img;
  EXPECT_FALSE(r.Read(file, img));
  EXPECT_NE(r.Error.find("out of range"), std::string::npos) << r.Error;
}

TEST(Gif, ImagesOutsideTheScreenAreClipped) {
  const std::vector<uint8_t> file = MakeGif(2, 2, {{1, 1, 3, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3}, -1}});
  TRun r;
  TRaster img;
  ASSERT_TRUE(r.Read(file, img)) << r.Error;
  EXPECT_EQ(img.Width(), 2);
  EXPECT_EQ(img.GetPixelRGB(1, 1), kRed);
  ASSERT_TRUE(img.HasAlphaChannel());
  EXPECT_EQ(img.AlphaChannelOrNull()->ScanLine(0)[0], 0);
}

TEST(Gif, BrokenFilesFailCleanly) {
  // Pixels past the palette (the 4-colour table cut to 2 behind the code
  // size's back), an empty or forged screen.
  std::vector<uint8_t> shortPalette = MakeGif(2, 1, {{0, 0, 2, 1, {1, 3}, -1}});
  shortPalette[10] = uint8_t((shortPalette[10] & ~7) | 0);
  shortPalette.erase(shortPalette.begin() + 13 + 6, shortPalette.begin() + 13 + 12);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
  } cases[] = {
      {"index past the palette", shortPalette},
      {"zero screen", MakeGif(0, 0, {})},
      {"forged screen", MakeGif(65535, 65535, {{0, 0, 1, 1, {1}, -1}})},
      {"no image", MakeGif(3, 3, {})},
      {"not a GIF", {'G', 'I', 'F', '8', '0', 'a', 1, 2}},
  };
  for (const TCase& c : cases) {
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(c.File, img)) << c.Name;
    EXPECT_FALSE(r.Error.empty()) << c.Name;
    if (std::string(c.Name) == "forged screen") {
      EXPECT_TRUE(img.IsEmpty());
    }
  }
  // Every cut of a real file: no crash; cut inside the pixel data, a
  // failure that keeps what was decoded.
  TRaster src;
  qbtest::RandomImage(src, 40, 30, 8, pf24RGB);
  TRun w;
  const std::vector<uint8_t> file = w.Write(src);
  for (size_t n = 0; n < file.size(); n += 7) {
    TRun r;
    TRaster img;
    const bool ok = r.Read(std::vector<uint8_t>(file.begin(), file.begin() + n), img);
    if (n < file.size() - 2) {
      EXPECT_FALSE(ok) << "cut at " << n;
    }
  }
}

// ---- minimum code sizes above 8 ----------------------------------------------------

// LZW with minimum code size aCodeSize, written here independently of the
// reader: greedy longest match, codes up to 12 bits. With aClearWhenFull a
// clear code follows a full table; otherwise the table stays full (the
// reader must then keep 12-bit codes without adding entries).
std::vector<uint8_t> EncodeLzw(const std::vector<int>& aPixels, int aCodeSize,
                               bool aClearWhenFull) {
  const int clear = 1 << aCodeSize, end = clear + 1;
  std::map<std::pair<int, int>, int> table;
  int width = aCodeSize + 1, next = clear + 2;
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int nbits = 0;
  auto put = [&](int aCode) {
    bits |= uint32_t(aCode) << nbits;
    for (nbits += width; nbits >= 8; nbits -= 8, bits >>= 8) out.push_back(uint8_t(bits));
  };
  put(clear);
  int cur = -1;
  for (int p : aPixels) {
    if (cur < 0) {
      cur = p;
      continue;
    }
    auto it = table.find({cur, p});
    if (it != table.end()) {
      cur = it->second;
      continue;
    }
    put(cur);
    if (next < 4096) {
      table[{cur, p}] = next++;
      // The reader widens once the code it will define next needs more bits.
      if (next > (1 << width) && width < 12) ++width;
    } else if (aClearWhenFull) {
      put(clear);
      table.clear();
      width = aCodeSize + 1, next = clear + 2;
    }
    cur = p;
  }
  if (cur >= 0) put(cur);
  put(end);
  if (nbits > 0) out.push_back(uint8_t(bits));
  return out;
}

// One image of aW x aH indices with a 256-colour global table (entry i is
// (i, 255 - i, i / 2)), its data encoded by EncodeLzw and cut into blocks.
std::vector<uint8_t> WideGif(int aW, int aH, const std::vector<int>& aPixels, int aCodeSize,
                             bool aClearWhenFull) {
  std::vector<uint8_t> f = {
      'G',  'I', 'F', '8', '9', 'a', uint8_t(aW), uint8_t(aW >> 8), uint8_t(aH), uint8_t(aH >> 8),
      0xF7, 0,   0};
  for (int i = 0; i < 256; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  f.insert(f.end(), {',', 0, 0, 0, 0, uint8_t(aW), uint8_t(aW >> 8), uint8_t(aH), uint8_t(aH >> 8),
                     0, uint8_t(aCodeSize)});
  const std::vector<uint8_t> data = EncodeLzw(aPixels, aCodeSize, aClearWhenFull);
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    f.push_back(uint8_t(n));
    f.insert(f.end(), data.begin() + long(i), data.begin() + long(i + n));
  }
  f.push_back(0);
  f.push_back(';');
  return f;
}

TEST(Gif, MinimumCodeSizesNineToElevenDecode) {
  const int w = 97, h = 61;
  // Runs and repeats make long table strings and the code defined by its
  // own use; noise fills the table to its 4096 codes.
  std::vector<int> pixels(size_t(w) * h);
  uint32_t seed = 5;
  for (size_t i = 0; i < pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    pixels[i] = i % 900 < 300 ? int(i / 40 % 7) : int(seed >> 16 & 255);
  }
  for (int codeSize : {8, 9, 10, 11})
    for (bool clearWhenFull : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "code size " << codeSize << (clearWhenFull ? ", clears" : ", full table"));
      TRun r;
      TRaster img;
      ASSERT_TRUE(r.Read(WideGif(w, h, pixels, codeSize, clearWhenFull), img)) << r.Error;
      ASSERT_EQ(img.Width(), w);
      ASSERT_EQ(img.Height(), h);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int i = pixels[size_t(y) * w + x];
          const uint32_t want = uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t(i / 2);
          wrong += (img.GetPixelRGB(x, y) & 0xFFFFFF) != want;
        }
      EXPECT_EQ(wrong, 0);
    }
}

// Another decoder reads the same wide-code files to the same pixels.
TEST(Gif, WideCodeSizesAgreeWithPillow) {
  if (!qbiotest::PillowAvailable()) GTEST_SKIP() << "no Pillow";
  qbtest::TTempDir tmp;
  const int w = 53, h = 37;
  std::vector<int> pixels(size_t(w) * h);
  uint32_t seed = 11;
  for (size_t i = 0; i < pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    pixels[i] = i % 500 < 200 ? int(i / 30 % 5) : int(seed >> 16 & 255);
  }
  for (int codeSize : {9, 11})
    for (bool clearWhenFull : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "code size " << codeSize << (clearWhenFull ? ", clears" : ", full table"));
      const std::string path =
          tmp.File("wide" + std::to_string(codeSize) + (clearWhenFull ? "c" : "f") + ".gif");
      const std::string raw = path + ".rgb";
      qbiotest::WriteFile(path, WideGif(w, h, pixels, codeSize, clearWhenFull));
      const std::string cmd =
          "/usr/bin/python3 -c 'import sys; from PIL import Image; "
          "im = Image.open(sys.argv[1]).convert(\"RGB\"); "
          "open(sys.argv[2], \"wb\").write(b\"%d %d \" % im.size + im.tobytes())' " +
          path + " " + raw + " 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "Pillow could not read " << path;
        continue;
      }
      const std::vector<uint8_t> out = qbiotest::ReadFile(raw);
      int pw = 0, ph = 0, used = 0;
      ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(out.data()), "%d %d %n", &pw, &ph, &used),
                2);
      ASSERT_EQ(pw, w);
      ASSERT_EQ(ph, h);
      ASSERT_EQ(out.size(), size_t(used) + size_t(w) * h * 3);
      TRun r;
      TRaster img;
      ASSERT_TRUE(r.Read(qbiotest::ReadFile(path), img)) << r.Error;
      int differ = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint32_t c = img.GetPixelRGB(x, y);
          const uint8_t* p = out.data() + used + (size_t(y) * w + x) * 3;
          differ += (c >> 16 & 255) != p[0] || (c >> 8 & 255) != p[1] || (c & 255) != p[2];
        }
      EXPECT_EQ(differ, 0);
    }
}

TEST(Gif, WideCodeSizeImagesFailCleanlyWhenBroken) {
  const int w = 20, h = 10;
  std::vector<int> pixels(size_t(w) * h);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = int(i % 13);
  const std::vector<uint8_t> file = WideGif(w, h, pixels, 11, true);
  // Every cut: no crash, and a cut inside the image data fails. (The last
  // data byte holds only the end code; after it come the block terminator
  // and the trailer: cut there, every pixel is in, as giflib's path reads.)
  const size_t dataAt = 13 + 768 + 11;
  for (size_t n = dataAt; n + 3 < file.size(); ++n) {
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(std::vector<uint8_t>(file.begin(), file.begin() + long(n)), img))
        << "cut at " << n;
  }
  // A pixel value the 256-colour table cannot show, and a code not yet in
  // the table.
  for (std::vector<int> bad : {std::vector<int>{1, 2, 300, 4}, std::vector<int>{}}) {
    std::vector<uint8_t> f =
        WideGif(2, 2, bad.empty() ? std::vector<int>{1, 2, 3, 4} : bad, 11, true);
    if (bad.empty()) {
      // Replace the codes after the clear code with code 4000, undefined.
      f[dataAt + 1] = 0x00, f[dataAt + 2] = 0x08 | (4000 << 4 & 0xF0),
                 f[dataAt + 3] = uint8_t(4000 >> 4);
    }
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(f, img));
    EXPECT_FALSE(r.Error.empty());
  }
}

// An image whose LZW end code comes before its last pixel: what was coded is
// drawn, the rest of the screen stays uncovered, and the read says so.
// Code size 8 goes through giflib, 10 through the reader's own decoder.
TEST(Gif, ImageDataEndingEarlyIsDrawnAndTold) {
  const int w = 20, h = 10;
  std::vector<int> pixels(size_t(w) * h / 2 + 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = int(i % 13 + 1);
  for (int codeSize : {8, 10}) {
    SCOPED_TRACE(codeSize);
    TRun r;
    TRaster img;
    ASSERT_TRUE(r.Read(WideGif(w, h, pixels, codeSize, true), img)) << r.Error;
    EXPECT_EQ(r.Params.ReadWarning, "damaged data: the image data of image 1 ends early");
    ASSERT_TRUE(img.HasAlphaChannel());
    for (size_t i : {size_t(0), pixels.size() - 1, pixels.size(), size_t(w) * h - 1}) {
      const int x = int(i % w), y = int(i / w);
      const bool coded = i < pixels.size();
      EXPECT_EQ(img.AlphaChannelOrNull()->ScanLine(y)[x], coded ? 255 : 0) << i;
      if (coded) {
        EXPECT_EQ(img.GetPixelRGB(x, y) >> 16, uint32_t(pixels[i])) << i;
      }
    }
  }
}

// Frames after the one read are still walked: a cut there, or a missing
// trailer, leaves the frame read as it is and is told.
TEST(Gif, DamageAfterTheFrameReadIsTold) {
  const std::vector<uint8_t> file = MakeGif(8, 8,
                                            {{0, 0, 8, 8, std::vector<uint8_t>(64, 1), 10},
                                             {0, 0, 8, 8, std::vector<uint8_t>(64, 2), 10}});
  // Inside the second image's data: after its control block (8 bytes), its
  // descriptor (10) and its code size, a byte into the first data block.
  size_t second = file.size() - 2;
  while (!(file[second] == 0x21 && file[second + 1] == 0xF9)) --second;
  second += 8 + 10 + 1 + 2;
  struct {
    const char* Name;
    std::vector<uint8_t> File;
    const char* Says;
  } cases[] = {
      {"clean", file, ""},
      {"second image cut", std::vector<uint8_t>(file.begin(), file.begin() + long(second)),
       "truncated: the file ends inside image 2"},
      {"no trailer", std::vector<uint8_t>(file.begin(), file.end() - 1),
       "truncated: the file ends after image 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun r;
    TRaster img;
    ASSERT_TRUE(r.Read(c.File, img)) << r.Error;
    EXPECT_EQ(r.Params.ReadWarning, c.Says);
    EXPECT_EQ(img.GetPixelRGB(7, 7), kRed);
    EXPECT_EQ(r.Params.GIF_ImageCount, 2);
  }
}

// The first frame's pixels of a gif-test-suite .conf.
bool ConfFrame(const std::string& aConf, int aFrame, qbiotest::TRGBA& aOut) {
  std::ifstream f(aConf);
  std::string line, section, pixels;
  const std::string want = "[frame" + std::to_string(aFrame) + "]";
  while (std::getline(f, line)) {
    if (line.rfind("width = ", 0) == 0) aOut.Width = std::stoi(line.substr(8));
    if (line.rfind("height = ", 0) == 0) aOut.Height = std::stoi(line.substr(9));
    if (!line.empty() && line[0] == '[') section = line;
    if (section == want && line.rfind("pixels = ", 0) == 0) pixels = line.substr(9);
  }
  if (pixels.empty()) return false;
  aOut.Px = qbiotest::ReadFile(aConf.substr(0, aConf.find_last_of('/') + 1) + pixels);
  return aOut.Px.size() == size_t(aOut.Width) * aOut.Height * 4;
}

TEST(Gif, CorpusFilesMatchTheirReferences) {
  const std::string dir = qbtest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "third-party corpus not found (set QUENBRILL_CORPUS)";
  const std::string suite = dir + "/gif/gdk-pixbuf/test-images/gif-test-suite/";
  const std::pair<const char*, int> cases[] = {
      {"interlace", 0},
      {"images-combine", 0},
      {"animation-multi-image", 2},
      {"high-color", 0},
      {"missing-pixels", 0},
      {"invalid-transparent", 0},
      {"no-global-color-table", 0},
      {"max-width", 0},
  };
  for (const auto& [name, frame] : cases) {
    TRun r;
    r.Params.ImageIndex = frame;
    TRaster img;
    ASSERT_TRUE(r.Read(qbiotest::ReadFile(suite + name + ".gif"), img)) << name << ": " << r.Error;
    qbiotest::TRGBA want;
    ASSERT_TRUE(ConfFrame(suite + name + ".conf", frame, want)) << name;
    EXPECT_EQ(MaxDiff(ToRGBA(img), want), 0) << name;
  }
  for (const char* name :
       {"invalid-code", "overflow-codes", "invalid-colors", "zero-size", "max-size"}) {
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(qbiotest::ReadFile(suite + name + ".gif"), img)) << name;
  }
  // An animation's later frames with every disposal.
  const std::string peter = dir + "/gif/peterdn-gifsuite/";
  for (int frame = 0; frame < 4; ++frame) {
    TRun r;
    r.Params.ImageIndex = frame;
    TRaster img, want;
    ASSERT_TRUE(
        r.Read(qbiotest::ReadFile(peter + "animated_transparent_restoreprev_loop.gif"), img))
        << r.Error;
    const std::vector<uint8_t> png = qbiotest::ReadFile(
        peter + "frames/animated_transparent_restoreprev_loop-" + std::to_string(frame) + ".png");
    TIOParams p;
    bool aborting = false;
    TProgressRecord pr;
    pr.Aborting = &aborting;
    std::string err;
    TCodecJob job{p, pr, err};
    qbiotest::Codec(ioPNG).Read(TBytes(png.data(), png.size()), want, job);
    ASSERT_FALSE(aborting) << err;
    EXPECT_EQ(MaxDiff(ToRGBA(img), ToRGBA(want)), 0) << "frame " << frame;
  }
}

}  // namespace
