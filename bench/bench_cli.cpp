// Input generator for bench/cli_bench.sh: writes the benchmarks' deterministic
// 6000 x 4000 photo (and variants with other seeds) as files the command line
// reads. The timing itself is done by the script around the quenbrill binary.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "io/imageio.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--write-photos") {
    std::fprintf(stderr,
                 "usage: %s --write-photos DIR [COUNT] [WIDTH HEIGHT]\n"
                 "Writes DIR/photo1.bmp .. photoCOUNT.bmp (default 1, 6000 x 4000); photo1 is\n"
                 "qbbench::Photo24(), the others the same scene with other seeds.\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 1;
  const int width = argc > 5 ? std::atoi(argv[4]) : qbbench::kPhotoWidth;
  const int height = argc > 5 ? std::atoi(argv[5]) : qbbench::kPhotoHeight;
  for (int i = 1; i <= count; ++i) {
    TRaster photo;
    if (i == 1 && width == qbbench::kPhotoWidth && height == qbbench::kPhotoHeight)
      photo.Assign(qbbench::Photo24());
    else
      qbbench::MakePhoto(photo, width, height, unsigned(i));
    const std::string path = dir + "/photo" + std::to_string(i) + ".bmp";
    TImageIO io(&photo);
    io.SaveToFile(path);
    if (io.Aborting()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), io.LastError().c_str());
      return 1;
    }
  }
  return 0;
}
