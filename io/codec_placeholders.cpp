// Stand-ins for codecs whose source is not in the tree yet, so that the
// library links meanwhile. Each one refuses every read and write.
#include "io/codec.h"

namespace {
[[maybe_unused]] bool SniffNone(TBytes) { return false; }
[[maybe_unused]] void ReadNotBuilt(TBytes, TRaster&, TCodecJob& aJob) { aJob.Abort("not built"); }
[[maybe_unused]] void WriteNotBuilt(const TRaster&, std::vector<uint8_t>&, TCodecJob& aJob) {
  aJob.Abort("not built");
}
}  // namespace

#if !__has_include("io/codecs/tiff.cpp")
__attribute__((weak)) extern const TCodec kTIFFCodec = {ioTIFF, "TIFF", SniffNone, ReadNotBuilt,
                                                        WriteNotBuilt};
#endif
#if !__has_include("io/codecs/gif.cpp")
__attribute__((weak)) extern const TCodec kGIFCodec = {ioGIF, "GIF", SniffNone, ReadNotBuilt,
                                                       WriteNotBuilt};
#endif
#if !__has_include("io/codecs/pcx.cpp")
__attribute__((weak)) extern const TCodec kPCXCodec = {ioPCX, "PCX", SniffNone, ReadNotBuilt,
                                                       WriteNotBuilt};
#endif
#if !__has_include("io/codecs/tga.cpp")
__attribute__((weak)) extern const TCodec kTGACodec = {ioTGA, "TGA", SniffNone, ReadNotBuilt,
                                                       WriteNotBuilt};
#endif
