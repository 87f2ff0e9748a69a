// The main job as a user runs it: the quenbrill program converting the
// 6000 x 4000 benchmark photo (a JPEG, Q90), timed from outside as a whole
// process in wall time: one look to JPEG, and every look to JPEG and to
// PNG. With --write-photos it only writes input photos for
// bench/cli_bench.sh instead.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "io/imageio.h"

// Measures the command-line program from outside: Convert expands an argument list, RunCli starts
// the program as a child process and waits for it, and a non-zero status becomes a benchmark
// error. The folder and the photo are static locals made on first use, so the first benchmark to
// run creates them before its timed loop begins. main looks for --write-photos before the
// benchmark library parses the arguments.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string& Folder() {
  static const std::string folder = [] {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qb_bench_cli_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return folder;
}

const std::string& PhotoJpeg() {
  static const std::string path = [] {
    const std::string p = Folder() + "/photo.jpg";
    TRaster copy(qbbench::Photo24());
    TImageIO io(&copy);
    io.Params.JPEG_Quality = 90;
    io.SaveToFile(p);
    if (io.Aborting()) {
      std::fprintf(stderr, "cannot write %s: %s\n", p.c_str(), io.LastError().c_str());
      std::exit(1);
    }
    return p;
  }();
  return path;
}

// Runs quenbrill with aArgs, its output thrown away; its exit status.
int RunCli(std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), QB_CLI_BINARY);
  std::vector<char*> argv;
  // These pointers lead into the strings of aArgs, which must stay unchanged until posix_spawn has
  // returned; the list has to end with a null pointer.
  for (std::string& a : aArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The redirections apply in the child alone, so the benchmark's own report still prints.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, QB_CLI_BINARY, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // 127 means the program could not be started and 128 that it did not exit normally, for example
  // after a signal; Convert counts both as failures.
  if (rc != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void Convert(benchmark::State& aState, const std::vector<std::string>& aArgs) {
  const std::string& photo = PhotoJpeg();
  const std::string out = Folder() + "/out";
  for (auto _ : aState) {
    // Emptying the output folder is kept out of the timing, and each run starts without the files
    // of the one before.
    aState.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    aState.ResumeTiming();
    std::vector<std::string> args{"convert", photo, "-q"};
    // "OUT" at the start of an argument is the output folder.
    for (const std::string& a : aArgs)
      args.push_back(a.rfind("OUT", 0) == 0 ? out + a.substr(3) : a);
    if (RunCli(args) != 0) aState.SkipWithError("quenbrill convert failed");
  }
  qbbench::ReportMemcpyRatio(aState, size_t(qbbench::kPhotoWidth) * qbbench::kPhotoHeight * 3);
}

// Convert replaces the leading OUT, so "OUT/look.jpg" becomes the output folder plus "/look.jpg",
// and a bare "OUT" the folder itself.
void BM_ConvertOneLookJpeg(benchmark::State& s) { Convert(s, {"-s", "3", "-o", "OUT/look.jpg"}); }
void BM_ConvertAllStylesJpeg(benchmark::State& s) {
  Convert(s, {"--all-styles", "--format", "jpg", "-o", "OUT"});
}
void BM_ConvertAllStylesPng(benchmark::State& s) {
  Convert(s, {"--all-styles", "--format", "png", "-o", "OUT"});
}
// Real time is essential here: the work happens in the child, and this process's CPU time would
// miss it.
BENCHMARK(BM_ConvertOneLookJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConvertAllStylesJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConvertAllStylesPng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int WritePhotos(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s --write-photos DIR [COUNT] [WIDTH HEIGHT]\n"
                 "Writes DIR/photo1.bmp .. photoCOUNT.bmp (default 1, 6000 x 4000); photo1 is\n"
                 "qbbench::Photo24(), the others the same scene with other seeds.\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 1;
  // A custom size needs both numbers; a width alone is ignored and the photo stays 6000 x 4000.
  const int width = argc > 5 ? std::atoi(argv[4]) : qbbench::kPhotoWidth;
  const int height = argc > 5 ? std::atoi(argv[5]) : qbbench::kPhotoHeight;
  for (int i = 1; i <= count; ++i) {
    TRaster photo;
    // Photo24() is itself built with seed 1, so both branches draw photo1 from the same seed.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--write-photos") return WritePhotos(argc, argv);
  const int status = qbbench::RunBenchmarks(argc, argv);
  std::error_code ec;
  fs::remove_all(Folder(), ec);
  return status;
}
