// Deflate in pieces on the shared pool (see deflate.h).
#include "io/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "core/parallel.h"

namespace {

constexpr size_t kWindowBytes = size_t(1) << 15;

// The two bytes zlib starts a stream with for a 32 KiB window: method,
// window, the level class and the check bits.
void PutZlibHeader(int aLevel, int aStrategy, std::vector<uint8_t>& aOut) {
  const unsigned levelClass = aStrategy >= Z_HUFFMAN_ONLY || aLevel < 2 ? 0
                              : aLevel < 6                              ? 1
                              : aLevel == 6                             ? 2
                                                                        : 3;
  unsigned header = (Z_DEFLATED + (7u << 4)) << 8 | levelClass << 6;
  header += 31 - header % 31;
  aOut.push_back(uint8_t(header >> 8));
  aOut.push_back(uint8_t(header));
}

struct TStream {
  z_stream Z{};
  bool Open = false;
  ~TStream() {
    if (Open) deflateEnd(&Z);
  }
};

// Deflates aLen bytes at aIn onto the end of aOut, ending with a sync flush
// (or the final block when aLast). False on a zlib error.
bool DeflatePiece(z_stream& aZ, const uint8_t* aIn, size_t aLen, bool aLast,
                  std::vector<uint8_t>& aOut) {
  aZ.next_in = const_cast<Bytef*>(aIn);
  aZ.avail_in = uInt(aLen);
  const int flush = aLast ? Z_FINISH : Z_SYNC_FLUSH;
  size_t used = aOut.size();
  aOut.resize(used + deflateBound(&aZ, uLong(aLen)) + 16);
  for (;;) {
    if (aOut.size() == used) aOut.resize(used + used / 2 + 4096);
    aZ.next_out = aOut.data() + used;
    aZ.avail_out = uInt(aOut.size() - used);
    const int rc = deflate(&aZ, flush);
    used = aOut.size() - aZ.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (!aLast && aZ.avail_in == 0 && aZ.avail_out > 0) break;
  }
  aOut.resize(used);
  return true;
}

}  // namespace

int DeflatePieceRows(size_t aRowBytes, int aRows) {
  const int bySize = aRowBytes == 0 || aRowBytes >= kDeflatePieceBytes
                         ? 1
                         : int((kDeflatePieceBytes + aRowBytes - 1) / aRowBytes);
  const int byCount =
      int((int64_t(std::max(aRows, 0)) + kDeflateMaxPieces - 1) / kDeflateMaxPieces);
  return std::max(bySize, byCount);
}

TDeflateResult DeflateInPieces(const TDeflateJob& aJob,
                               std::vector<std::vector<uint8_t>>& aPieces) {
  const int rows = std::max(0, aJob.Rows);
  const size_t rowBytes = aJob.RowBytes;
  const int level = std::clamp(aJob.Level, 0, 9);
  const int pieceRows = DeflatePieceRows(rowBytes, rows);
  const int pieceCount = std::max(1, (rows + pieceRows - 1) / pieceRows);
  // Rows before a piece that cover the window it is primed with.
  const int historyRows = rowBytes == 0 ? 0 : int((kWindowBytes + rowBytes - 1) / rowBytes);
  std::vector<uLong> adlers;
  try {
    aPieces.assign(size_t(pieceCount), {});
    adlers.assign(size_t(pieceCount), 1);
  } catch (const std::bad_alloc&) {
    return TDeflateResult::OutOfMemory;
  }
  std::atomic<bool> stop{false}, failed{false}, noMemory{false};

  auto body = [&](int aFirst, int aEnd) {
    try {
      TStream s;
      if (deflateInit2(&s.Z, level, Z_DEFLATED, -15, 8, aJob.Strategy) != Z_OK) {
        failed = stop = true;
        return;
      }
      s.Open = true;
      std::vector<uint8_t> buf;
      for (int i = aFirst; i < aEnd; ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        const int r0 = i * pieceRows, r1 = std::min(rows, r0 + pieceRows);
        const int h0 = std::max(0, r0 - historyRows);
        buf.resize(size_t(r1 - h0) * rowBytes);
        if (r1 > h0) aJob.Fill(h0, r1, buf.data());
        const uint8_t* in = buf.data() + size_t(r0 - h0) * rowBytes;
        const size_t inLen = size_t(r1 - r0) * rowBytes;
        const size_t history = std::min(kWindowBytes, size_t(r0 - h0) * rowBytes);
        if (deflateReset(&s.Z) != Z_OK ||
            (history > 0 && deflateSetDictionary(&s.Z, in - history, uInt(history)) != Z_OK)) {
          failed = stop = true;
          return;
        }
        std::vector<uint8_t>& out = aPieces[size_t(i)];
        if (i == 0) PutZlibHeader(level, aJob.Strategy, out);
        if (!DeflatePiece(s.Z, in, inLen, i == pieceCount - 1, out)) {
          failed = stop = true;
          return;
        }
        adlers[size_t(i)] = adler32(1, in, uInt(inLen));
      }
    } catch (const std::bad_alloc&) {
      noMemory = stop = true;
    }
  };
  auto piecesDone = [&](int aDone) {
    if (aJob.Progress && !stop.load() && !aJob.Progress(std::min(rows, aDone * pieceRows)))
      stop = true;
  };
  ParallelFor(0, pieceCount, 1, body, piecesDone);

  if (noMemory) return TDeflateResult::OutOfMemory;
  if (failed) return TDeflateResult::Failed;
  if (stop) return TDeflateResult::Stopped;
  uLong adler = adlers[0];
  for (int i = 1; i < pieceCount; ++i) {
    const int r0 = i * pieceRows, r1 = std::min(rows, r0 + pieceRows);
    adler = adler32_combine(adler, adlers[size_t(i)], z_off_t(size_t(r1 - r0) * rowBytes));
  }
  std::vector<uint8_t>& last = aPieces.back();
  try {
    for (int shift = 24; shift >= 0; shift -= 8) last.push_back(uint8_t(adler >> shift));
  } catch (const std::bad_alloc&) {
    return TDeflateResult::OutOfMemory;
  }
  return TDeflateResult::Done;
}
