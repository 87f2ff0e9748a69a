// Helpers shared by the io tests.
#include "io_testutil.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qbiotest {

// Brings images into one RGBA form, measures how far two of them differ, and obtains reference
// images from decoders run through python3. Rasters are flattened from 24-bit rows stored as b, g,
// r, while the python side writes r, g, b, a directly, so both kinds meet in the same comparison.
// Alpha is read from the source raster, not from the 24-bit copy made for other formats. An empty
// raster gives a 0x0 image. The outside decoders hand their result and error text over in files
// next to the input.
TRGBA ToRGBA(const TRaster& aRaster) {
  TRGBA out;
  if (aRaster.IsEmpty()) return out;
  TRaster rgb;
  const TRaster* src = &aRaster;
  if (aRaster.PixelFormat() != pf24RGB) {
    ConvertRaster(aRaster, rgb, pf24RGB);
    src = &rgb;
  }
  out.Width = src->Width();
  out.Height = src->Height();
  out.Px.resize(size_t(out.Width) * out.Height * 4);
  const TRaster* alpha = aRaster.AlphaChannelOrNull();
  for (int y = 0; y < out.Height; ++y) {
    const uint8_t* s = src->ScanLine(y);
    const uint8_t* a = alpha ? alpha->ScanLine(y) : nullptr;
    for (int x = 0; x < out.Width; ++x) {
      uint8_t* d = out.At(x, y);
      d[0] = s[3 * x + 2];
      d[1] = s[3 * x + 1];
      d[2] = s[3 * x];
      d[3] = a ? a[x] : 255;
    }
  }
  return out;
}

int MaxDiff(const TRGBA& aA, const TRGBA& aB, std::string* aWhere) {
  if (aA.Width != aB.Width || aA.Height != aB.Height) {
    if (aWhere) {
      std::ostringstream s;
      s << "size " << aA.Width << "x" << aA.Height << " vs " << aB.Width << "x" << aB.Height;
      *aWhere = s.str();
    }
    return -1;
  }
  int worst = 0;
  for (int y = 0; y < aA.Height; ++y)
    for (int x = 0; x < aA.Width; ++x) {
      const uint8_t* a = aA.At(x, y);
      const uint8_t* b = aB.At(x, y);
      // A pixel transparent in only one image is still compared, so alpha 0 against 255 counts as
      // a difference of 255.
      if (a[3] == 0 && b[3] == 0) continue;
      for (int c = 0; c < 4; ++c) {
        const int d = std::abs(int(a[c]) - int(b[c]));
        // Strictly greater, so on a tie aWhere keeps the earlier pixel in row order.
        if (d > worst) {
          worst = d;
          if (aWhere) {
            std::ostringstream s;
            s << "(" << x << "," << y << ") channel " << c << ": " << int(a[c]) << " vs "
              << int(b[c]);
            *aWhere = s.str();
          }
        }
      }
    }
  return worst;
}

std::vector<uint8_t> ReadFile(const std::string& aPath) {
  // A path that cannot be opened gives an empty vector, not an exception.
  std::ifstream f(aPath, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& aPath, const std::vector<uint8_t>& aData) {
  std::ofstream f(aPath, std::ios::binary);
  f.write(reinterpret_cast<const char*>(aData.data()), std::streamsize(aData.size()));
}

namespace {
// Makes one shell word of s: a quote inside closes the string, adds an escaped quote and opens it
// again, so a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
}  // namespace

bool PillowAvailable() {
  // The static is set on the first call, so python3 starts once per process however many tests
  // ask.
  static const int ok = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  return ok;
}

bool DecodeWithPillow(const std::string& aPath, TRGBA& aOut, std::string* aError, bool aMagick) {
  std::string raw = aPath;
  raw.append(".rgba");
  std::string err = aPath;
  err.append(".err");
  // The script stands in single quotes for the shell, so it may use only double quotes itself. It
  // writes the size as text and then the raw pixels, for example "4 3 " followed by 48 bytes.
  std::string cmd =
      "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "im.load(); im = im.convert(\"RGBA\"); open(sys.argv[2], \"wb\").write(b\"%d %d \" % "
      "im.size + im.tobytes())' ";
  if (aMagick) {
    // ImageMagick scales 16-bit samples to 8 bits (Pillow clips them).
    cmd =
        "/usr/bin/python3 -c 'import sys, subprocess; p = subprocess.run([\"convert\", "
        "sys.argv[1] + \"[0]\", \"-depth\", \"8\", \"RGBA:-\"], capture_output=True, "
        "check=True); i = subprocess.run([\"identify\", \"-format\", \"%w %h \", "
        "sys.argv[1] + \"[0]\"], capture_output=True, check=True); "
        "open(sys.argv[2], \"wb\").write(i.stdout + p.stdout)' ";
  }
  cmd.append(Quote(aPath)).append(" ").append(Quote(raw)).append(" 2>").append(Quote(err));
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    if (aError) {
      const std::vector<uint8_t> e = ReadFile(err);
      *aError = std::string(e.begin(), e.end());
    }
    return false;
  }
  const std::vector<uint8_t> data = ReadFile(raw);
  std::remove(raw.c_str());
  std::remove(err.c_str());
  int w = 0, h = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char*>(data.data()), "%d %d %n", &w, &h, &used) < 2)
    return false;
  // The header length plus four bytes a pixel must account for the whole file: 4 + 48 = 52 for a
  // 4x3 image. aOut is not touched before this holds.
  if (data.size() != size_t(used) + size_t(w) * h * 4) return false;
  aOut.Width = w;
  aOut.Height = h;
  aOut.Px.assign(data.begin() + used, data.end());
  return true;
}

bool LoadMemory(const std::vector<uint8_t>& aData, TRaster& aOut, int aFileType,
                TIOParams* aParams) {
  TImageIO io(&aOut);
  if (aParams) io.Params.Assign(*aParams);
  io.LoadFromMemory(TBytes(aData.data(), aData.size()), aFileType);
  // Parameters go in before the load and come back after it, so aParams ends up describing the
  // file that was read.
  if (aParams) aParams->Assign(io.Params);
  return io.Aborting();
}

std::vector<TChunk> Chunks(const std::vector<uint8_t>& aFile) {
  std::vector<TChunk> out;
  // After the 8-byte signature, a chunk takes 12 bytes besides its data: length, type and CRC. A
  // 13-byte IHDR at 8 puts the next chunk at 33.
  for (size_t at = 8; at + 12 <= aFile.size();) {
    const uint32_t len = BE32(&aFile[at]);
    TChunk c{std::string(aFile.begin() + long(at) + 4, aFile.begin() + long(at) + 8), {}};
    c.Data.assign(aFile.begin() + long(at) + 8, aFile.begin() + long(at) + 8 + long(len));
    out.push_back(std::move(c));
    at += 12 + len;
  }
  return out;
}

}  // namespace qbiotest
