// The settings file reader/writer and the settings folder.
#include "app/inifile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "io/safesave.h"

namespace {

// Parses INI text into an ordered list of sections and keys, answers lookups from that list in
// memory, and writes the whole list back on request. The constructor loads the file through
// SetText; reads go through Find and writes through WriteString, and no change reaches the disk
// until UpdateFile hands the output of GetText to SafeWriteFile. Names are matched by SameName
// throughout, so parsing, lookups and writes agree on case. The free functions at the end work out
// the settings folder and create it.
std::string Trim(std::string_view aText) {
  size_t b = 0, e = aText.size();
  while (b < e && (aText[b] == ' ' || aText[b] == '\t' || aText[b] == '\r')) ++b;
  while (e > b && (aText[e - 1] == ' ' || aText[e - 1] == '\t' || aText[e - 1] == '\r')) --e;
  return std::string(aText.substr(b, e - b));
}

// Section and key names compare without regard to ASCII case, as the
// platform's own ini files do.
bool SameName(const std::string& aA, const std::string& aB) {
  if (aA.size() != aB.size()) return false;
  for (size_t i = 0; i < aA.size(); ++i) {
    unsigned char a = aA[i], b = aB[i];
    if (a >= 'A' && a <= 'Z') a = a - 'A' + 'a';
    if (b >= 'A' && b <= 'Z') b = b - 'A' + 'a';
    if (a != b) return false;
  }
  return true;
}

// Decimal with optional sign, or hex after "0x"/"$". Anything else, or a
// value outside int, is no number.
bool ParseInt(const std::string& aText, int& aValue) {
  std::string t = Trim(aText);
  if (t.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
  int base = 10;
  // With nothing left after the sign, compare sees an empty rest and does not throw, so a lone
  // sign gets past here and fails the length check below, as does a bare 0x.
  if (t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0) {
    base = 16;
    i += 2;
  } else if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  }
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    int d;
    char c = t[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
    // The bound is one above INT_MAX so that -2147483648 still parses: its digits reach 2147483648
    // before the sign is applied. Without the minus, the range check below rejects that value.
    if (v > 1LL + INT_MAX) return false;  // stops growth long before overflow
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  aValue = int(v);
  return true;
}

}  // namespace

TIniFile::TIniFile(std::string aFileName) : fFileName(std::move(aFileName)) {
  if (fFileName.empty()) return;
  std::ifstream in(fFileName, std::ios::binary);
  if (!in) return;
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // A file shorter than the buffer leaves the stream in a failed state, so gcount decides how many
  // bytes are kept.
  text.resize(size_t(std::max<std::streamsize>(0, in.gcount())));
  SetText(text);
}

void TIniFile::SetText(std::string_view aText) {
  fSections.clear();
  TSection* current = nullptr;  // keys before any section header are dropped
  size_t pos = 0;
  while (pos < aText.size()) {
    size_t end = aText.find('\n', pos);
    if (end == std::string_view::npos) end = aText.size();
    // Trim also takes off '\r', so files with CRLF line ends parse the same.
    std::string line = Trim(aText.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        // Keys under a broken header are dropped rather than added to the section before it.
        current = nullptr;
        continue;
      }  // odd header
      std::string name = Trim(std::string_view(line).substr(1, close - 1));
      // A repeated header goes on filling the section already stored, so [View] and a later [VIEW]
      // become one.
      current = nullptr;
      for (auto& s : fSections)
        if (SameName(s.Name, name)) current = &s;
      if (!current) {
        fSections.push_back({name, {}});
        current = &fSections.back();
      }
      continue;
    }
    // Only the first '=' splits the line: a=b=c gives key a and value b=c.
    size_t eq = line.find('=');
    if (!current || eq == std::string::npos || eq == 0) continue;  // odd line
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    bool found = false;
    for (auto& kv : current->Keys)  // the first occurrence of a key counts
      if (SameName(kv.first, key)) found = true;
    if (!found) current->Keys.emplace_back(key, value);
  }
}

// Comment lines and odd lines are not stored by SetText, so they do not appear in this text.
std::string TIniFile::GetText() const {
  std::string out;
  for (const auto& s : fSections) {
    out += "[" + s.Name + "]\n";
    for (const auto& kv : s.Keys) out += kv.first + "=" + kv.second + "\n";
    out += "\n";
  }
  return out;
}

// The pointer leads into fSections, so it must not be kept across a SetText or a write, which can
// move or replace the strings.
const std::string* TIniFile::Find(const std::string& aSection, const std::string& aKey) const {
  for (const auto& s : fSections) {
    if (!SameName(s.Name, aSection)) continue;
    for (const auto& kv : s.Keys)
      if (SameName(kv.first, aKey)) return &kv.second;
  }
  return nullptr;
}

int TIniFile::ReadInteger(const std::string& aSection, const std::string& aKey,
                          int aDefault) const {
  const std::string* v = Find(aSection, aKey);
  int result;
  // ParseInt sets result only when it succeeds, and a missing key skips the call, so the
  // uninitialised value is never read.
  return v && ParseInt(*v, result) ? result : aDefault;
}

std::string TIniFile::ReadString(const std::string& aSection, const std::string& aKey,
                                 const std::string& aDefault) const {
  const std::string* v = Find(aSection, aKey);
  return v ? *v : aDefault;
}

void TIniFile::WriteInteger(const std::string& aSection, const std::string& aKey, int aValue) {
  WriteString(aSection, aKey, std::to_string(aValue));
}

void TIniFile::WriteString(const std::string& aSection, const std::string& aKey,
                           const std::string& aValue) {
  // A value cannot hold a line break in this format; keep the first line.
  std::string value = aValue.substr(0, aValue.find_first_of("\r\n"));
  TSection* section = nullptr;
  for (auto& s : fSections)
    if (SameName(s.Name, aSection)) section = &s;
  if (!section) {
    fSections.push_back({aSection, {}});
    section = &fSections.back();
  }
  for (auto& kv : section->Keys)
    if (SameName(kv.first, aKey)) {
      // Replacing in place keeps the key's position and its spelling from the file.
      kv.second = value;
      return;
    }
  section->Keys.emplace_back(aKey, value);
}

bool TIniFile::UpdateFile() {
  if (fFileName.empty()) return false;
  // The safe save of io/safesave.h, so a failed write leaves the old
  // settings whole.
  const std::string text = GetText();
  TSafeSave::TStage stage = TSafeSave::ssNone;
  int err = 0;
  return SafeWriteFile(fFileName, reinterpret_cast<const uint8_t*>(text.data()), text.size(), stage,
                       err);
}

void ForceDirectories(const std::string& aPath) {
  std::string path = aPath;
  if (path.size() > 1 && path.back() == '/') path.pop_back();  // one trailing separator
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  size_t slash = path.rfind('/');
  // mkdir creates one level only, so the parents come first: for /a/b/c the calls go down to /a,
  // where the slash at position 0 ends the recursion.
  if (slash != std::string::npos && slash > 0) ForceDirectories(path.substr(0, slash));
  ::mkdir(path.c_str(),
          0755);  // a failure is not reported: the settings then stay unread/unwritten
}

std::string SettingsFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    // An unset or relative HOME falls back to the user's entry in the password database, which
    // must pass the same absolute-path test below.
    if (h.empty() || h[0] != '/') {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty() || h[0] != '/') return {};
    base = h + "/.config";
  }
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Harvane";
}

std::string SettingsFilePath() {
  std::string folder = SettingsFolder();
  if (folder.empty()) return {};
  // The save does not create folders itself here, so the folder is made as soon as the path is
  // asked for, even if only to read.
  ForceDirectories(folder);
  return folder + "/Quenbrill.ini";
}
