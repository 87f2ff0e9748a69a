// Fuzz target: the settings-file reader fed arbitrary bytes. Reading must
// never crash, and what it reads must survive being written and read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > TIniFile::kMaxFileBytes) return 0;  // the reader never takes more from a file
  TIniFile ini("");
  ini.SetText(std::string_view(reinterpret_cast<const char*>(aData), aSize));
  TIniFile again("");
  again.SetText(ini.GetText());
  static const char* const kKeys[] = {"Left", "Top", "Width", "Height", "Maximized"};
  for (const char* key : kKeys) {
    const int a = ini.ReadInteger("Main", key, -12345);
    if (again.ReadInteger("Main", key, -12345) != a) __builtin_trap();
    if (again.ReadString("Main", key, "\x01") != ini.ReadString("Main", key, "\x01"))
      __builtin_trap();
  }
  return 0;
}
