// Every file of the third-party corpus, judged by its manifest row: valid
// files decode (and match their reference), files to reject set Aborting,
// and nothing crashes.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/testutil.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

struct TRow {
  std::map<std::string, std::string> F;
  const std::string& operator[](const std::string& k) const {
    static const std::string empty;
    auto it = F.find(k);
    return it == F.end() ? empty : it->second;
  }
};

std::vector<TRow> ReadManifest(const std::string& aPath) {
  std::ifstream in(aPath);
  std::vector<TRow> rows;
  std::string line;
  std::vector<std::string> keys;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      const size_t tab = s.find('\t', start);
      out.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    return out;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> cells = split(line);
    if (keys.empty()) {
      for (std::string& c : cells) keys.push_back(c.substr(0, c.find(' ')));  // short names
      continue;
    }
    TRow r;
    for (size_t i = 0; i < keys.size() && i < cells.size(); ++i) r.F[keys[i]] = cells[i];
    rows.push_back(std::move(r));
  }
  return rows;
}

// A reference image: PNG through our own reader, PPM/PGM by hand, or the
// first frame of a gif-test-suite .conf (raw RGBA).
bool LoadReference(const std::string& aPath, TRGBA& aOut, std::string& aWhy) {
  const std::string ext = ExtractFileExt(aPath);
  if (ext == ".png") {
    TRaster r;
    TImageIO io(&r);
    io.LoadFromFile(aPath);
    if (io.Aborting()) {
      aWhy = "reference unreadable: " + io.LastError();
      return false;
    }
    aOut = ToRGBA(r);
    return true;
  }
  if (ext == ".ppm" || ext == ".pgm") {
    std::ifstream f(aPath, std::ios::binary);
    std::string magic;
    int values[3] = {0, 0, 0};
    f >> magic;
    for (int& v : values) {
      while (f >> std::ws && f.peek() == '#') f.ignore(1 << 20, '\n');  // comment lines
      f >> v;
    }
    f.get();
    const int w = values[0], h = values[1], maxv = values[2];
    const int ch = magic == "P6" ? 3 : 1;
    const int bps = maxv > 255 ? 2 : 1;
    std::vector<uint8_t> data(size_t(w) * h * ch * bps);
    f.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    aOut.Width = w;
    aOut.Height = h;
    aOut.Px.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i)
      for (int c = 0; c < 4; ++c) {
        if (c == 3) {
          aOut.Px[i * 4 + 3] = 255;
          continue;
        }
        const size_t at = (i * ch + (ch == 3 ? c : 0)) * bps;
        aOut.Px[i * 4 + c] = data[at];  // the high byte of 16-bit samples
      }
    return true;
  }
  if (ext == ".conf") {
    std::ifstream f(aPath);
    std::string line, pixels;
    int w = 0, h = 0;
    bool inFrame0 = false;
    while (std::getline(f, line)) {
      if (line.rfind("width = ", 0) == 0) w = std::stoi(line.substr(8));
      if (line.rfind("height = ", 0) == 0) h = std::stoi(line.substr(9));
      if (line == "[frame0]")
        inFrame0 = true;
      else if (!line.empty() && line[0] == '[')
        inFrame0 = false;
      if (inFrame0 && line.rfind("pixels = ", 0) == 0) pixels = line.substr(9);
    }
    const std::string dir = aPath.substr(0, aPath.find_last_of('/') + 1);
    const std::vector<uint8_t> raw = ReadFile(dir + pixels);
    if (pixels.empty() || raw.size() != size_t(w) * h * 4) {
      aWhy = "conf without frame0 pixels";
      return false;
    }
    aOut.Width = w;
    aOut.Height = h;
    aOut.Px = raw;
    return true;
  }
  aWhy = "unknown reference type " + ext;
  return false;
}

std::vector<std::string> ReferenceFiles(const TRow& aRow) {
  std::vector<std::string> out;
  std::string ref = aRow["reference"];
  if (ref.empty()) return out;
  if (aRow["ref_kind"] == "frames") ref = ref.substr(0, ref.find(' '));  // first frame
  std::stringstream ss(ref);
  std::string item;
  while (std::getline(ss, item, '|')) {
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The JPEG tolerance: the independent decoders' own spread plus 2, or 10.
int ApproxTolerance(const TRow& aRow) {
  const std::string& text = aRow["ref_check"];
  int best = -1;
  for (size_t at = text.find('='); at != std::string::npos; at = text.find('=', at + 1)) {
    if (at + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at + 1]))) continue;
    const int v = std::atoi(text.c_str() + at + 1);
    if (best < 0 || v < best) best = v;
  }
  return (best < 0 ? 8 : best) + 2;
}

// aText holds aWord with no letter or digit right before or after it.
bool HasWord(const std::string& aText, const std::string& aWord) {
  for (size_t at = aText.find(aWord); at != std::string::npos; at = aText.find(aWord, at + 1)) {
    const bool before = at > 0 && std::isalnum(static_cast<unsigned char>(aText[at - 1]));
    const size_t end = at + aWord.size();
    const bool after = end < aText.size() && std::isalnum(static_cast<unsigned char>(aText[end]));
    if (!before && !after) return true;
  }
  return false;
}

// "16-bit", "16 bpp", "16 bps", "16 bits": a sample or pixel depth of aBits.
bool HasDepth(const std::string& aText, const char* aBits) {
  for (const char* unit : {"-bit", " bpp", " bps", " bit", "-bpp"})
    if (HasWord(aText, std::string(aBits) + unit)) return true;
  return false;
}

// Compares with the rules of this system where they differ on purpose from
// a reference decoder. Returns an empty string when it matches.
std::string Judge(const TRow& aRow, const TRaster& aGot, const TIOParams& aParams, TRGBA aRef) {
  TRGBA got = ToRGBA(aGot);
  const std::string& variant = aRow["variant"];
  const bool bmp = aRow["format"] == "bmp";
  int tol = 0;
  if (aRow["ref_kind"] == "approx") tol = ApproxTolerance(aRow);
  if (HasDepth(variant, "16") || HasDepth(variant, "15"))
    tol = std::max(tol, 1);  // 16-bit reduction, 5/6-bit expansion
  if (got.Width != aRef.Width || got.Height != aRef.Height) {
    // EXIF orientation is a setting, off by default.
    if (aRow["format"] == "jpeg" && got.Width == aRef.Height && got.Height == aRef.Width) return "";
    return "size " + std::to_string(got.Width) + "x" + std::to_string(got.Height) + ", reference " +
           std::to_string(aRef.Width) + "x" + std::to_string(aRef.Height);
  }
  if (bmp) {
    // The fourth byte of a 32-bit file is ignored by default.
    for (size_t i = 3; i < got.Px.size(); i += 4) got.Px[i] = aRef.Px[i] = 255;
    if (HasWord(variant, "16 bpp")) {
      // Channels are shifted, not replicated: 5-bit 31 becomes 248, so ours
      // may sit below the reference by up to what the missing low bits
      // hold (plus the reference's own +-1).
      int width[3] = {5, 5, 5};
      for (int c = 0; c < 3; ++c) {
        const std::string key = std::string(1, "RGB"[c]) + "=";
        const size_t at = variant.find(key);
        if (at == std::string::npos || at + 10 > variant.size()) continue;
        const uint32_t m = uint32_t(std::stoul(variant.substr(at + 2, 8), nullptr, 16));
        width[c] = m ? 32 - std::countr_zero(m) - std::countl_zero(m) : 8;
      }
      for (size_t i = 0; i < got.Px.size(); ++i) {
        if (i % 4 == 3) continue;
        const int d = int(aRef.Px[i]) - int(got.Px[i]);
        if (d < -1 || d > (255 >> std::min(width[i % 4], 8)) + 1)
          return "16-bit channel " + std::to_string(got.Px[i]) + " vs reference " +
                 std::to_string(aRef.Px[i]);
      }
      return "";
    }
    if (HasWord(variant, "1 bpp") && aParams.ColorMapCount >= 1) {
      // Black and white whatever the palette: the reference's colour says
      // which palette entry, the entry's index says black or white.
      const std::vector<TRGB>& pal = aParams.ColorMap;
      const bool invert =
          pal.size() == 2 && pal[0] == TRGB{255, 255, 255} && pal[1] == TRGB{0, 0, 0};
      for (int y = 0; y < aRef.Height; ++y)
        for (int x = 0; x < aRef.Width; ++x) {
          uint8_t* r = aRef.At(x, y);
          for (size_t i = 0; i < pal.size() && i < 2; ++i)
            if (pal[i] == TRGB{r[2], r[1], r[0]}) {
              const uint8_t v = ((invert ? i ^ 1 : i) != 0) ? 255 : 0;
              r[0] = r[1] = r[2] = v;
              break;
            }
        }
    }
  }
  std::string where;
  const int d = MaxDiff(got, aRef, &where);
  if (d > tol)
    return "pixels differ by " + std::to_string(d) + " > " + std::to_string(tol) + " at " + where;
  return "";
}

struct TTally {
  int DecodeOk = 0, DecodeBad = 0, RejectOk = 0, RejectBad = 0, NoCrash = 0, OptDecoded = 0,
      OptRefused = 0, Compared = 0;
};

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, EveryManifestRowBehaves) {
  const std::string dir = qbtest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "third-party corpus not found (set QUENBRILL_CORPUS)";
  const std::vector<TRow> rows = ReadManifest(dir + "/MANIFEST.tsv");
  ASSERT_FALSE(rows.empty()) << "empty manifest in " << dir;
  TTally t;
  int seen = 0;
  for (const TRow& row : rows) {
    if (row["format"] != GetParam()) continue;
    ++seen;
    const std::string file = dir + "/" + row["file"];
    const std::string& expected = row["expected"];
    TRaster got;
    TImageIO io(&got);
    if (FindFileFormat(ExtractFileExt(file)))
      io.LoadFromFile(file);
    else
      io.LoadFromFileAuto(file);
    const bool ok = !io.Aborting() && !got.IsEmpty();
    if (expected == "reject") {
      if (ok) {
        ++t.RejectBad;
        ADD_FAILURE() << row["file"] << ": accepted a file that must be rejected";
      } else {
        ++t.RejectOk;
      }
      continue;
    }
    if (expected == "no-crash") {
      ++t.NoCrash;
      continue;
    }
    if (expected == "optional") {
      ++(ok ? t.OptDecoded : t.OptRefused);
      continue;
    }
    if (!ok) {
      ++t.DecodeBad;
      ADD_FAILURE() << row["file"] << ": failed to decode: " << io.LastError();
      continue;
    }
    const std::vector<std::string> refs = ReferenceFiles(row);
    if (refs.empty() || row["ref_kind"].empty()) {
      ++t.DecodeOk;
      continue;
    }
    std::string failure;
    for (const std::string& ref : refs) {
      TRGBA want;
      std::string why;
      if (!LoadReference(dir + "/" + ref, want, why)) {
        failure = why;
        continue;
      }
      failure = Judge(row, got, io.Params, want);
      if (failure.empty()) break;  // any of the alternates will do
    }
    ++t.Compared;
    if (failure.empty()) {
      ++t.DecodeOk;
    } else {
      ++t.DecodeBad;
      ADD_FAILURE() << row["file"] << " [" << row["ref_kind"] << "]: " << failure;
    }
  }
  if (seen == 0) {
    // A format with a corpus folder must have its rows; one without is new.
    std::error_code ec;
    if (std::filesystem::is_directory(dir + "/" + GetParam(), ec))
      ADD_FAILURE() << "no manifest rows for " << GetParam();
    else
      GTEST_SKIP() << "no corpus files for " << GetParam();
  }
  std::printf(
      "[corpus] %-4s %3d files: decode %d ok (%d compared) %d bad; reject %d ok %d bad; "
      "no-crash %d; optional %d decoded %d refused\n",
      GetParam().c_str(), seen, t.DecodeOk, t.Compared, t.DecodeBad, t.RejectOk, t.RejectBad,
      t.NoCrash, t.OptDecoded, t.OptRefused);
}

// Every format the registry reads; the manifest's format column and the
// corpus folders use the registry's Ids.
std::vector<std::string> ReadableIds() {
  std::vector<std::string> out;
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (f.Codec && f.Codec->Read) out.push_back(f.Id);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, Corpus, testing::ValuesIn(ReadableIds()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
