// Deflate in pieces: one valid zlib stream of exactly the rows, the same
// bytes at any thread budget, close to one serial deflate in size, and
// progress and stopping on the calling thread.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/parallel.h"
#include "io/deflate.h"
#include "io_testutil.h"

namespace {

// A compressible stream: a slow wave per row plus a little noise, so that
// matches reach back across rows and across piece boundaries.
uint8_t StreamByte(int aY, size_t aX) {
  uint32_t h = uint32_t(aY) * 2654435761u ^ uint32_t(aX) * 40503u;
  h ^= h >> 13;
  return uint8_t((aX / 7 + size_t(aY) / 3) % 251 + (h & 3));
}

TDeflateJob Job(int aRows, size_t aRowBytes, int aLevel = 5) {
  TDeflateJob job;
  job.Rows = aRows;
  job.RowBytes = aRowBytes;
  job.Level = aLevel;
  job.Fill = [aRowBytes](int aY0, int aY1, uint8_t* aDst) {
    for (int y = aY0; y < aY1; ++y)
      for (size_t x = 0; x < aRowBytes; ++x) *aDst++ = StreamByte(y, x);
  };
  return job;
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& aPieces) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& p : aPieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Inflates a whole zlib stream (header and Adler-32 checked by zlib); false
// when it is not one complete stream of exactly aExpected bytes.
bool Inflates(const std::vector<uint8_t>& aZ, size_t aExpected, std::vector<uint8_t>& aOut) {
  aOut.assign(aExpected + 1, 0);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(aZ.data());
  z.avail_in = uInt(aZ.size());
  z.next_out = aOut.data();
  z.avail_out = uInt(aOut.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == aExpected;
  inflateEnd(&z);
  aOut.resize(aExpected);
  return ok;
}

TEST(DeflatePieces, OneStreamOfTheRowsAroundPieceBoundaries) {
  qbiotest::TThreadBudgetGuard guard;
  SetThreadBudget(7);
  const size_t piece = kDeflatePieceBytes;
  struct TCase {
    size_t RowBytes;
    int Rows;
  };
  // Rows a piece by size alone: 1000-byte rows cross the piece size, 4096
  // divides it.
  const int k1000 = DeflatePieceRows(1000, 0), k4096 = DeflatePieceRows(4096, 0);
  ASSERT_GT(size_t(k1000) * 1000, piece);
  ASSERT_EQ(size_t(k4096) * 4096, piece);
  const TCase cases[] = {
      {1000, 0},
      {1000, 1},
      {1000, k1000 - 1},
      {1000, k1000},
      {1000, k1000 + 1},
      {1000, 3 * k1000},
      {1000, 3 * k1000 + 1},
      {4096, 2 * k4096},
      {4096, 2 * k4096 + 1},
      {7, 3 * DeflatePieceRows(7, 0) + 5},  // history of thousands of rows
      {piece + 3, 3},                       // rows longer than a piece: one row each
      {20000, 1},                           // the history shorter than the window
      {20000, 40},
      {4096, kDeflateMaxPieces * k4096 + 3},  // longer pieces, no more of them
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.RowBytes << " x " << c.Rows);
    const TDeflateJob job = Job(c.Rows, c.RowBytes);
    std::vector<std::vector<uint8_t>> pieces;
    ASSERT_EQ(DeflateInPieces(job, pieces), TDeflateResult::Done);
    const int perPiece = DeflatePieceRows(c.RowBytes, c.Rows);
    EXPECT_EQ(pieces.size(), size_t(std::max(1, (c.Rows + perPiece - 1) / perPiece)));
    EXPECT_LE(pieces.size(), size_t(kDeflateMaxPieces));
    std::vector<uint8_t> expected(size_t(c.Rows) * c.RowBytes), back;
    if (c.Rows > 0) job.Fill(0, c.Rows, expected.data());
    ASSERT_TRUE(Inflates(Joined(pieces), expected.size(), back));
    EXPECT_TRUE(back == expected);
  }
}

TEST(DeflatePieces, SameBytesAtEveryBudget) {
  qbiotest::TThreadBudgetGuard guard;
  for (const int level : {0, 1, 5, 9}) {
    const TDeflateJob job = Job(2400, 1701, level);  // 8 pieces
    std::vector<std::vector<uint8_t>> serial;
    SetThreadBudget(1);
    ASSERT_EQ(DeflateInPieces(job, serial), TDeflateResult::Done);
    ASSERT_GE(serial.size(), 8u);
    for (const int budget : {2, 7}) {
      SetThreadBudget(budget);
      std::vector<std::vector<uint8_t>> pieces;
      ASSERT_EQ(DeflateInPieces(job, pieces), TDeflateResult::Done);
      EXPECT_TRUE(pieces == serial) << "level " << level << ", budget " << budget;
    }
  }
}

TEST(DeflatePieces, SizeCloseToOneDeflate) {
  for (const int level : {1, 5, 9})
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
      TDeflateJob job = Job(2000, 1501, level);
      job.Strategy = strategy;
      std::vector<std::vector<uint8_t>> pieces;
      ASSERT_EQ(DeflateInPieces(job, pieces), TDeflateResult::Done);
      const size_t ours = Joined(pieces).size();
      std::vector<uint8_t> raw(size_t(job.Rows) * job.RowBytes);
      job.Fill(0, job.Rows, raw.data());
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
      std::vector<uint8_t> one(deflateBound(&z, uLong(raw.size())));
      z.next_in = raw.data();
      z.avail_in = uInt(raw.size());
      z.next_out = one.data();
      z.avail_out = uInt(one.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      const size_t serial = z.total_out;
      deflateEnd(&z);
      EXPECT_LE(double(ours), double(serial) * 1.01) << "level " << level << " " << strategy;
      EXPECT_LT(ours, raw.size() / 4);  // the content did compress
    }
}

TEST(DeflatePieces, ProgressRisesOnTheCallingThreadAndCanStop) {
  qbiotest::TThreadBudgetGuard guard;
  SetThreadBudget(7);
  TDeflateJob job = Job(3000, 997);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> told;
  bool elsewhere = false;
  job.Progress = [&](int aDone) {
    elsewhere |= std::this_thread::get_id() != caller;
    told.push_back(aDone);
    return true;
  };
  std::vector<std::vector<uint8_t>> pieces;
  ASSERT_EQ(DeflateInPieces(job, pieces), TDeflateResult::Done);
  EXPECT_FALSE(elsewhere);
  ASSERT_FALSE(told.empty());
  for (size_t i = 1; i < told.size(); ++i) EXPECT_LT(told[i - 1], told[i]);
  EXPECT_EQ(told.back(), job.Rows);

  job.Progress = [](int) { return false; };
  EXPECT_EQ(DeflateInPieces(job, pieces), TDeflateResult::Stopped);
}

// Each piece is the bytes one deflate call makes of its rows, primed with
// the 32 KiB before them, however the writer hands the rows to deflate.
TEST(DeflatePieces, EachPieceIsOneDeflateOfItsRows) {
  for (const int level : {0, 1, 5, 9})
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", strategy " << strategy);
      TDeflateJob job = Job(2400, 1701, level);  // pieces of 309 rows, over half a MiB
      job.Strategy = strategy;
      std::vector<std::vector<uint8_t>> pieces;
      ASSERT_EQ(DeflateInPieces(job, pieces), TDeflateResult::Done);
      std::vector<uint8_t> raw(size_t(job.Rows) * job.RowBytes);
      job.Fill(0, job.Rows, raw.data());
      const int perPiece = DeflatePieceRows(job.RowBytes, job.Rows);
      ASSERT_EQ(pieces.size(), size_t((job.Rows + perPiece - 1) / perPiece));
      for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t at = i * size_t(perPiece) * job.RowBytes;
        const size_t len = std::min(raw.size() - at, size_t(perPiece) * job.RowBytes);
        const bool last = i + 1 == pieces.size();
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
        const size_t history = std::min<size_t>(at, 32768);
        if (history > 0) {
          ASSERT_EQ(deflateSetDictionary(&z, raw.data() + at - history, uInt(history)), Z_OK);
        }
        std::vector<uint8_t> one(deflateBound(&z, uLong(len)) + 16);
        z.next_in = raw.data() + at;
        z.avail_in = uInt(len);
        z.next_out = one.data();
        z.avail_out = uInt(one.size());
        ASSERT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
        ASSERT_EQ(z.avail_in, 0u);
        one.erase(one.begin() + (z.next_out - one.data()), one.end());
        deflateEnd(&z);
        // The first piece starts with the two bytes of the zlib header, the
        // last ends with the four of the Adler-32.
        const size_t head = i == 0 ? 2 : 0, tail = last ? 4 : 0;
        ASSERT_EQ(pieces[i].size(), head + one.size() + tail) << "piece " << i;
        EXPECT_TRUE(std::equal(one.begin(), one.end(), pieces[i].begin() + long(head)))
            << "piece " << i;
      }
      const uLong adler = adler32(1, raw.data(), uInt(raw.size()));
      const std::vector<uint8_t>& end = pieces.back();
      EXPECT_EQ(uLong(end[end.size() - 4]) << 24 | uLong(end[end.size() - 3]) << 16 |
                    uLong(end[end.size() - 2]) << 8 | end[end.size() - 1],
                adler);
    }
}

// On two threads, the first piece's rows are held back until the other
// thread has claimed the fourth piece: by then the second and third are
// compressed and wait for their turn, and must still come out in order.
TEST(DeflatePieces, PiecesDoneBeforeTheirTurnJoinInOrder) {
  qbiotest::TThreadBudgetGuard guard;
  for (const int level : {0, 5}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    TDeflateJob job = Job(2400, 1701, level);  // 8 pieces
    const int perPiece = DeflatePieceRows(job.RowBytes, job.Rows);
    SetThreadBudget(1);
    std::vector<std::vector<uint8_t>> serial;
    ASSERT_EQ(DeflateInPieces(job, serial), TDeflateResult::Done);
    ASSERT_GE(serial.size(), 5u);

    SetThreadBudget(2);
    std::mutex m;
    std::condition_variable cv;
    bool fourthClaimed = false;
    const TStreamRows fill = job.Fill;
    job.Fill = [&](int aY0, int aY1, uint8_t* aDst) {
      const int piece = (aY1 - 1) / perPiece;
      std::unique_lock<std::mutex> hold(m);
      if (piece == 3) fourthClaimed = true, cv.notify_all();
      // The wait is bounded only so that a pool that runs one thread at a
      // time fails the check below instead of hanging.
      if (piece == 0) cv.wait_for(hold, std::chrono::seconds(20), [&] { return fourthClaimed; });
      hold.unlock();
      fill(aY0, aY1, aDst);
    };
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<size_t> seen;  // the sizes handed on, in order
    const TDeflateResult rc = DeflateInPieces(job, [&](const uint8_t* aData, size_t aLen) {
      seen.push_back(aLen);
      pieces.emplace_back(aData, aData + aLen);
      return true;
    });
    ASSERT_EQ(rc, TDeflateResult::Done);
    EXPECT_TRUE(fourthClaimed);
    EXPECT_TRUE(pieces == serial);
    ASSERT_EQ(seen.size(), serial.size());
  }
}

// A sink that cannot take a piece stops the job as out of memory, and is
// not called again.
TEST(DeflatePieces, SinkThatFailsStopsTheJob) {
  qbiotest::TThreadBudgetGuard guard;
  for (const int budget : {1, 7}) {
    SetThreadBudget(budget);
    const TDeflateJob job = Job(2400, 1701);  // 8 pieces
    int calls = 0;
    const TDeflateResult rc =
        DeflateInPieces(job, [&](const uint8_t*, size_t) { return ++calls < 3; });
    EXPECT_EQ(rc, TDeflateResult::OutOfMemory) << budget;
    EXPECT_EQ(calls, 3) << budget;
  }
}

}  // namespace
