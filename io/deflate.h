// One zlib stream made on every core. A stream of rows is cut into pieces
// of a fixed number of rows (a function of the stream's size alone, never
// of the thread count); each piece is deflated on its own, primed with the 32
// KiB of stream before it, and ends on a byte boundary (sync flush) so that
// the pieces concatenate. The first piece starts with the zlib header, the
// last is the final one and ends with the Adler-32 of the whole stream.
// The bytes are the same for any thread budget, and the size stays within
// a fraction of a percent of one deflate over the whole stream. Pieces are
// handed on in order as they are done, so a writer holds a few of them at
// a time, never the whole stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Stream bytes a piece holds at least, roughly (pieces are whole rows, at
// least one), and the most pieces a stream is cut into: each piece costs a
// few bytes (a block header and the flush), which on a very compressible
// picture must stay well under a percent of the file.
constexpr size_t kDeflatePieceBytes = size_t(512) << 10;
constexpr int kDeflateMaxPieces = 64;

// Rows in one piece of a stream of aRows rows of aRowBytes each.
int DeflatePieceRows(size_t aRowBytes, int aRows);

// Writes rows [aY0, aY1) of the stream, aRowBytes each, one after the
// other to aDst. Called on several threads at once, and for some rows more
// than once (as the history of the next piece): it must give the same
// bytes every time.
using TStreamRows = std::function<void(int aY0, int aY1, uint8_t* aDst)>;

struct TDeflateJob {
  int Rows = 0;
  size_t RowBytes = 0;
  int Level = 6;     // zlib level 0-9
  int Strategy = 0;  // Z_DEFAULT_STRATEGY, Z_FILTERED, ...
  TStreamRows Fill;
  // Told how many rows are compressed, on the calling thread only, rising;
  // returning false stops the job. May be empty.
  std::function<bool(int aRowsDone)> Progress;
};

enum class TDeflateResult { Done, Stopped, OutOfMemory, Failed };

// Takes the stream piece by piece, in order: aLen bytes at aData, the
// first piece starting with the zlib header, the last ending with the
// Adler-32. One call at a time, on any thread; returning false stops the
// job as out of memory.
using TPieceSink = std::function<bool(const uint8_t* aData, size_t aLen)>;

// Compresses the job's stream and hands each piece to aPut as soon as it
// and every piece before it are done. A thread fills and deflates a piece
// a quarter MiB of rows at a time (at level 0 all at once); a piece
// finished ahead of its turn waits as a copy of its compressed size; and
// no thread starts a piece more than two pieces a thread past the first
// one not yet handed on. So the memory held stays a few compressed pieces
// a thread whatever the picture's size.
TDeflateResult DeflateInPieces(const TDeflateJob& aJob, const TPieceSink& aPut);

// The same, collecting the pieces into aPieces (one entry per piece, in
// order; their concatenation is the zlib stream).
TDeflateResult DeflateInPieces(const TDeflateJob& aJob, std::vector<std::vector<uint8_t>>& aPieces);

// The most bytes the stream of aRows rows of aRowBytes each takes, all
// pieces together, and how many pieces it is cut into.
size_t DeflateInPiecesBound(int aRows, size_t aRowBytes);
int DeflatePieceCount(int aRows, size_t aRowBytes);
