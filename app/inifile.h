// TIniFile: a small INI reader/writer. Reading never fails: a missing or
// unreadable file, an odd line or a value that is not a number in int range
// reads as the default.
#pragma once

#include <map>
#include <string>
#include <vector>

class TIniFile {
 public:
  explicit TIniFile(std::string aFileName);  // reads the file if it exists

  int ReadInteger(const std::string& aSection, const std::string& aKey, int aDefault) const;
  std::string ReadString(const std::string& aSection, const std::string& aKey,
                         const std::string& aDefault) const;
  void WriteInteger(const std::string& aSection, const std::string& aKey, int aValue);
  void WriteString(const std::string& aSection, const std::string& aKey, const std::string& aValue);
  // Writes the whole file (to a temporary name beside it, then renamed).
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
// $HOME/.config; plus "/Harvane". Empty when neither is known.
std::string SettingsFolder();
// SettingsFolder() + "/Quenbrill.ini" (the folder created first), or
// "Quenbrill.ini" when no folder is known.
std::string SettingsFilePath();
