// Memory for raster pixel blocks. Big blocks that rasters let go are kept
// for a while and handed to the next raster of a fitting size, so that a
// conversion whose steps each make fresh photo-sized rasters stops paying
// the kernel for mapping, zeroing and unmapping the same pages again and
// again. A kept block holds whatever its last raster left in it: blocks
// from here are uninitialised, fresh or kept.
//
// Bounds: the bytes kept plus the bytes in use never exceed the most ever
// in use at once (a miss first lets kept blocks go until the new block
// fits under that mark), so the pool never raises the process's peak; at
// most a quarter of the physical memory is kept; and a block kept unused
// for about a second is freed by a small background thread, which ends
// when nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>

// Blocks from this size up are kept and huge-page aligned; smaller ones
// come from and go back to malloc at once.
constexpr size_t kPoolBlockMinBytes = size_t(8) << 20;

// aBytes (> 0) for pixels, aligned to 64 bytes (2 MiB for kept sizes).
// aCapacity is set to the usable bytes of the block (>= aBytes), which must
// be given back with it. Null when out of memory.
uint8_t* PoolAcquire(size_t aBytes, size_t& aCapacity) noexcept;
// Gives a block from PoolAcquire back (null is ignored).
void PoolRelease(uint8_t* aBits, size_t aCapacity) noexcept;

// Frees every kept block now.
void PoolTrim() noexcept;
// Off: nothing more is kept (kept blocks are freed). On by default;
// QUENBRILL_RASTER_POOL=0 in the environment starts it off.
void SetPoolEnabled(bool aOn) noexcept;
bool PoolEnabled() noexcept;

struct TPoolStats {
  uint64_t KeptBytes = 0;  // held for reuse
  uint64_t KeptBlocks = 0;
  uint64_t InUseBytes = 0;  // in blocks of kept sizes now held by rasters
  uint64_t PeakInUseBytes = 0;
  uint64_t Reused = 0;  // acquisitions served from kept blocks
  uint64_t Fresh = 0;   // acquisitions of kept sizes that had to map new memory
};
TPoolStats PoolStats() noexcept;

// A test aid: every block handed out (fresh or kept, any size) is first
// filled with aByte, so that code reading pixels it never wrote shows up
// as changed results. Negative turns it off (the default);
// QUENBRILL_RASTER_POISON=N in the environment starts it at N.
void SetPoolPoison(int aByte) noexcept;
