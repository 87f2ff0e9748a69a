// Deflate in pieces on the shared pool (see deflate.h).
#include "io/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "core/parallel.h"

namespace {

constexpr size_t kWindowBytes = size_t(1) << 15;

// The two bytes zlib starts a stream with for a 32 KiB window: method,
// window, the level class and the check bits.
void PutZlibHeader(int aLevel, int aStrategy, uint8_t* aOut) {
  const unsigned levelClass = aStrategy >= Z_HUFFMAN_ONLY || aLevel < 2 ? 0
                              : aLevel < 6                              ? 1
                              : aLevel == 6                             ? 2
                                                                        : 3;
  unsigned header = (Z_DEFLATED + (7u << 4)) << 8 | levelClass << 6;
  header += 31 - header % 31;
  aOut[0] = uint8_t(header >> 8);
  aOut[1] = uint8_t(header);
}

struct TStream {
  z_stream Z{};
  bool Open = false;
  ~TStream() {
    if (Open) deflateEnd(&Z);
  }
};

// A byte buffer that leaves what it gets uninitialised: the memory of a
// piece's output is touched only as far as deflate writes it.
struct TScratch {
  std::unique_ptr<uint8_t[]> Data;
  size_t Capacity = 0;
  void Reserve(size_t aBytes, size_t aKeep) {
    if (aBytes <= Capacity) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[aBytes]);
    if (aKeep > 0) std::memcpy(bigger.get(), Data.get(), aKeep);
    Data = std::move(bigger);
    Capacity = aBytes;
  }
};

// Deflates aLen bytes at aIn after the aUsed bytes aOut holds, with aFlush
// (Z_NO_FLUSH within a piece, Z_SYNC_FLUSH at its end, Z_FINISH at the
// end of the last), and adds what it wrote to aUsed. Deflate may write up
// to aRoom; when it fills that, the room grows by half as much again.
// False on a zlib error.
bool DeflateSlice(z_stream& aZ, const uint8_t* aIn, size_t aLen, int aFlush, TScratch& aOut,
                  size_t& aUsed, size_t& aRoom) {
  aZ.next_in = const_cast<Bytef*>(aIn);
  aZ.avail_in = uInt(aLen);
  for (;;) {
    if (aRoom == aUsed) aRoom = aUsed + aUsed / 2 + 4096;
    aOut.Reserve(aRoom + 4, aUsed);  // 4 more for the Adler-32 after the last piece
    aZ.next_out = aOut.Data.get() + aUsed;
    aZ.avail_out = uInt(aRoom - aUsed);
    const int rc = deflate(&aZ, aFlush);
    aUsed = aRoom - aZ.avail_out;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (aFlush != Z_FINISH && aZ.avail_in == 0 && aZ.avail_out > 0) return true;
  }
}

// A piece's rows go to deflate this many bytes at a time (whole rows, at
// least one), so that a thread holds a slice of the stream rather than a
// piece. Deflate makes the same bytes however its input is handed to it,
// except at level 0, where the stored blocks follow the input it has: there
// a piece goes in whole.
constexpr size_t kSliceBytes = size_t(256) << 10;

// How a stream of rows is cut.
struct TCut {
  int Rows, PieceRows, Pieces;
  TCut(int aRows, size_t aRowBytes)
      : Rows(std::max(0, aRows)),
        PieceRows(DeflatePieceRows(aRowBytes, Rows)),
        Pieces(std::max(1, (Rows + PieceRows - 1) / PieceRows)) {}
  int First(int aPiece) const { return aPiece * PieceRows; }
  int End(int aPiece) const { return std::min(Rows, First(aPiece) + PieceRows); }
};

}  // namespace

int DeflatePieceRows(size_t aRowBytes, int aRows) {
  const int bySize = aRowBytes == 0 || aRowBytes >= kDeflatePieceBytes
                         ? 1
                         : int((kDeflatePieceBytes + aRowBytes - 1) / aRowBytes);
  const int byCount =
      int((int64_t(std::max(aRows, 0)) + kDeflateMaxPieces - 1) / kDeflateMaxPieces);
  return std::max(bySize, byCount);
}

int DeflatePieceCount(int aRows, size_t aRowBytes) { return TCut(aRows, aRowBytes).Pieces; }

size_t DeflateInPiecesBound(int aRows, size_t aRowBytes) {
  const TCut cut(aRows, aRowBytes);
  size_t bound = 6;  // the zlib header and the Adler-32
  for (int i = 0; i < cut.Pieces; ++i)
    bound += compressBound(uLong(size_t(cut.End(i) - cut.First(i)) * aRowBytes)) + 16;
  return bound;
}

TDeflateResult DeflateInPieces(const TDeflateJob& aJob, const TPieceSink& aPut) {
  const TCut cut(aJob.Rows, aJob.RowBytes);
  const size_t rowBytes = aJob.RowBytes;
  const int level = std::clamp(aJob.Level, 0, 9);
  // Rows before a piece that cover the window it is primed with.
  const int historyRows = rowBytes == 0 ? 0 : int((kWindowBytes + rowBytes - 1) / rowBytes);
  const int workers = std::clamp(ThreadBudget(), 1, cut.Pieces);
  // Pieces claimed past the first one not yet handed on, at most.
  const int ahead = 2 * workers;
  const int sliceRows =
      level == 0 || rowBytes == 0
          ? cut.PieceRows
          : std::clamp(int((kSliceBytes + rowBytes - 1) / rowBytes), 1, cut.PieceRows);

  // A piece done before its turn: its bytes (with room for the Adler-32),
  // and the Adler-32 of its rows.
  struct TWaiting {
    std::vector<uint8_t> Bytes;
    uLong Adler = 1;
    bool Done = false;
  };
  std::vector<TWaiting> waiting;
  try {
    waiting.resize(size_t(cut.Pieces));
  } catch (const std::bad_alloc&) {
    return TDeflateResult::OutOfMemory;
  }
  std::mutex lock;
  std::condition_variable turn;  // a piece was handed on, or the job stops
  int nextClaim = 0, nextPut = 0;
  uLong adler = 1;  // of the rows handed on so far
  bool stop = false, failed = false, noMemory = false;
  std::atomic<int> finished{0};
  const std::thread::id caller = std::this_thread::get_id();

  auto halt = [&](bool& aCause) {
    std::lock_guard<std::mutex> hold(lock);
    aCause = stop = true;
    turn.notify_all();
  };
  // Hands piece nextPut on (under the lock): aLen bytes at aData, with the
  // room for 4 more after them.
  auto put = [&](uint8_t* aData, size_t aLen, uLong aAdler) {
    const int i = nextPut;
    adler = i == 0 ? aAdler
                   : adler32_combine(adler, aAdler,
                                     z_off_t(size_t(cut.End(i) - cut.First(i)) * rowBytes));
    if (i == cut.Pieces - 1)
      for (int shift = 24; shift >= 0; shift -= 8) aData[aLen++] = uint8_t(adler >> shift);
    ++nextPut;
    return aPut(aData, aLen);
  };

  auto body = [&](int, int) {
    try {
      TStream s;
      if (deflateInit2(&s.Z, level, Z_DEFLATED, -15, 8, aJob.Strategy) != Z_OK) {
        halt(failed);
        return;
      }
      s.Open = true;
      std::vector<uint8_t> in;  // a slice of the piece's rows (the first after its history)
      TScratch out;
      for (;;) {
        int i;
        {
          std::unique_lock<std::mutex> hold(lock);
          turn.wait(hold, [&] { return stop || nextClaim < nextPut + ahead; });
          if (stop || nextClaim >= cut.Pieces) return;
          i = nextClaim++;
        }
        const int r0 = cut.First(i), r1 = cut.End(i);
        const bool last = i == cut.Pieces - 1;
        size_t len = 0, room = 0;
        uLong pieceAdler = 1;
        // The first slice comes after the rows of the piece's history,
        // which prime the window; deflate keeps its own after that.
        for (int y0 = r0, from = std::max(0, r0 - historyRows);;) {
          const int y1 = std::min(r1, y0 + sliceRows);
          in.resize(size_t(y1 - from) * rowBytes);
          if (y1 > from) aJob.Fill(from, y1, in.data());
          const uint8_t* rows = in.data() + size_t(y0 - from) * rowBytes;
          const size_t rowsLen = size_t(y1 - y0) * rowBytes;
          if (y0 == r0) {
            const size_t history = std::min(kWindowBytes, size_t(y0 - from) * rowBytes);
            if (deflateReset(&s.Z) != Z_OK ||
                (history > 0 &&
                 deflateSetDictionary(&s.Z, rows - history, uInt(history)) != Z_OK)) {
              halt(failed);
              return;
            }
            if (i == 0) {
              out.Reserve(2, 0);
              PutZlibHeader(level, aJob.Strategy, out.Data.get());
              len = 2;
            }
            room = len + deflateBound(&s.Z, uLong(size_t(r1 - r0) * rowBytes)) + 16;
          }
          const int flush = y1 < r1 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
          if (!DeflateSlice(s.Z, rows, rowsLen, flush, out, len, room)) {
            halt(failed);
            return;
          }
          pieceAdler = adler32(pieceAdler, rows, uInt(rowsLen));
          if (y1 >= r1) break;
          y0 = from = y1;
        }
        bool stored = true;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (stop) return;
          if (i == nextPut) {
            stored = put(out.Data.get(), len, pieceAdler);
            // The pieces after it that were done before their turn.
            for (; stored && nextPut < cut.Pieces && waiting[size_t(nextPut)].Done;) {
              TWaiting& w = waiting[size_t(nextPut)];
              const size_t n = w.Bytes.size();
              w.Bytes.resize(n + 4);
              stored = put(w.Bytes.data(), n, w.Adler);
              std::vector<uint8_t>().swap(w.Bytes);
            }
          } else {
            TWaiting& w = waiting[size_t(i)];
            w.Bytes.reserve(len + 4);
            w.Bytes.assign(out.Data.get(), out.Data.get() + len);
            w.Adler = pieceAdler;
            w.Done = true;
          }
          if (!stored) noMemory = stop = true;
          turn.notify_all();
        }
        if (!stored) return;
        const int done = finished.fetch_add(1) + 1;
        if (std::this_thread::get_id() == caller && done < cut.Pieces && aJob.Progress &&
            !aJob.Progress(std::min(cut.Rows, done * cut.PieceRows))) {
          std::lock_guard<std::mutex> hold(lock);
          stop = true;
          turn.notify_all();
        }
      }
    } catch (const std::bad_alloc&) {
      halt(noMemory);
    }
  };
  ParallelFor(0, workers, 1, body);

  if (noMemory) return TDeflateResult::OutOfMemory;
  if (failed) return TDeflateResult::Failed;
  if (stop) return TDeflateResult::Stopped;
  if (aJob.Progress && !aJob.Progress(cut.Rows)) return TDeflateResult::Stopped;
  return TDeflateResult::Done;
}

TDeflateResult DeflateInPieces(const TDeflateJob& aJob,
                               std::vector<std::vector<uint8_t>>& aPieces) {
  aPieces.clear();
  return DeflateInPieces(aJob, [&](const uint8_t* aData, size_t aLen) {
    try {
      aPieces.emplace_back(aData, aData + aLen);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  });
}
