// TIniFile: a small INI reader/writer. Reading never fails: a missing or
// unreadable file, an odd line or a value that is not a number in int range
// reads as the default.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

class TIniFile {
 public:
  // Reads the file if it exists (at most kMaxFileBytes of it); an empty
  // name gives an empty object that UpdateFile cannot write.
  explicit TIniFile(std::string aFileName);
  // Replaces the contents by those parsed from aText (the file's bytes).
  void SetText(std::string_view aText);
  std::string GetText() const;  // the contents in file form

  static constexpr size_t kMaxFileBytes = 1 << 20;

  int ReadInteger(const std::string& aSection, const std::string& aKey, int aDefault) const;
  std::string ReadString(const std::string& aSection, const std::string& aKey,
                         const std::string& aDefault) const;
  void WriteInteger(const std::string& aSection, const std::string& aKey, int aValue);
  void WriteString(const std::string& aSection, const std::string& aKey, const std::string& aValue);
  // Writes the whole file safely (io/safesave.h: a temporary beside it, then renamed).
  // Returns false when it cannot be written; the old file then stays.
  bool UpdateFile();

  const std::string& FileName() const { return fFileName; }

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Keys;  // file order
  };
  const std::string* Find(const std::string& aSection, const std::string& aKey) const;
  std::string fFileName;
  std::vector<TSection> fSections;
};

// Creates aPath and its missing parents; failures are not reported.
void ForceDirectories(const std::string& aPath);
// Folder of the settings: $XDG_CONFIG_HOME (when set and absolute), else
// the home folder's .config; plus "/Harvane". Empty when neither is known.
std::string SettingsFolder();
// SettingsFolder() + "/Quenbrill.ini", the folder created first; empty when
// no folder is known (the settings are then neither read nor written).
std::string SettingsFilePath();
