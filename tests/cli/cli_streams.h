// Running the built quenbrill with its standard input from a file and its
// standard output in a file, and reading the markers of a written picture.
#pragma once

#include "cli_fixture.h"

namespace clitest {

// Runs quenbrill with aArgs, standard input read from aStdin (/dev/null
// when empty); standard output and error captured as RunCli does.
inline TRun RunCliStdin(const std::vector<std::string>& aArgs, const std::string& aScratch,
                        const std::string& aStdin) {
  return RunCli(aArgs, aScratch, {}, aStdin.empty() ? "/dev/null" : aStdin);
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
