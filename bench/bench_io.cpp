// Codec speed on the 6000 x 4000 photo: our JPEG and PNG paths beside the
// libraries called directly with the same settings, and BMP against memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>
#include <png.h>

#include <vector>

#include "bench_common.h"
#include "io/imageio.h"

namespace {

// 6000 * 4000 * 3 = 72,000,000 bytes, the raw picture and not the coded file, so ratios of
// different formats share one base.
size_t PhotoBytes() { return size_t(qbbench::kPhotoWidth) * qbbench::kPhotoHeight * 3; }

const std::vector<uint8_t>& Encoded(int aFileType) {
  static std::vector<uint8_t> jpeg, bmp, png, tiff;
  // Types not named here fall through to the PNG slot; a new format needs its own vector and
  // branch, or it would be handed whichever file filled that slot first.
  std::vector<uint8_t>& out = aFileType == ioJPEG   ? jpeg
                              : aFileType == ioBMP  ? bmp
                              : aFileType == ioTIFF ? tiff
                                                    : png;
  if (out.empty()) {
    TImageIO io(const_cast<TRaster*>(&qbbench::Photo24()));
    out = io.SaveToMemory(aFileType);
  }
  return out;
}

// The encoded file is fetched before the loop, so a first-time encoding stays out of the figure.
// One raster and one reader serve all iterations.
void Load(benchmark::State& aState, int aFileType) {
  const std::vector<uint8_t>& file = Encoded(aFileType);
  TRaster r;
  TImageIO io(&r);
  for (auto _ : aState) {
    io.LoadFromMemory(TBytes(file.data(), file.size()), aFileType);
    if (io.Aborting()) aState.SkipWithError(io.LastError().c_str());
    benchmark::DoNotOptimize(r.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

void Save(benchmark::State& aState, int aFileType) {
  TImageIO io(const_cast<TRaster*>(&qbbench::Photo24()));
  for (auto _ : aState) {
    // The vector is created and released inside the loop, so the time includes allocating and
    // freeing the coded file.
    std::vector<uint8_t> out = io.SaveToMemory(aFileType);
    if (io.Aborting()) aState.SkipWithError(io.LastError().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

void BM_JpegLoad(benchmark::State& s) { Load(s, ioJPEG); }
void BM_JpegSave(benchmark::State& s) { Save(s, ioJPEG); }
void BM_BmpLoad(benchmark::State& s) { Load(s, ioBMP); }
void BM_BmpSave(benchmark::State& s) { Save(s, ioBMP); }
void BM_PngSave(benchmark::State& s) { Save(s, ioPNG); }
void BM_PngLoad(benchmark::State& s) { Load(s, ioPNG); }
void BM_TiffLoad(benchmark::State& s) { Load(s, ioTIFF); }
void BM_TiffSave(benchmark::State& s) { Save(s, ioTIFF); }

// The photo with an alpha channel (a soft vignette): PNG rows of four samples.
const TRaster& PhotoWithAlpha() {
  static const TRaster photo = [] {
    TRaster r = qbbench::Photo24();
    TRaster* a = r.AlphaChannel();
    for (int y = 0; y < r.Height(); ++y) {
      uint8_t* row = a->ScanLine(y);
      // The shift binds before the mask, so alpha runs from 255 down to 192 and is constant over
      // blocks of 16 x 16 pixels. At x = 100, y = 50 the XOR is 86, shifted 5, giving 250.
      for (int x = 0; x < r.Width(); ++x) row[x] = uint8_t(255 - ((x ^ y) >> 4 & 63));
    }
    return r;
  }();
  return photo;
}

void BM_PngSaveAlpha(benchmark::State& aState) {
  TImageIO io(const_cast<TRaster*>(&PhotoWithAlpha()));
  for (auto _ : aState) {
    std::vector<uint8_t> out = io.SaveToMemory(ioPNG);
    if (io.Aborting()) aState.SkipWithError(io.LastError().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // The base is still the three colour bytes per pixel, without the alpha plane, so the ratio
  // compares directly with that of BM_PngSave.
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

// PNG with the Paeth filter on every row: the filter loop's share.
void BM_PngSavePaeth(benchmark::State& aState) {
  TImageIO io(const_cast<TRaster*>(&qbbench::Photo24()));
  // Set once on this writer only; the rest matches BM_PngSave, so the gap between the two is the
  // filtering plus its effect on compression.
  io.Params.PNG_Filter = ioPNG_FILTER_PAETH;
  for (auto _ : aState) {
    std::vector<uint8_t> out = io.SaveToMemory(ioPNG);
    if (io.Aborting()) aState.SkipWithError(io.LastError().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

// libjpeg on its own: same file, same output layout (blue-green-red rows),
// same DCT and upsampling.
void BM_JpegLoadLibjpeg(benchmark::State& aState) {
  const std::vector<uint8_t>& file = Encoded(ioJPEG);
  // Allocated once, outside the timing; decoded rows overwrite it in each iteration.
  std::vector<uint8_t> pixels(PhotoBytes());
  for (auto _ : aState) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    // The error manager has to be in place before jpeg_create_decompress, which can already report
    // errors through it. The standard one exits the process on a fatal error, so the calls below
    // have no failure path.
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), (unsigned long)file.size());
    jpeg_read_header(&d, TRUE);
    // Reading the header picks a default output colour space, so the override must come after it
    // and before jpeg_start_decompress. JCS_EXT_BGR is a libjpeg-turbo extension.
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    // output_width is settled by jpeg_start_decompress, hence the place of this line. For 6000
    // pixels the stride is 18,000 bytes, without padding.
    const size_t stride = size_t(d.output_width) * 3;
    while (d.output_scanline < d.output_height) {
      JSAMPROW rows[16];
      // Asks for as many rows as the library recommends per call, but not past the bottom: with a
      // recommendation of 2 and one row left, n is 1.
      const int n = std::min<int>(d.rec_outbuf_height, int(d.output_height - d.output_scanline));
      for (int i = 0; i < n; ++i) rows[i] = pixels.data() + (d.output_scanline + i) * stride;
      // The call may deliver fewer rows than asked for. It advances output_scanline by the number
      // delivered, and the loop and row pointers follow that field, so no row is skipped.
      jpeg_read_scanlines(&d, rows, JDIMENSION(n));
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(pixels.data());
  }
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

// The counterpart of BM_JpegSave: the same photo compressed by libjpeg directly, with quality and
// density set by hand.
void BM_JpegSaveLibjpeg(benchmark::State& aState) {
  const TRaster& photo = qbbench::Photo24();
  for (auto _ : aState) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Starting from a null pointer and size 0, the library allocates the buffer itself and
    // replaces it as the file grows. The final pointer is stored by jpeg_finish_compress, and the
    // caller then owns it.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(photo.Width());
    c.image_height = JDIMENSION(photo.Height());
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    // Needs in_color_space to be set already, as the file's colour space is derived from it. It
    // also resets quality and density, so those two follow it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    // Unit 1 means dots per inch, so the header says 300 x 300.
    c.density_unit = 1, c.X_density = 300, c.Y_density = 300;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(photo.ScanLine(int(c.next_scanline)));
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    benchmark::DoNotOptimize(out);
    // jpeg_destroy_compress does not release the output buffer; without this, each iteration would
    // leak a whole file.
    std::free(out);
  }
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

// libpng calls this for each piece of output. The pointer handed to png_set_write_fn comes back
// through png_get_io_ptr, so that vector must outlive the writing.
void PngWriteFn(png_structp aPng, png_bytep aData, size_t aCount) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(aPng));
  v->insert(v->end(), aData, aData + aCount);
}

// libpng on its own: compression level 5, no filter, rows as they are.
void BM_PngSaveLibpng(benchmark::State& aState) {
  const TRaster& photo = qbbench::Photo24();
  for (auto _ : aState) {
    // A fresh vector for each iteration, so its growth while PngWriteFn appends is part of the
    // time.
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, PngWriteFn, nullptr);
    png_set_compression_level(png, 5);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, png_uint_32(photo.Width()), png_uint_32(photo.Height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    // PNG stores density per metre: 300 dots per inch / 0.0254 = 11,811, the same density as in
    // the JPEG benchmark.
    png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // The photo's rows are blue first while PNG stores red first. libpng swaps them in its own row
    // buffer, so the shared photo is left as it is; the request must precede the first row.
    png_set_bgr(png);
    for (int y = 0; y < photo.Height(); ++y)
      png_write_row(png, const_cast<png_bytep>(photo.ScanLine(y)));
    // Flushes the closing chunks into the vector, so it comes before the structures are destroyed.
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(out.data());
  }
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

}  // namespace

// Wall time is reported because CPU time would by default count only the main thread and miss work
// done on others. The direct library runs are registered right after ours, so the pairs print side
// by side.
BENCHMARK(BM_JpegLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegLoadLibjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegSaveLibjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngSaveLibpng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngSaveAlpha)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngSavePaeth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BmpLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BmpSave)->Unit(benchmark::kMillisecond)->UseRealTime();

QB_BENCHMARK_MAIN();
