// Where the MCU rows of a scan without restart intervals start, found by
// parsing its Huffman codes in pieces at once, and the stand-alone streams
// cut there (see jpegstrips.h).
//
// A JPEG decoder is only ever in one of a few states between two codes: at
// which block of the MCU, at which coefficient of the block. Its path
// through the bits is fixed by where it starts, and two paths that are ever
// at the same bit at the start of an MCU go on together. A parse started at
// a guess therefore falls into the true path within a few codes in practice
// (Huffman codes synchronise), and a piece's parse is known to be on it from
// the first MCU start the piece before it also reaches. DC values do not
// steer the parse, so each piece adds up its DC differences from its own
// start and the true predictors follow once the pieces are joined.
#include <algorithm>
#include <cstring>

#include "core/parallel.h"
#include "io/jpegstrips.h"

namespace {

constexpr int kFastBits = 11;
// Bytes of zeros behind the data: more than any one block can take
// (64 codes of 16 bits with 15 extra bits each), so that a block parsed
// into the end only reads zeros before its end is checked.
constexpr size_t kTailBytes = 512;
// The most blocks in an MCU of an interleaved scan.
constexpr int kMaxBlocksInMcu = 10;
// Pieces hold at least this much data.
constexpr size_t kMinPieceBytes = 64;

// A Huffman table for parsing: codes of up to kFastBits bits by lookup,
// longer ones by the largest code of each length, as canonical codes allow.
struct TTable {
  uint8_t FastLength[1 << kFastBits] = {};  // 0: the code is longer
  uint8_t FastValue[1 << kFastBits] = {};
  // AC tables: the code and its extra bits together when they fit in
  // kFastBits (AcLength 0 otherwise), and how far the coefficient index
  // moves on (0 for the end of the block).
  uint8_t AcLength[1 << kFastBits] = {};
  uint8_t AcStep[1 << kFastBits] = {};
  int32_t MaxCode[17] = {};  // -1 when no code has that length
  int32_t ValueOffset[17] = {};
  uint8_t Values[256] = {};
  // For coding DC values again: the code of each category (length 0: none).
  uint16_t Code[16] = {};
  uint8_t CodeLength[16] = {};
};

// The tables as the decoder derives them; false where it refuses one: too
// many codes of a length to stay clear of the all-ones code, or a DC value
// above 15.
bool BuildTable(const TJpegScanLayout::THuffmanTable& aIn, bool aDc, TTable& aOut) {
  if (!aIn.Defined) return false;
  uint32_t code = 0;
  size_t k = 0;
  uint16_t codes[256];
  uint8_t lengths[256];
  for (int l = 1; l <= 16; ++l) {
    const int n = aIn.Counts[l - 1];
    aOut.ValueOffset[l] = int32_t(k) - int32_t(code);
    for (int i = 0; i < n; ++i, ++k, ++code) {
      codes[k] = uint16_t(code);
      lengths[k] = uint8_t(l);
    }
    aOut.MaxCode[l] = n > 0 ? int32_t(code) - 1 : -1;
    if (code >= (uint32_t(1) << l)) return false;
    code <<= 1;
  }
  if (k != aIn.Values.size()) return false;
  for (size_t i = 0; i < k; ++i) {
    const uint8_t v = aIn.Values[i];
    aOut.Values[i] = v;
    if (aDc) {
      if (v > 15) return false;
      aOut.Code[v] = codes[i];
      aOut.CodeLength[v] = lengths[i];
    }
    if (lengths[i] > kFastBits) continue;
    const int shift = kFastBits - lengths[i];
    for (uint32_t e = uint32_t(codes[i]) << shift; e < uint32_t(codes[i] + 1) << shift; ++e) {
      aOut.FastLength[e] = lengths[i];
      aOut.FastValue[e] = v;
      const int s = v & 15, r = v >> 4;
      if (lengths[i] + s <= kFastBits) {
        aOut.AcLength[e] = uint8_t(lengths[i] + s);
        aOut.AcStep[e] = uint8_t(s ? r + 1 : r == 15 ? 16 : 0);
      }
    }
  }
  return true;
}

// The next 57 bits or more at bit aPos, first bit highest.
inline uint64_t Peek(const uint8_t* aBits, uint64_t aPos) {
  uint64_t w;
  std::memcpy(&w, aBits + (aPos >> 3), 8);
  return __builtin_bswap64(w) << (aPos & 7);
}

// Reads codes from a window of the next 57 or more bits, loaded again
// before a code and its extra bits (31 bits at most) could run past it.
struct TReader {
  const uint8_t* Bits;
  uint64_t Base;  // bit position of the window's top bit
  uint64_t Window;
  int Used = 0;

  TReader(const uint8_t* aBits, uint64_t aPos)
      : Bits(aBits), Base(aPos), Window(Peek(aBits, aPos)) {}
  uint64_t Pos() const { return Base + uint64_t(Used); }
  // The window from the current position on, with at least 31 bits.
  uint64_t Next() {
    if (Used > 26) {
      Base += uint64_t(Used);
      Window = Peek(Bits, Base);
      Used = 0;
    }
    return Window << Used;
  }
};

// The code at the top of aWord: its length (0 when no code matches) and value.
inline int DecodeCode(const TTable& aTable, uint64_t aWord, int& aValue) {
  const unsigned fast = unsigned(aWord >> (64 - kFastBits));
  if (aTable.FastLength[fast]) {
    aValue = aTable.FastValue[fast];
    return aTable.FastLength[fast];
  }
  for (int l = kFastBits + 1; l <= 16; ++l) {
    const int32_t code = int32_t(aWord >> (64 - l));
    if (code <= aTable.MaxCode[l]) {
      aValue = aTable.Values[code + aTable.ValueOffset[l]];
      return l;
    }
  }
  return 0;
}

// The value of aBits extra bits of category aBits (JPEG's sign extension).
inline int Extend(uint32_t aValue, int aBits) {
  return aValue < (uint32_t(1) << (aBits - 1)) ? int(aValue) - int((uint32_t(1) << aBits) - 1)
                                               : int(aValue);
}

enum class TParse { Ok, Bad, End };

struct TParser {
  const uint8_t* Bits;
  uint64_t BitCount;
  int Components;
  int Blocks[4];
  const TTable* Dc[4];
  const TTable* Ac[4];

  // One block's DC code and extra bits: false on a bad code.
  static bool ReadDc(const TTable& aTable, TReader& aIn, int& aDiff) {
    const uint64_t w = aIn.Next();
    int s = 0;
    const int len = DecodeCode(aTable, w, s);
    if (len == 0) return false;
    aDiff = s == 0 ? 0 : Extend(uint32_t((w << len) >> (64 - s)), s);
    aIn.Used += len + s;
    return true;
  }

  // The AC codes of one block, as the decoder walks them: each code moves
  // the coefficient index on by its run and one (a run of 16 for ZRL),
  // until the end-of-block code or the 63rd coefficient.
  static bool SkipAc(const TTable& aTable, TReader& aIn) {
    for (int k = 1; k < 64;) {
      const uint64_t w = aIn.Next();
      const unsigned fast = unsigned(w >> (64 - kFastBits));
      if (aTable.AcLength[fast]) {
        aIn.Used += aTable.AcLength[fast];
        const int step = aTable.AcStep[fast];
        if (step == 0) return true;
        k += step;
        continue;
      }
      int v = 0;
      const int len = DecodeCode(aTable, w, v);
      if (len == 0) return false;
      const int s = v & 15, r = v >> 4;
      aIn.Used += len + s;
      if (s)
        k += r + 1;
      else if (r == 15)
        k += 16;
      else
        return true;
    }
    return true;
  }

  // One MCU from aPos, adding its DC differences to aDc. End when it runs
  // past the data, or fails where only the last byte's padding is left.
  TParse Mcu(uint64_t& aPos, uint16_t* aDc) const {
    const uint64_t start = aPos;
    TReader in(Bits, aPos);
    for (int c = 0; c < Components; ++c) {
      for (int b = 0; b < Blocks[c]; ++b) {
        int diff = 0;
        if (!ReadDc(*Dc[c], in, diff) || !SkipAc(*Ac[c], in))
          return start + 8 > BitCount ? TParse::End : TParse::Bad;
        if (in.Pos() > BitCount) return TParse::End;
        aDc[c] = uint16_t(aDc[c] + uint16_t(diff));
      }
    }
    aPos = in.Pos();
    return TParse::Ok;
  }
};

// One piece's parse: the MCU starts it found from its last guess on, each
// with the DC sums before it; where it stopped (the first MCU start at or
// past its end, or where the data ended) with the sums there; and its run
// on into the pieces after it, up to where it met one of their parses.
struct TPiece {
  uint64_t Begin = 0, End = 0;
  bool Failed = false;  // the first piece met a bad code
  std::vector<uint64_t> Pos;
  std::vector<uint16_t> Dc;
  uint64_t StopPos = 0;
  uint16_t StopDc[4] = {};
  bool DataEnded = false;

  std::vector<uint64_t> RunPos;
  std::vector<uint16_t> RunDc;
  int JoinPiece = -1;  // -1: the run met no piece
  size_t JoinIndex = 0;
  uint16_t JoinDc[4] = {};
  uint64_t RunStop = 0;
  bool RunFailed = false;

  uint64_t At(size_t aIndex) const { return aIndex < Pos.size() ? Pos[aIndex] : StopPos; }
  const uint16_t* DcAt(size_t aIndex) const {
    return aIndex < Pos.size() ? &Dc[aIndex * 4] : StopDc;
  }
};

// Parses the MCU at aPos. When it parses, records it (its start, and the
// sums before it) and moves aPos and aDc past it; else aPos stays.
TParse Step(const TParser& aParser, uint64_t& aPos, uint16_t* aDc, std::vector<uint64_t>& aStarts,
            std::vector<uint16_t>& aSums) {
  const uint64_t start = aPos;
  uint16_t next[4];
  std::memcpy(next, aDc, sizeof next);
  const TParse r = aParser.Mcu(aPos, next);
  if (r != TParse::Ok) {
    aPos = start;
    return r;
  }
  aStarts.push_back(start);
  aSums.insert(aSums.end(), aDc, aDc + 4);
  std::memcpy(aDc, next, sizeof next);
  return r;
}

void ParsePiece(const TParser& aParser, bool aFirst, TPiece& aPiece) {
  uint64_t pos = aPiece.Begin;
  uint16_t dc[4] = {};
  while (pos < aPiece.End) {
    const TParse r = Step(aParser, pos, dc, aPiece.Pos, aPiece.Dc);
    if (r == TParse::End) {
      aPiece.DataEnded = true;
      break;
    }
    if (r == TParse::Bad) {
      if (aFirst) {
        aPiece.Failed = true;
        return;
      }
      // Not an MCU start after all: guess again one bit on.
      aPiece.Pos.clear();
      aPiece.Dc.clear();
      std::memset(dc, 0, sizeof dc);
      ++pos;
    }
  }
  aPiece.StopPos = pos;
  std::memcpy(aPiece.StopDc, dc, sizeof dc);
}

// Runs piece aIndex's parse on from where it stopped until it reaches a
// position a later piece's parse has, or the end of the data.
void RunOn(const TParser& aParser, std::vector<TPiece>& aPieces, size_t aIndex) {
  TPiece& p = aPieces[aIndex];
  uint64_t pos = p.StopPos;
  uint16_t dc[4];
  std::memcpy(dc, p.StopDc, sizeof dc);
  size_t t = aIndex + 1, j = 0;
  for (;;) {
    if (t < aPieces.size()) {
      const TPiece& q = aPieces[t];
      while (j < q.Pos.size() && q.Pos[j] < pos) ++j;
      if (q.At(j) < pos) {  // past all of that piece
        ++t;
        j = 0;
        continue;
      }
      if (q.At(j) == pos) {
        p.JoinPiece = int(t);
        p.JoinIndex = j;
        std::memcpy(p.JoinDc, dc, sizeof dc);
        break;
      }
    }
    const TParse r = Step(aParser, pos, dc, p.RunPos, p.RunDc);
    if (r == TParse::End) break;
    if (r == TParse::Bad) {
      p.RunFailed = true;
      break;
    }
  }
  p.RunStop = pos;
}

// The data of the scan without its stuffed zero bytes, as the decoder
// reads it, and zeros behind it; false for any other marker or fill byte.
bool Unstuff(const uint8_t* aData, const TJpegScanLayout& aLayout, std::vector<uint8_t>& aOut) {
  const uint8_t* at = aData + aLayout.ScanStart;
  const uint8_t* const end = aData + aLayout.ScanEnd;
  aOut.clear();
  aOut.reserve(size_t(end - at) + kTailBytes);
  while (at < end) {
    const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(at, 0xFF, size_t(end - at)));
    if (!ff) ff = end;
    aOut.insert(aOut.end(), at, ff);
    if (ff == end) break;
    at = ff + 1;
    // Only a stuffed zero may follow; ReadJpegScanLayout left the fill bytes
    // before EOI out already, and fill bytes before a stuffed zero are read one way
    // by the decoder's fast path and another by its careful one.
    if (at == end || *at != 0x00) return false;
    aOut.push_back(0xFF);
    ++at;
  }
  aOut.insert(aOut.end(), kTailBytes, 0);
  return true;
}

// The DC category of aValue: the bits of its magnitude.
int Category(int aValue) {
  const unsigned m = unsigned(aValue < 0 ? -aValue : aValue);
  return m == 0 ? 0 : 32 - __builtin_clz(m);
}

// Writes bits, first bit highest, as entropy-coded bytes: every 0xFF is
// followed by a stuffed zero.
struct TBitWriter {
  std::vector<uint8_t>& Out;
  uint64_t Acc = 0;
  int Count = 0;

  void Put(uint32_t aBits, int aLength) {
    if (aLength == 0) return;
    Acc = (Acc << aLength) | (aBits & ((uint64_t(1) << aLength) - 1));
    Count += aLength;
    while (Count >= 8) {
      Count -= 8;
      const uint8_t b = uint8_t(Acc >> Count);
      Out.push_back(b);
      if (b == 0xFF) Out.push_back(0x00);
    }
  }
  void Copy(const uint8_t* aBits, uint64_t aFrom, uint64_t aTo) {
    for (; aFrom + 32 <= aTo; aFrom += 32) Put(uint32_t(Peek(aBits, aFrom) >> 32), 32);
    if (aFrom < aTo) {
      const int n = int(aTo - aFrom);
      Put(uint32_t(Peek(aBits, aFrom) >> (64 - n)), n);
    }
  }
  // Pads the last byte with one bits, as encoders do.
  void Finish() {
    if (Count > 0) Put(0xFF, 8 - Count);
  }
};

struct TTables {
  TTable Dc[4], Ac[4];
};

bool MakeParser(const TJpegScanLayout& aLayout, const uint8_t* aBits, uint64_t aBitCount,
                TTables& aTables, TParser& aOut) {
  const int n = aLayout.Components;
  if (n < 1 || n > 4) return false;
  int blocks = 0;
  for (int c = 0; c < n; ++c) blocks += aLayout.Scan[c].Blocks;
  if (n > 1 && blocks > kMaxBlocksInMcu) return false;
  bool builtDc[4] = {}, builtAc[4] = {};
  aOut = TParser{aBits, aBitCount, n, {}, {}, {}};
  for (int c = 0; c < n; ++c) {
    const int d = aLayout.Scan[c].Dc, a = aLayout.Scan[c].Ac;
    if (!builtDc[d] && !BuildTable(aLayout.DcTables[d], true, aTables.Dc[d])) return false;
    if (!builtAc[a] && !BuildTable(aLayout.AcTables[a], false, aTables.Ac[a])) return false;
    builtDc[d] = builtAc[a] = true;
    aOut.Blocks[c] = aLayout.Scan[c].Blocks;
    aOut.Dc[c] = &aTables.Dc[d];
    aOut.Ac[c] = &aTables.Ac[a];
  }
  return true;
}

// Whether the first MCU of row aRow can start a stream: the DC value of
// each component's first block, against a predictor of 0, has a code.
bool CanStartAt(const TParser& aParser, const TJpegScanLayout& aLayout, int aRow) {
  TReader in(aParser.Bits, aLayout.RowBits[size_t(aRow)]);
  const int n = aLayout.Components;
  for (int c = 0; c < n; ++c) {
    for (int b = 0; b < aParser.Blocks[c]; ++b) {
      int diff = 0;
      if (!aParser.ReadDc(*aParser.Dc[c], in, diff)) return false;
      if (b == 0) {
        const int v = int16_t(uint16_t(aLayout.RowDc[size_t(aRow) * size_t(n) + size_t(c)] + diff));
        const int cat = Category(v);
        if (cat > 15 || aParser.Dc[c]->CodeLength[cat] == 0) return false;
      }
      if (!aParser.SkipAc(*aParser.Ac[c], in)) return false;
    }
  }
  return true;
}

}  // namespace

bool FindJpegRowStarts(const uint8_t* aData, TJpegScanLayout& aLayout, int aPieces) {
  TJpegScanLayout& l = aLayout;
  if (l.RestartInterval != 0 || l.ScanEnd <= l.ScanStart || l.McusPerRow <= 0 || l.McuRows <= 0)
    return false;
  if (!Unstuff(aData, l, l.Bits)) return false;
  const size_t bytes = l.Bits.size() - kTailBytes;
  l.BitCount = uint64_t(bytes) * 8;
  TTables tables;
  TParser parser;
  if (!MakeParser(l, l.Bits.data(), l.BitCount, tables, parser)) return false;

  const size_t count = std::clamp<size_t>(size_t(std::max(aPieces, 1)), 1,
                                          std::max<size_t>(1, bytes / kMinPieceBytes));
  std::vector<TPiece> pieces(count);
  for (size_t i = 0; i < count; ++i) {
    pieces[i].Begin = uint64_t(bytes * i / count) * 8;
    pieces[i].End = i + 1 < count ? uint64_t(bytes * (i + 1) / count) * 8 : l.BitCount;
  }
  ParallelFor(0, int(count), 1, [&](int a, int b) {
    for (int i = a; i < b; ++i) ParsePiece(parser, i == 0, pieces[size_t(i)]);
  });
  if (pieces[0].Failed) return false;
  ParallelFor(0, int(count) - 1, 1, [&](int a, int b) {
    for (int i = a; i < b; ++i)
      if (!pieces[size_t(i)].DataEnded) RunOn(parser, pieces, size_t(i));
  });

  // Follow the true parse from the first piece through the joins, taking
  // the row starts and the predictors there.
  const int n = l.Components;
  const uint64_t m = uint64_t(l.McusPerRow), total = m * uint64_t(l.McuRows);
  l.RowBits.assign(size_t(l.McuRows) + 1, 0);
  l.RowDc.assign(size_t(l.McuRows) * size_t(n), 0);
  uint64_t g = 0, endBit = 0;
  uint16_t base[4] = {}, truth[4] = {};  // the sums and the predictors where the piece was joined
  auto take = [&](uint64_t aPos, const uint16_t* aSums) {
    if (g < total && g % m == 0) {
      l.RowBits[size_t(g / m)] = aPos;
      for (int c = 0; c < n; ++c)
        l.RowDc[size_t(g / m) * size_t(n) + size_t(c)] = uint16_t(truth[c] + aSums[c] - base[c]);
    }
    ++g;
  };
  size_t cur = 0, j = 0;
  for (;;) {
    const TPiece& p = pieces[cur];
    std::memcpy(base, p.DcAt(j), sizeof base);
    for (size_t i = j; i < p.Pos.size(); ++i) take(p.Pos[i], &p.Dc[i * 4]);
    if (cur + 1 == count || p.DataEnded) {
      if (g == total) endBit = p.StopPos;
      break;
    }
    for (size_t i = 0; i < p.RunPos.size(); ++i) take(p.RunPos[i], &p.RunDc[i * 4]);
    if (p.RunFailed) return false;
    if (p.JoinPiece < 0) {
      if (g == total) endBit = p.RunStop;
      break;
    }
    for (int c = 0; c < n; ++c) truth[c] = uint16_t(truth[c] + p.JoinDc[c] - base[c]);
    cur = size_t(p.JoinPiece);
    j = p.JoinIndex;
  }
  // Exactly the picture's MCUs, and after them only the last byte's padding.
  if (g != total || endBit > l.BitCount || l.BitCount - endBit >= 8) return false;
  l.RowBits[size_t(l.McuRows)] = endBit;

  l.RowStarts.assign(size_t(l.McuRows), 0);
  l.RowStarts[0] = 1;
  for (int r = 1; r < l.McuRows; ++r) l.RowStarts[size_t(r)] = CanStartAt(parser, l, r) ? 1 : 0;
  l.AlignedRows = 1;
  return true;
}

std::vector<int> JpegReadStrips(const TJpegScanLayout& aLayout, int aStrips) {
  const TJpegScanLayout& l = aLayout;
  const int rows = l.McuRows, minRows = kJpegReadStripMcuRows;
  std::vector<int> starts{0};
  if (rows <= 0) return starts;
  const int n = std::clamp(aStrips, 1, std::max(1, rows / minRows));
  if (l.RestartInterval != 0 || l.RowBits.size() != size_t(rows) + 1) {
    const int unit = std::max(l.AlignedRows, 1);
    const int each = ((std::max((rows + n - 1) / n, minRows) + unit - 1) / unit) * unit;
    for (int r = each; r < rows; r += each) starts.push_back(r);
  } else {
    const uint64_t pixels = uint64_t(l.Width) * uint64_t(l.McuHeight);
    auto cost = [&](int aRow) { return l.RowBits[size_t(aRow)] + pixels * uint64_t(aRow); };
    const uint64_t total = cost(rows);
    for (int k = 1; k < n; ++k) {
      const uint64_t goal = total / uint64_t(n) * uint64_t(k);
      int r = std::max(starts.back() + minRows, 1);
      while (r < rows && cost(r) < goal) ++r;
      if (r > rows - minRows) break;
      starts.push_back(r);
    }
  }
  starts.push_back(rows);
  return starts;
}

int JpegStreamTop(const TJpegScanLayout& aLayout, int aFirstRow) {
  if (aFirstRow <= 0) return 0;
  if (aLayout.RestartInterval != 0) return std::max(0, aFirstRow - aLayout.AlignedRows);
  int r = std::min(aFirstRow, int(aLayout.RowStarts.size())) - 1;
  while (r > 0 && !aLayout.RowStarts[size_t(r)]) --r;
  return std::max(r, 0);
}

bool MakeJpegRowStream(const TJpegScanLayout& aLayout, int aFirstRow, int aEndRow,
                       std::vector<uint8_t>& aOut) {
  const TJpegScanLayout& l = aLayout;
  if (aFirstRow < 0 || aFirstRow >= aEndRow || aFirstRow >= l.McuRows ||
      l.RowStarts.size() != size_t(l.McuRows) || !l.RowStarts[size_t(aFirstRow)])
    return false;
  TTables tables;
  TParser parser;
  if (!MakeParser(l, l.Bits.data(), l.BitCount, tables, parser)) return false;
  const int bottom = std::min(aEndRow, l.McuRows);
  const uint64_t from = l.RowBits[size_t(aFirstRow)], to = l.RowBits[size_t(bottom)];
  const int height = l.Height - aFirstRow * l.McuHeight;

  aOut = l.Header;
  aOut[l.HeightAt] = uint8_t(height >> 8);
  aOut[l.HeightAt + 1] = uint8_t(height);
  aOut.reserve(aOut.size() + size_t((to - from) / 8) * 101 / 100 + 16);
  TBitWriter out{aOut};
  // The first MCU: each component's first DC difference becomes its value.
  TReader in(l.Bits.data(), from);
  uint64_t pos = from;
  for (int c = 0; c < l.Components; ++c) {
    for (int b = 0; b < parser.Blocks[c]; ++b) {
      const uint64_t block = in.Pos();
      int diff = 0;
      if (!parser.ReadDc(*parser.Dc[c], in, diff)) return false;
      const uint64_t ac = in.Pos();
      if (!parser.SkipAc(*parser.Ac[c], in)) return false;
      pos = in.Pos();
      if (b > 0) {
        out.Copy(l.Bits.data(), block, pos);
        continue;
      }
      const TTable& t = *parser.Dc[c];
      const int v =
          int16_t(uint16_t(l.RowDc[size_t(aFirstRow) * size_t(l.Components) + size_t(c)] + diff));
      const int cat = Category(v);
      if (cat > 15 || t.CodeLength[cat] == 0) return false;
      out.Put(t.Code[cat], t.CodeLength[cat]);
      if (cat > 0) out.Put(uint32_t(v < 0 ? v - 1 : v), cat);
      out.Copy(l.Bits.data(), ac, pos);
    }
  }
  if (pos > to) return false;
  out.Copy(l.Bits.data(), pos, to);
  out.Finish();
  aOut.push_back(0xFF);
  aOut.push_back(0xD9);
  return true;
}
