// Byte-level work for coding a baseline JPEG picture in strips of whole MCU
// rows on the pool. The writer encodes each strip as a picture of its own,
// with one restart interval per MCU row, and joins the strips' entropy-coded
// data into one scan behind the header the normal path wrote. The reader
// finds the restart intervals of a file and cuts from it a stand-alone
// stream for any run of MCU rows that starts at an interval.
// Nothing here calls libjpeg; io/codecs/jpeg.cpp drives the coders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Pictures whose pixels take at least this many bytes are written in strips.
constexpr size_t kJpegStripsFromBytes = size_t(4) << 20;
// Files with restart intervals whose pixels take at least this many bytes
// are read in strips, as many as there are threads, of at least
// kJpegReadStripMcuRows MCU rows each (every strip also decodes one or two
// MCU rows beside it). The pixels are the same bytes either way.
constexpr size_t kJpegReadStripsFromBytes = size_t(1) << 20;
constexpr int kJpegReadStripMcuRows = 8;
// Pixel bytes a written strip holds at least (whole MCU rows, at least one),
// and the most strips a picture is written in. The strips are a function of
// the picture alone, never of the thread count, so the bytes are too.
constexpr size_t kJpegStripBytes = size_t(1) << 20;
constexpr int kJpegMaxStrips = 64;

// MCU rows in one written strip of a picture of aMcuRows MCU rows of
// aMcuRowBytes pixel bytes each.
int JpegWriteStripMcuRows(size_t aMcuRowBytes, int aMcuRows);

// Offset of the first byte of entropy-coded data in a stream that starts
// with SOI: just past the first SOS segment. 0 when the markers up to it
// are not well formed.
size_t JpegScanStart(const uint8_t* aData, size_t aSize);

// Renumbers the restart markers in aSize bytes of entropy-coded data in
// place, the first one found becoming RST(aFirst mod 8), and returns how
// many there were.
int RenumberJpegRestarts(uint8_t* aData, size_t aSize, int aFirst);

// The layout of a file that can be read in strips: one baseline (or
// extended, 8-bit) Huffman scan of every component, with restart markers
// all present and in order, ending in EOI.
struct TJpegScanLayout {
  int Width = 0, Height = 0;
  int McuWidth = 8, McuHeight = 8;  // pixels
  int McusPerRow = 0, McuRows = 0;
  int RestartInterval = 0;  // MCUs
  // Every aligned MCU rows a restart interval starts at the start of an MCU
  // row: 1 when the interval is a whole number of rows.
  int AlignedRows = 1;
  // SOI, the tables, SOF, DRI and SOS of the file, without the APPn and COM
  // segments; the SOF's height sits at HeightAt.
  std::vector<uint8_t> Header;
  size_t HeightAt = 0;
  size_t ScanStart = 0;          // offset in the file of the entropy-coded data
  size_t ScanEnd = 0;            // offset of the EOI marker after it (or its fill bytes)
  std::vector<size_t> Restarts;  // offset of each restart marker (its 0xFF)

  // The scan's Huffman coding, for a file without restart intervals: per
  // component of the scan, in its order, the blocks it has in an MCU and its
  // DC and AC tables; each table as the last DHT before the scan set it
  // (counts of codes of 1..16 bits, then the values).
  struct TScanComponent {
    int Blocks = 1, Dc = 0, Ac = 0;
  };
  struct THuffmanTable {
    bool Defined = false;
    uint8_t Counts[16] = {};
    std::vector<uint8_t> Values;
  };
  int Components = 0;
  TScanComponent Scan[4];
  THuffmanTable DcTables[4], AcTables[4];

  // Filled by FindJpegRowStarts: the scan's data with the stuffed zero bytes
  // taken out (and zero bytes after it, so that reading ahead stays inside),
  // where each MCU row starts in it, in bits, with the DC predictors of the
  // components there (modulo 2^16, as the decoder keeps its coefficients),
  // where the last MCU ends, and whether a stream can start at each row.
  std::vector<uint8_t> Bits;
  uint64_t BitCount = 0;
  std::vector<uint64_t> RowBits;  // McuRows + 1
  std::vector<uint16_t> RowDc;    // McuRows * Components
  std::vector<uint8_t> RowStarts;
};

// Fills aOut for aData; false when the file is not of that kind (then a
// plain decode reads it). A file without restart intervals has
// RestartInterval 0 and needs FindJpegRowStarts before it can be cut.
bool ReadJpegScanLayout(const uint8_t* aData, size_t aSize, TJpegScanLayout& aOut);

// For a layout without restart intervals: finds where every MCU row's data
// starts by parsing the Huffman codes of the scan in aPieces pieces at once
// on the pool. Each piece but the first starts at a guess; a guess that is
// not the start of an MCU parses into the true code sequence within a few
// codes, and each piece's parse runs on into the next until it meets a
// position that piece found, which joins the two (a piece that never meets
// the true sequence is replaced by the run of the one before). The result
// is the same for every aPieces. False when the scan does not parse whole
// into exactly its MCUs and nothing after them: damaged data, which a plain
// decode reads and reports.
bool FindJpegRowStarts(const uint8_t* aData, TJpegScanLayout& aLayout, int aPieces);

// The MCU rows where aStrips strips of a read start, then McuRows: whole
// aligned steps of equal height with restart intervals; without them,
// strips of equal cost, each MCU row counting its coded bits and a bit a
// pixel (the decoder's time goes about half to each on photos). Every strip
// has kJpegReadStripMcuRows rows at least, so there may be fewer.
std::vector<int> JpegReadStrips(const TJpegScanLayout& aLayout, int aStrips);

// The row a stream for the strip that starts at MCU row aFirstRow starts
// at: an aligned step above it with restart intervals, the nearest row
// above it where a stream can start without them; 0 for the top strip.
int JpegStreamTop(const TJpegScanLayout& aLayout, int aFirstRow);

// The stand-alone stream of the picture from MCU row aFirstRow (a multiple
// of AlignedRows, or a row JpegStreamTop gives) down to the end, holding
// the entropy-coded data of MCU rows [aFirstRow, aEndRow) at least, its
// restart markers numbered from RST0, and ending in EOI. Its SOF says the
// height of the rows from aFirstRow down, so that the bottom edge is the
// picture's own. Without restart intervals the data from aFirstRow is
// moved to a byte boundary and its first MCU's DC codes are coded again
// against predictors of 0, which a new scan starts from.
// (MakeJpegRowStream makes it for a layout without restart intervals.)
bool MakeJpegRowStream(const TJpegScanLayout& aLayout, int aFirstRow, int aEndRow,
                       std::vector<uint8_t>& aOut);
bool MakeJpegStripStream(const uint8_t* aData, const TJpegScanLayout& aLayout, int aFirstRow,
                         int aEndRow, std::vector<uint8_t>& aOut);
