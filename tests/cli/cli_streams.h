// Running the built quenbrill with its standard input from a file and its
// standard output in a file, and reading the markers of a written picture.
#pragma once

#include "cli_fixture.h"

namespace clitest {

// Runs quenbrill with aArgs, standard input read from aStdin (/dev/null
// when empty); standard output and error captured as RunCli does.
inline TRun RunCliStdin(const std::vector<std::string>& aArgs, const std::string& aScratch,
                        const std::string& aStdin) {
  const std::string outPath = aScratch + "/.stdout", errPath = aScratch + "/.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, aStdin.empty() ? "/dev/null" : aStdin.c_str(), O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{QB_CLI_BINARY};
  all.insert(all.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  TRun r;
  const int rc = posix_spawn(&pid, QB_CLI_BINARY, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Out = ReadFile(outPath);
  r.Err = ReadFile(errPath);
  return r;
}

// The segments of a JPEG up to its first scan: each marker code (0xC0 ...)
// with its payload.
inline std::vector<std::pair<int, std::string>> JpegSegments(const std::string& aBytes) {
  std::vector<std::pair<int, std::string>> out;
  size_t p = 2;
  while (p + 4 <= aBytes.size() && uint8_t(aBytes[p]) == 0xFF) {
    const int code = uint8_t(aBytes[p + 1]);
    const size_t len = size_t(uint8_t(aBytes[p + 2])) << 8 | uint8_t(aBytes[p + 3]);
    if (len < 2 || p + 2 + len > aBytes.size()) break;
    out.emplace_back(code, aBytes.substr(p + 4, len - 2));
    if (code == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

}  // namespace clitest
