// Fuzz target: the window's whole conversion on a small picture decoded from
// the input. The picture (format found from the content) is opened through
// the window controller with the headless platform, converted, shown in all
// thirteen looks, saved and the last step undone. Pictures over 64 x 64 are
// refused at once: the raster cap stops their headers, the size check the
// rest. An opened picture that does not convert, or a converted one that
// cannot be saved, aborts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/Unit1.h"
#include "app/headless.h"
#include "app/styles.h"
#include "io/codec.h"
#include "io/imageio.h"

namespace {

constexpr int kMaxSide = 64;

// A file name of this process's own in a memory-backed folder when there is
// one (the controller opens files by name), without its extension.
const std::string& TempBase() {
  static const std::string kBase = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                         : tmp && *tmp                    ? fs::path(tmp)
                                                          : fs::temp_directory_path(ec);
    return (dir / ("qb-fuzz-convert-" + std::to_string(getpid()))).string();
  }();
  return kBase;
}

[[noreturn]] void Fail(const char* aWhat, const TForm1& aForm) {
  std::fprintf(stderr, "convert: %s: %s\n", aWhat, aForm.LastError().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool kCapped = [] {
    // Room for 64 x 64 in any pixel format and the conversion's layers;
    // a header that asks for more fails before anything is decoded.
    SetMaxRasterBytes(uint64_t(1) << 18);
    return true;
  }();
  (void)kCapped;
  int type;
  {
    TRaster probe;
    TImageIO io(&probe);
    io.LoadFromMemory(TBytes(aData, aSize), ioUnknown);
    if (io.Aborting() || probe.IsEmpty() || probe.Width() > kMaxSide || probe.Height() > kMaxSide)
      return 0;
    type = io.Params.FileType;
  }
  const TFileFormatInfo* format = FindFileFormatByType(type);
  if (!format) return 0;
  const std::string photo = TempBase() + "." + format->Id;
  const std::string saved = TempBase() + "-look.png";
  {
    std::ofstream out(photo, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(aData), std::streamsize(aSize));
    if (!out) return 0;
  }
  {
    THeadlessPlatform platform;
    TFormOptions options;
    options.UseSettings = false;  // leave the user's settings alone
    TForm1 form(platform, options);
    // The window reads with its own parameters (orientation applied, and
    // so on); a file it refuses is no fault of the conversion.
    if (form.OpenFile(photo)) {
      form.StartConversion();
      if (form.State() != fsConverted) Fail("the conversion did not finish", form);
      const uint8_t opt = aSize > 0 ? aData[aSize - 1] : 0;
      for (int style = 0; style < kStyleCount; ++style) form.SelectStyle(style);
      form.SelectStyle(opt % kStyleCount);
      form.SetOpacityPosition(opt);
      if (!form.SaveFile(saved)) Fail("the look could not be saved", form);
      form.Undo();
    }
  }
  std::remove(photo.c_str());
  std::remove(saved.c_str());
  return 0;
}
