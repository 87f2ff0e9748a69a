// libFuzzer target for the row starts of JPEG scans without restart
// intervals: the parse in pieces must find what the parse in one piece
// finds, and every stream cut at a row must decode, without a warning, to
// the rows of the whole file's decode below it. A difference aborts.
#include <cstring>
#include <vector>

#include "core/parallel.h"
#include "fuzz_common.h"
#include "io/jpegstrips.h"

namespace {

[[noreturn]] void Fail(const char* aWhat) {
  std::fprintf(stderr, "jpeg_rows: %s\n", aWhat);
  std::abort();
}

bool Decode(const std::vector<uint8_t>& aFile, TRaster& aOut, int& aWarnings) {
  TImageIO io(&aOut);
  io.LoadFromMemory(TBytes(aFile.data(), aFile.size()), ioJPEG);
  aWarnings = io.Params.JPEG_WarningTot;
  return !io.Aborting();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool kTwoThreads = (SetThreadBudget(2), true);  // as the readers' targets
  (void)kTwoThreads;
  TJpegScanLayout one, many;
  if (!ReadJpegScanLayout(aData, aSize, one) || one.RestartInterval != 0) return 0;
  if (uint64_t(one.Width) * uint64_t(one.Height) > (uint64_t(1) << 18)) return 0;
  many = one;
  const bool found = FindJpegRowStarts(aData, one, 1);
  const int pieces = 2 + int(aData[aSize - 1] % 30);
  if (FindJpegRowStarts(aData, many, pieces) != found) Fail("pieces disagree on the scan");
  if (!found) return 0;
  if (many.RowBits != one.RowBits || many.RowDc != one.RowDc || many.RowStarts != one.RowStarts)
    Fail("pieces found other row starts");

  const std::vector<uint8_t> file(aData, aData + aSize);
  TRaster whole;
  int warnings = 0;
  if (!Decode(file, whole, warnings) || warnings != 0) return 0;
  const size_t rowBytes = size_t(whole.Rowlen());
  for (int row = 1; row < one.McuRows; row += 1 + one.McuRows / 4) {
    if (!one.RowStarts[size_t(row)]) continue;
    std::vector<uint8_t> strip;
    if (!MakeJpegStripStream(aData, one, row, one.McuRows, strip)) Fail("no stream at a row start");
    TRaster part;
    if (!Decode(strip, part, warnings) || warnings != 0) Fail("a row's stream does not decode");
    const int y0 = row * one.McuHeight;
    if (part.Height() != whole.Height() - y0 || part.Width() != whole.Width() ||
        part.PixelFormat() != whole.PixelFormat())
      Fail("a row's stream has another size");
    // Its top MCU row has no row above it to upsample from.
    for (int y = one.McuHeight; y < part.Height(); ++y)
      if (std::memcmp(part.ScanLine(y), whole.ScanLine(y0 + y), rowBytes) != 0)
        Fail("a row's stream decodes to other pixels");
  }
  return 0;
}
