// "-" as the input and the output of convert and apply: standard input read
// by content, standard output written with --format, the same bytes as the
// file path, and the refusals and failures around them.
#include <pty.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cli_streams.h"
#include "io/exif_fixture.h"

using namespace clitest;

namespace {

// Each test gets its own scratch folder and photo, since gtest builds a new fixture per test.
// Tests pass Run the path of the file to feed as standard input, not the bytes themselves; the
// default empty string is for commands that read a file.
class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A JPEG turned by its EXIF orientation (6: a quarter turn), so that the
    // read from standard input must turn it as the file read does.
    TRaster r;
    // The sides differ, so a missed quarter turn shows in the size as well as the pixels: 83 x 47
    // turned is 47 x 83.
    MakePhoto(r, 83, 47);
    TImageIO io(&r);
    const std::vector<uint8_t> plain = io.SaveToMemory(ioJPEG);
    const std::vector<uint8_t> turned = qbexif::WithApp1(plain, qbexif::ExifTiff(6, true));
    fPhoto = fTmp.File("photo.jpg");
    std::ofstream(fPhoto, std::ios::binary)
        .write(reinterpret_cast<const char*>(turned.data()), std::streamsize(turned.size()));
  }
  TRun Run(const std::vector<std::string>& aArgs, const std::string& aStdin = "") {
    return RunCliStdin(aArgs, fTmp.Path(), aStdin);
  }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
};

TEST_F(StreamsTest, StreamsGiveTheBytesOfTheFilePath) {
  struct TCase {
    std::vector<std::string> File;    // writes fTmp's "want.<ext>" from fPhoto
    std::vector<std::string> Stream;  // reads standard input, writes standard output
  };
  // Each pair must give identical bytes, so both halves need the same settings even where they are
  // spelled differently.
  std::vector<TCase> cases;
  for (const std::string ext : {"png", "jpg", "tga"}) {
    const std::string want = fTmp.File("want." + ext);
    cases.push_back({{"convert", fPhoto, "-o", want, "-q"},
                     {"convert", "-", "-o", "-", "--format", ext, "-q"}});
    // The style is given by name on one side and by number on the other, and --format as -f, so
    // equal bytes also show that the spellings agree.
    cases.push_back({{"convert", fPhoto, "-o", want, "--style", "cartoon-colours", "-q"},
                     {"convert", "-", "-o", "-", "-f", ext, "-s", "3", "-q"}});
    cases.push_back({{"apply", fPhoto, want, "blur=1", "-q"},
                     {"apply", "-", "-", "blur=1", "--format", ext, "-q"}});
    // A TGA is stamped with the time it is written: the two runs may fall
    // in different seconds, so both get the same stamp.
    if (ext == "tga")
      for (size_t i = cases.size() - 3; i < cases.size(); ++i)
        for (std::vector<std::string>* args : {&cases[i].File, &cases[i].Stream})
          args->insert(args->end(), {"--param", "TGA_Date=2026-01-02 03:04:05"});
  }
  // Writer options reach the stream path too.
  cases.push_back(
      {{"convert", fPhoto, "-o", fTmp.File("want.jpg"), "--quality", "93", "--subsampling", "444",
        "-q"},
       {"convert", "-", "-o", "-", "-f", "jpg", "--quality", "93", "--subsampling", "444", "-q"}});
  // No -q here: apply has to keep standard error empty by itself, as the loop below checks. The
  // format is also accepted with a leading dot.
  cases.push_back({{"apply", fPhoto, fTmp.File("want.png"), "--png-level", "9"},
                   {"apply", "-", "-", "-f", ".png", "--png-level", "9"}});
  for (const TCase& c : cases) {
    std::string label;
    for (const std::string& a : c.Stream) label += a + " ";
    SCOPED_TRACE(label);
    // The output name is argument 2 of apply (apply, photo, want) and argument 3 of convert
    // (convert, photo, -o, want). Several cases share one name, so the old file goes first;
    // otherwise a run that wrote nothing could be compared with an earlier result.
    fs::remove(c.File[c.File[0] == "apply" ? 2 : 3]);
    TRun file = Run(c.File);
    ASSERT_EQ(file.Status, 0) << file.Err;
    TRun stream = Run(c.Stream, fPhoto);
    ASSERT_EQ(stream.Status, 0) << stream.Err;
    EXPECT_EQ(stream.Err, "");
    const std::string want = ReadFile(c.File[c.File[0] == "apply" ? 2 : 3]);
    ASSERT_FALSE(want.empty());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of two binary
    // pictures.
    EXPECT_TRUE(stream.Out == want) << stream.Out.size() << " bytes, the file " << want.size();
  }
}

TEST_F(StreamsTest, TheSummaryCountsTheLookWrittenToStandardOutput) {
  TRun r = Run({"convert", "-", "-o", "-", "--format", "png"}, fPhoto);
  ASSERT_EQ(r.Status, 0) << r.Err;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.Err.rfind("quenbrill: 1 photo, 1 file in ", 0), 0u) << r.Err;
  // The first newline is also the last character, so the summary is exactly one line. An empty
  // text fails at ends_with, before size() - 1 could wrap around.
  EXPECT_TRUE(r.Err.ends_with(" s\n") && r.Err.find('\n') == r.Err.size() - 1) << r.Err;
  EXPECT_FALSE(r.Out.empty());
}

TEST_F(StreamsTest, AShellPipelineWorks) {
  ASSERT_EQ(Run({"convert", fPhoto, "-o", fTmp.File("want.png"), "-q"}).Status, 0);
  const std::string cmd = "cat '" + fPhoto +
                          "' | '" QB_CLI_BINARY "' convert - -o - --format png -q > '" +
                          fTmp.File("piped.png") + "'";
  // A shell pipeline returns the status of its last command, here the program; a failing cat would
  // show only in the comparison below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(ReadFile(fTmp.File("piped.png")) == ReadFile(fTmp.File("want.png")));
}

TEST_F(StreamsTest, StreamMistakesExitTwoNamingTheProblem) {
  // Each entry pairs the arguments with a text the error must contain. These are mistakes in the
  // command line, hence status 2, where unreadable input gives 1.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"convert", "-", "-o", "-"}, "--format"},
      {{"apply", "-", "-"}, "--format"},
      {{"convert", "-", "-o", "-", "--all-styles", "-f", "png"}, "--all-styles"},
      {{"convert", fPhoto, fPhoto, "-o", "-", "-f", "png"}, "several photos"},
      {{"convert", fPhoto, "-o", "-", "-f", "webp"}, "webp"},
      {{"compose", "-", "-", fTmp.File("never.png")}, "once"},
      // "-.png" is not silently a file named so.
      {{"convert", fPhoto, "-o", "-.png"}, "./-.png"},
      {{"apply", fPhoto, "--", "-.jpg"}, "--format jpg"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(named);
    TRun r = Run(args, fPhoto);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find(named), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_FALSE(fs::exists("-.png"));
  EXPECT_FALSE(fs::exists(fTmp.File("never.png")));
}

TEST_F(StreamsTest, BadStandardInputFailsNamingIt) {
  std::ofstream(fTmp.File("junk")) << "not a picture at all";
  // Opening the stream and letting it go at once leaves a file of zero bytes.
  std::ofstream(fTmp.File("empty"));
  std::string cut = ReadFile(fPhoto);
  cut.resize(20);  // the header only
  std::ofstream(fTmp.File("cut"), std::ios::binary) << cut;
  for (const char* input : {"junk", "empty", "cut"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", "-", "-o", fTmp.File("o.png"), "-q"},
          std::vector<std::string>{"apply", "-", fTmp.File("o.png")},
          std::vector<std::string>{"info", "-"}}) {
      SCOPED_TRACE(std::string(input) + " " + args[0]);
      TRun r = Run(args, fTmp.File(input));
      EXPECT_EQ(r.Status, 1) << r.Err;
      EXPECT_NE(r.Err.find("standard input"), std::string::npos) << r.Err;
      // The user gave no file name, so the message must speak of standard input and not show an
      // internal one.
      EXPECT_EQ(r.Err.find("quenbrill-stdin"), std::string::npos) << "no temporary name: " << r.Err;
      EXPECT_FALSE(fs::exists(fTmp.File("o.png")));
    }
  }
}

TEST_F(StreamsTest, ATerminalIsNeitherReadNorWrittenAsAPicture) {
  // On a terminal as standard input and output: refused before anything is
  // read or written (a read would wait for typing).
  const std::vector<std::vector<std::string>> cases = {
      {"convert", fPhoto, "-o", "-", "-f", "png", "-q"},
      {"apply", fPhoto, "-", "-f", "bmp"},
      {"apply", "-", fTmp.File("never.png")},
      {"convert", "-", "-o", fTmp.File("never.png"), "-q"},
  };
  // Every case has a new pseudo-terminal: the test keeps the master end, and the program gets the
  // slave as both standard input and output. Standard error goes to a file, so the message stays
  // apart from anything sent to the terminal.
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 0);
    posix_spawn_file_actions_adddup2(&fa, slave, 1);
    posix_spawn_file_actions_addclose(&fa, master);
    const std::string errPath = fTmp.File("err");
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = StartCli(args, &fa);
    posix_spawn_file_actions_destroy(&fa);
    // The program must hold the last slave descriptor. When it exits, the read on the master then
    // fails and the reader thread ends; with this copy open, join would wait forever.
    close(slave);
    ASSERT_GT(pid, 0);
    std::string seen;
    // Drains the terminal while the program runs. Should a picture be written after all, the
    // terminal's buffer would otherwise fill and block the program, and WaitCli with it.
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
    });
    const int status = WaitCli(pid);
    // Joined before seen is examined and master closed, as the thread uses both.
    reader.join();
    close(master);
    EXPECT_EQ(status, 2);
    EXPECT_NE(ReadFile(errPath).find("is a terminal"), std::string::npos) << ReadFile(errPath);
    EXPECT_EQ(seen, "");
  }
  EXPECT_FALSE(fs::exists(fTmp.File("never.png")));
}

TEST_F(StreamsTest, AReaderThatGoesAwayIsAFailure) {
  // The picture is larger than a pipe holds, so the write meets the closed end.
  TRaster big;
  // Even at one byte a pixel this is 120000 bytes, more than the 65536 a Linux pipe holds by
  // default.
  MakePhoto(big, 400, 300);
  ASSERT_TRUE(Save(big, fTmp.File("big.bmp")));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // A read end left open in the program itself would count as a reader, and its write would block
  // instead of failing.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const std::string errPath = fTmp.File("err");
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = StartCli({"apply", fTmp.File("big.bmp"), "-", "-f", "bmp"}, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_GT(pid, 0);
  // With the test's write end closed, a program that ends without writing makes the read below
  // return 0 rather than hang.
  close(fds[1]);
  char first[16];
  // Takes at most 16 bytes, so nearly all of the picture is still to come when the read end
  // closes.
  ASSERT_GT(read(fds[0], first, sizeof first), 0);  // it has started writing
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Writing to a pipe without readers raises SIGPIPE, which by default kills the process. A normal
  // exit shows that the program got the write error instead and could report it.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = ReadFile(errPath);
  EXPECT_NE(err.find("standard output"), std::string::npos) << err;
  EXPECT_NE(err.find(std::strerror(EPIPE)), std::string::npos) << err;
}

}  // namespace
