// Limits of the command line: headers forged by hand that ask for huge
// pictures, compressed streams that expand far past what they claim, and
// the thinnest pictures going through the whole conversion.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include "rel_util.h"

namespace {

using namespace qbrel;

constexpr double kHangGuardSeconds = 5;  // generous: a refusal takes milliseconds

// ---- hand-made files ------------------------------------------------------------------
// Each builder writes a complete, valid file when the size is small; with a
// huge size the same bytes follow a header that lies.

// zlib stream of aZeros zero bytes, built without compressing them all:
// one mebibyte of zeros compressed on its own (a sync flush ends it on a
// byte boundary, and its matches reach back only into itself) decodes the
// same wherever it stands, so the stream is that piece repeated, the rest,
// an empty final block and the checksum (for zeros: a = 1, b = n mod 65521).
std::vector<uint8_t> ZlibZeros(uint64_t aZeros) {
  auto rawPiece = [](size_t aCount) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> in(aCount, 0), out(deflateBound(&z, uLong(aCount)) + 16);
    z.next_in = in.data();
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(size_t(z.total_out));
    deflateEnd(&z);
    return out;
  };
  constexpr size_t kPiece = 1 << 20;
  std::vector<uint8_t> out{0x78, 0xDA};
  if (aZeros >= kPiece) {
    const std::vector<uint8_t> piece = rawPiece(kPiece);
    for (uint64_t i = 0; i < aZeros / kPiece; ++i)
      out.insert(out.end(), piece.begin(), piece.end());
  }
  if (aZeros % kPiece) {
    const std::vector<uint8_t> rest = rawPiece(size_t(aZeros % kPiece));
    out.insert(out.end(), rest.begin(), rest.end());
  }
  out.push_back(0x03);  // final block, fixed codes, end of block at once
  out.push_back(0x00);
  const uint32_t adler = uint32_t(aZeros % 65521) << 16 | 1u;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(adler >> shift));
  return out;
}

void PngChunk(TBytesOut& aOut, const char* aType, const std::vector<uint8_t>& aData) {
  aOut.be32(uint32_t(aData.size())).str(aType).bytes(aData);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(aType), 4);
  crc = crc32(crc, aData.data(), uInt(aData.size()));
  aOut.be32(uint32_t(crc));
}

// 8-bit grey PNG with the given compressed image data.
std::vector<uint8_t> PngWith(uint32_t aW, uint32_t aH, const std::vector<uint8_t>& aIdat) {
  TBytesOut o;
  o.u8(0x89).str("PNG\r\n").u8(0x1A).u8('\n');
  TBytesOut ihdr;
  ihdr.be32(aW).be32(aH).u8(8).u8(0).u8(0).u8(0).u8(0);
  PngChunk(o, "IHDR", ihdr.B);
  PngChunk(o, "IDAT", aIdat);
  PngChunk(o, "IEND", {});
  return o.B;
}

// Rows of the small pictures: at most 8 x 8 pixels are given data.
std::vector<uint8_t> Png(uint32_t aW, uint32_t aH) {
  const uint64_t rows = std::min<uint64_t>(aH, 8);
  return PngWith(aW, aH, ZlibZeros(rows * (1 + std::min<uint64_t>(aW, 8))));
}

std::vector<uint8_t> Bmp(uint32_t aW, uint32_t aH) {
  const uint32_t rowBytes = (std::min<uint32_t>(aW, 8) * 3 + 3) & ~3u;
  const uint32_t data = rowBytes * std::min<uint32_t>(aH, 8);
  TBytesOut o;
  o.str("BM").le32(54 + data).le32(0).le32(54);
  o.le32(40)
      .le32(aW)
      .le32(aH)
      .le16(1)
      .le16(24)
      .le32(0)
      .le32(data)
      .le32(2835)
      .le32(2835)
      .le32(0)
      .le32(0);
  o.fill(data, 0x80);
  return o.B;
}

std::vector<uint8_t> Tiff(uint32_t aW, uint32_t aH) {
  const uint32_t data = std::min<uint32_t>(aW, 8) * std::min<uint32_t>(aH, 8);
  TBytesOut o;
  o.str("II").le16(42).le32(8);
  struct TEntry {
    unsigned Tag, Type;
    uint32_t Value;
  };
  const uint32_t dataOffset = 8 + 2 + 9 * 12 + 4;
  const TEntry entries[] = {
      {256, 4, aW},         {257, 4, aH}, {258, 3, 8},  {259, 3, 1},    {262, 3, 1},
      {273, 4, dataOffset}, {277, 3, 1},  {278, 4, aH}, {279, 4, data},
  };
  o.le16(9);
  for (const TEntry& e : entries) {
    o.le16(e.Tag).le16(e.Type).le32(1);
    if (e.Type == 3)
      o.le16(e.Value).le16(0);
    else
      o.le32(e.Value);
  }
  o.le32(0);
  o.fill(data, 0x80);
  return o.B;
}

std::vector<uint8_t> Tga(uint32_t aW, uint32_t aH) {
  TBytesOut o;
  o.u8(0).u8(0).u8(2).fill(5, 0).le16(0).le16(0).le16(aW).le16(aH).u8(24).u8(0x20);
  o.fill(size_t(std::min<uint32_t>(aW, 8)) * std::min<uint32_t>(aH, 8) * 3, 0x80);
  return o.B;
}

std::vector<uint8_t> Pcx(uint32_t aW, uint32_t aH) {
  const uint32_t bytesPerLine = (aW + 1) & ~1u;
  TBytesOut o;
  o.u8(10).u8(5).u8(1).u8(8).le16(0).le16(0).le16(aW - 1).le16(aH - 1).le16(72).le16(72);
  o.fill(48, 0).u8(0).u8(3).le16(bytesPerLine).le16(1).le16(0).le16(0).fill(54, 0);
  // RLE runs of at most 63 bytes of grey for each plane of each row given.
  for (uint32_t y = 0; y < std::min<uint32_t>(aH, 8); ++y)
    for (int plane = 0; plane < 3; ++plane)
      for (uint32_t left = std::min<uint32_t>(bytesPerLine, 8); left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, 63);
        o.u8(0xC0 | n).u8(0x80);
        left -= n;
      }
  return o.B;
}

std::vector<uint8_t> Gif(uint32_t aW, uint32_t aH) {
  TBytesOut o;
  o.str("GIF89a").le16(aW).le16(aH).u8(0x80).u8(0).u8(0);
  o.u8(0).u8(0).u8(0).u8(255).u8(255).u8(255);  // two-colour table
  o.u8(',').le16(0).le16(0).le16(aW).le16(aH).u8(0);
  // Three-bit codes only: a clear code before every two pixels keeps the
  // table from growing. Clear 4, end 5; pixels of index 1.
  std::vector<uint8_t> lzw;
  uint32_t acc = 0;
  int bits = 0;
  auto code = [&](unsigned c) {
    acc |= c << bits;
    bits += 3;
    while (bits >= 8) {
      lzw.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  };
  const uint32_t pixels = std::min<uint32_t>(aW, 8) * std::min<uint32_t>(aH, 8);
  for (uint32_t i = 0; i < pixels; ++i) {
    if (i % 2 == 0) code(4);
    code(1);
  }
  code(5);
  if (bits > 0) lzw.push_back(uint8_t(acc));
  o.u8(2);
  for (size_t i = 0; i < lzw.size(); i += 255) {
    const size_t n = std::min<size_t>(255, lzw.size() - i);
    o.u8(unsigned(n));
    o.B.insert(o.B.end(), lzw.begin() + long(i), lzw.begin() + long(i + n));
  }
  o.u8(0).u8(';');
  return o.B;
}

// Baseline grey JPEG: a flat quantisation table, the default Huffman
// tables (no DHT: the decoder supplies the standard ones) and one scan in
// which each 8 x 8 block is "DC difference 0, end of block".
std::vector<uint8_t> Jpeg(uint32_t aW, uint32_t aH) {
  TBytesOut o;
  o.be16(0xFFD8);
  o.be16(0xFFDB).be16(67).u8(0).fill(64, 1);
  o.be16(0xFFC0).be16(11).u8(8).be16(aH).be16(aW).u8(1).u8(1).u8(0x11).u8(0);
  o.be16(0xFFDA).be16(8).u8(1).u8(1).u8(0x00).u8(0).u8(63).u8(0);
  // Blocks given: those of the top-left 64 x 64 pixels at most.
  const uint64_t blocks =
      ((std::min<uint32_t>(aW, 64) + 7) / 8) * ((std::min<uint32_t>(aH, 64) + 7) / 8);
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t aCode, int aLen) {
    acc = acc << aLen | aCode;
    bits += aLen;
    while (bits >= 8) {
      const uint8_t b = uint8_t(acc >> (bits - 8));
      o.u8(b);
      if (b == 0xFF) o.u8(0);  // byte stuffing
      bits -= 8;
    }
  };
  for (uint64_t i = 0; i < blocks; ++i) {
    put(0b00, 2);    // DC: category 0
    put(0b1010, 4);  // AC: end of block
  }
  if (bits > 0) put((1u << (8 - bits)) - 1, 8 - bits);  // pad with ones
  o.be16(0xFFD9);
  return o.B;
}

struct TForgedCase {
  const char* Ext;
  std::function<std::vector<uint8_t>(uint32_t, uint32_t)> Build;
  uint32_t W, H;  // the forged size (the largest the header can hold where below 100000)
};

const TForgedCase kForged[] = {
    {"bmp", Bmp, 100000, 100000}, {"png", Png, 100000, 100000}, {"tif", Tiff, 100000, 100000},
    {"tga", Tga, 65535, 65535},   {"pcx", Pcx, 60000, 60000},   {"gif", Gif, 65535, 65535},
    {"jpg", Jpeg, 65500, 65500},  // libjpeg refuses sizes above 65500 itself
};

bool SaysSize(const std::string& aInfoOut, int aW, int aH) {
  return aInfoOut.find("width:             " + std::to_string(aW) + "\n") != std::string::npos &&
         aInfoOut.find("height:            " + std::to_string(aH) + "\n") != std::string::npos;
}

// The same bytes decode at 8 x 8, so it is the size the reader refuses;
// the refusal costs neither time nor memory.
TEST(Limits, ForgedHugeHeaderIsRefusedQuicklyAndSmall) {
  qbtest::TTempDir dir;
  const long limitKb = MemoryLimitKb(dir.Path());
  for (const TForgedCase& c : kForged) {
    SCOPED_TRACE(c.Ext);
    const std::string small = dir.File(std::string("small.") + c.Ext);
    WriteFile(small, c.Build(8, 8));
    const TChild ok = RunCli({"info", small}, dir.Path(), kHangGuardSeconds);
    EXPECT_EQ(ok.Status, 0) << ok.Err;
    EXPECT_TRUE(SaysSize(ok.Out, 8, 8)) << ok.Out;

    const std::string forged = dir.File(std::string("forged.") + c.Ext);
    WriteFile(forged, c.Build(c.W, c.H));
    const TChild r = RunCli({"info", forged}, dir.Path(), kHangGuardSeconds);
    std::cout << "[ figures  ] info forged " << c.W << "x" << c.H << " " << c.Ext << ": "
              << Figures(r) << "\n"
              << r.Err;
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_NE(r.Err.find(forged), std::string::npos) << r.Err;
    EXPECT_LT(r.MaxRssKb, limitKb);

    // apply reads the same way and must leave no output behind.
    const std::string out = dir.File("out.png");
    const TChild a = RunCli({"apply", forged, out}, dir.Path(), kHangGuardSeconds);
    EXPECT_EQ(a.Status, 1) << a.Err;
    EXPECT_LT(a.MaxRssKb, limitKb);
    EXPECT_FALSE(fs::exists(out));
  }
}

// Streams that inflate to far more than they are: a 3.6 GB picture of grey
// zeros in 3.5 MB of PNG, refused at its header; and a 1000 x 1000 picture
// whose data inflates to 256 MiB, of which the reader takes only what the
// header asks for.
TEST(Limits, CompressedStreamsThatExpandHugelyStaySmall) {
  qbtest::TTempDir dir;
  const long limitKb = MemoryLimitKb(dir.Path());
  const std::string huge = dir.File("bomb60000.png");
  WriteFile(huge, PngWith(60000, 60000, ZlibZeros(uint64_t(60000) * 60001)));
  std::cout << "[ figures  ] bomb60000.png is " << fs::file_size(huge) << " bytes\n";
  const TChild r = RunCli({"info", huge}, dir.Path(), kHangGuardSeconds);
  std::cout << "[ figures  ] info 60000x60000 zero PNG: " << Figures(r) << "\n" << r.Err;
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("bomb60000.png"), std::string::npos) << r.Err;
  EXPECT_LT(r.MaxRssKb, limitKb);

  const std::string over = dir.File("overflowing.png");
  WriteFile(over, PngWith(1000, 1000, ZlibZeros(uint64_t(256) << 20)));
  const TChild o = RunCli({"info", over}, dir.Path(), kHangGuardSeconds);
  std::cout << "[ figures  ] info 1000x1000 PNG inflating to 256 MiB: " << Figures(o) << "\n"
            << o.Err;
  EXPECT_FALSE(o.TimedOut);
  // Extra data after the last row may be taken as damage or ignored; either
  // way the program ends on its own, at its normal size.
  EXPECT_TRUE(o.Status == 0 || o.Status == 1) << o.Status;
  if (o.Status == 0)
    EXPECT_TRUE(SaysSize(o.Out, 1000, 1000)) << o.Out;
  else
    EXPECT_NE(o.Err.find("overflowing.png"), std::string::npos) << o.Err;
  EXPECT_LT(o.MaxRssKb, limitKb);
}

// Files of a few hundred bytes or kilobytes that honestly declare a big
// picture (PNG zeros compress 1000 : 1, a JPEG scan may stop after one
// block) take hundreds of megabytes under the default 2 GiB cap; a batch
// run lowers the cap with QUENBRILL_MAX_RASTER_BYTES and the readers then
// refuse them at their header.
TEST(Limits, LoweredPixelCapRefusesSmallFilesDeclaringBigPictures) {
  qbtest::TTempDir dir;
  const long limitKb = MemoryLimitKb(dir.Path());
  struct TBomb {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  const TBomb bombs[] = {
      {"bomb10000.png",
       PngWith(10000, 10000, ZlibZeros(uint64_t(10000) * 10001))},  // 300 MB as 24-bit
      {"bomb8000.jpg", Jpeg(8000, 8000)},                           // 192 MB once decoded to 24-bit
  };
  for (const TBomb& b : bombs) {
    SCOPED_TRACE(b.Name);
    const std::string path = dir.File(b.Name);
    WriteFile(path, b.Bytes);
    const std::vector<std::string> cap{"QUENBRILL_MAX_RASTER_BYTES=67108864"};
    const TChild r = RunCli({"info", path}, dir.Path(), 60, cap);
    std::cout << "[ figures  ] info " << b.Name << " (" << b.Bytes.size()
              << " bytes) with a 64 MiB cap: " << Figures(r) << "\n"
              << r.Err;
    EXPECT_EQ(r.Status, 1) << "read under a 64 MiB cap:\n" << r.Out;
    EXPECT_NE(r.Err.find(b.Name), std::string::npos) << r.Err;
    EXPECT_LT(r.MaxRssKb, limitKb);
    const std::string out = dir.File("out.png");
    const TChild a = RunCli({"apply", path, out}, dir.Path(), 60, cap);
    EXPECT_EQ(a.Status, 1) << a.Err;
    EXPECT_LT(a.MaxRssKb, limitKb);
    EXPECT_FALSE(fs::exists(out));
    // It is the cap that refuses them: by default they are read.
    const TChild d = RunCli({"info", path}, dir.Path(), 60);
    std::cout << "[ figures  ] info " << b.Name << " under the default cap: " << Figures(d) << "\n";
    EXPECT_EQ(d.Status, 0) << d.Err;
  }
}

// The command line's picture-size policy: 2^28 pixels unless told
// otherwise, refused at the header. 131168 x 4096 at 24 bits fits the
// 2 GiB buffer cap, so it is the policy alone that keeps this 5 KB file
// from taking 1.6 GB.
TEST(Limits, PixelLimitRefusesBigPicturesAtTheirHeader) {
  qbtest::TTempDir dir;
  const long limitKb = MemoryLimitKb(dir.Path());
  const std::string forged = dir.File("wide.bmp");
  WriteFile(forged, Bmp(131168, 4096));
  const TChild r = RunCli({"info", forged}, dir.Path(), kHangGuardSeconds);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("wide.bmp"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("131168 x 4096 = 537 M pixels, more than the limit of 268 M; raise it "
                       "with --max-pixels"),
            std::string::npos)
      << r.Err;
  EXPECT_LT(r.MaxRssKb, limitKb);
  const std::string out = dir.File("out.png");
  const TChild a = RunCli({"apply", forged, out}, dir.Path(), kHangGuardSeconds);
  EXPECT_EQ(a.Status, 1);
  EXPECT_NE(a.Err.find("537 M pixels"), std::string::npos) << a.Err;
  EXPECT_FALSE(fs::exists(out));
  // Without the limit the buffer cap is what is left to refuse it.
  const TChild u = RunCli({"info", forged, "--max-pixels", "0"}, dir.Path(), kHangGuardSeconds,
                          {"QUENBRILL_MAX_RASTER_BYTES=67108864"});
  EXPECT_EQ(u.Status, 1);
  EXPECT_NE(u.Err.find("too large"), std::string::npos) << u.Err;
  EXPECT_EQ(u.Err.find("pixels, more than"), std::string::npos) << u.Err;

  // A picture at the limit is read, one pixel over it is not; the option
  // wins over the variable.
  const std::string small = dir.File("small.bmp");
  WriteFile(small, Bmp(8, 8));
  struct TPolicy {
    std::vector<std::string> Args, Env;
    int Status;
  };
  const TPolicy policies[] = {
      {{"--max-pixels", "64"}, {}, 0},
      {{"--max-pixels", "63"}, {}, 1},
      {{}, {"QUENBRILL_MAX_PIXELS=63"}, 1},
      {{"--max-pixels", "64"}, {"QUENBRILL_MAX_PIXELS=63"}, 0},
      {{}, {"QUENBRILL_MAX_PIXELS=64"}, 0},
      {{}, {"QUENBRILL_MAX_PIXELS=many"}, 2},
  };
  for (const TPolicy& p : policies) {
    std::vector<std::string> args{"info", small};
    args.insert(args.end(), p.Args.begin(), p.Args.end());
    const TChild c = RunCli(args, dir.Path(), kHangGuardSeconds, p.Env);
    SCOPED_TRACE(testing::PrintToString(p.Args) + testing::PrintToString(p.Env));
    EXPECT_EQ(c.Status, p.Status) << c.Err;
    if (p.Status == 1) {
      EXPECT_NE(c.Err.find("8 x 8 = 64 pixels, more than the limit of 63"), std::string::npos)
          << c.Err;
    }
  }
}

// The thinnest pictures through the whole conversion and every look.
TEST(Limits, OnePixelAndOnePixelWideStripConvertInEveryStyle) {
  qbtest::TTempDir dir;
  struct TSize {
    int W, H;
  };
  for (const TSize s : {TSize{1, 1}, TSize{1, 60000}, TSize{60000, 1}}) {
    std::string stem = std::to_string(s.W) + "x" + std::to_string(s.H);
    stem.insert(stem.begin(), 'p');
    SCOPED_TRACE(stem);
    TRaster photo;
    MakePhoto(photo, s.W, s.H, 3);
    const std::string in = dir.File(stem + ".png");
    ASSERT_EQ(Save(photo, in), "");
    const std::string out = dir.File(stem + "-looks");
    const TChild r = RunCli({"convert", in, "--all-styles", "-o", out, "--quiet"}, dir.Path(), 120);
    std::cout << "[ figures  ] convert --all-styles " << stem << ": " << Figures(r) << "\n";
    ASSERT_EQ(r.Status, 0) << r.Err;
    const std::vector<std::string> names = ListDir(out);
    EXPECT_EQ(names.size(), 13u);
    for (const std::string& n : names) {
      const TRaster look = Load(out + "/" + n);
      EXPECT_EQ(look.Width(), s.W) << n;
      EXPECT_EQ(look.Height(), s.H) << n;
    }
  }
}

}  // namespace
