// Expanding the inputs of a batch: folders searched for pictures by
// content, lists of paths, and one job's share of the whole.
#include "cli/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "cli/cli.h"
#include "cli/signals.h"
#include "io/imageio.h"

namespace qbcli {

namespace {

// Enough for every signature, and for the headers the weak tests look at.
constexpr size_t kSniffBytes = 4096;

using TFileId = std::pair<dev_t, ino_t>;

// One scan serves all the folders of a call to ExpandInputs. Found is emptied for each folder
// given, while the other members add up, so that the notes can be printed once at the end.
struct TScan {
  bool Recursive = false;
  std::set<TFileId> Skip;     // the output folders
  std::set<TFileId> Visited;  // folders searched, so that links cannot loop
  std::vector<TInput> Found;
  std::vector<std::string> NotPictures;
  size_t SubfoldersLeft = 0;  // not searched without --recursive
  size_t Unreadable = 0;
};

// An empty folder adds no slash: "" and "a.jpg" give "a.jpg", while "x" and "a.jpg" give
// "x/a.jpg".
std::string Join(const std::string& aFolder, const std::string& aName) {
  return aFolder.empty() ? aName : aFolder + "/" + aName;
}

void Search(TScan& aScan, const std::string& aDir, const std::string& aSub) {
  std::error_code ec;
  fs::directory_iterator it(aDir, ec);
  // An unreadable folder is reported and counted, but does not end the search of the others.
  if (ec) {
    PrintError(aDir + ": cannot read the folder: " + ec.message());
    ++aScan.Unreadable;
    return;
  }
  // Names in byte order, so that every machine walks the same way.
  std::vector<std::string> names;
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    // Hidden files and folders are dropped here without a trace: they are neither searched nor
    // counted as skipped.
    if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (StopRequested()) return;  // the batch ends with what it has
    const std::string path = (fs::path(aDir) / name).string();
    struct stat st {};
    // stat follows links, so a link to a folder is treated as a folder and a link to a picture as
    // a picture.
    if (::stat(path.c_str(), &st) != 0) {  // a dangling link, or gone meanwhile
      aScan.NotPictures.push_back(path);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!aScan.Recursive) {
        ++aScan.SubfoldersLeft;
      } else if (!aScan.Skip.count({st.st_dev, st.st_ino}) &&
                 aScan.Visited.insert({st.st_dev, st.st_ino}).second) {
        // Folders are told apart by device and inode, not by path. One reached again through a
        // link is already in Visited and is not searched twice, and an output folder in Skip is
        // not entered, so earlier results are not taken as inputs.
        Search(aScan, path, Join(aSub, name));
      }
    } else if (S_ISREG(st.st_mode) && LooksLikePicture(path)) {
      // The file type is tested before LooksLikePicture opens the path, because opening a named
      // pipe for reading could wait forever.
      aScan.Found.push_back({path, aSub});
    } else {
      aScan.NotPictures.push_back(path);
    }
  }
}

std::string ReadList(const std::string& aSource) {
  if (aSource == "-") {
    std::ostringstream text;
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(aSource, std::ios::binary);
  if (!in) throw TUsageError("--files-from " + aSource + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw TUsageError("--files-from " + aSource + ": cannot read the list");
  return text;
}

// Digits only, so signs and spaces are refused. The limit of nine digits keeps the value at most
// 999999999, which stoul can always hold. On failure aValue is left unchanged.
bool ParseCount(const std::string& aText, size_t& aValue) {
  if (aText.empty() || aText.size() > 9 ||
      !std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  aValue = std::stoul(aText);
  return true;
}

}  // namespace

// The options are bound by reference, so aOptions must outlive the parsing.
void AddInputOptions(CLI::App& aSub, TInputOptions& aOptions) {
  aSub.add_option("--files-from", aOptions.FilesFrom,
                  "Also convert the photos listed in LIST, one path a line ('-': standard "
                  "input); folders in it are searched too")
      ->type_name("LIST");
  aSub.add_flag("-0,--null", aOptions.Null,
                "The list's paths end with a NUL byte, as find -print0 writes them");
  aSub.add_flag("-r,--recursive", aOptions.Recursive,
                "Search folders given as photos with their subfolders; the outputs keep the "
                "subfolders");
  // Only notes the text and that the option was given; ExpandInputs has it parsed and checked
  // later.
  aSub.add_option_function<std::string>(
          "--shard",
          [&aOptions](const std::string& aValue) {
            aOptions.Shard = aValue;
            aOptions.Sharded = true;
          },
          "Convert only job K's share of N jobs (1 <= K <= N): the photos at places "
          "K-1, K-1+N, K-1+2N ... of the whole list, counted from 0; for job arrays")
      ->type_name("K/N");
}

// "3/8" gives K = 3 and N = 8. "3/8/2" is refused, since everything after the first slash must be
// digits.
TShard ParseShard(const std::string& aText) {
  const size_t slash = aText.find('/');
  TShard s;
  if (slash == std::string::npos || !ParseCount(aText.substr(0, slash), s.K) ||
      !ParseCount(aText.substr(slash + 1), s.N))
    throw TUsageError("--shard " + aText + ": expected K/N, two whole numbers such as 3/8");
  // ExpandInputs divides by N and subtracts 1 from K, so neither may be 0. "5/4" is refused as
  // well, because that job could never get a photo.
  if (s.N == 0 || s.K == 0 || s.K > s.N)
    throw TUsageError("--shard " + aText + ": K must be 1 to N, and N at least 1");
  return s;
}

// Empty entries are dropped and the last path needs no separator: "a\r\n\nb" split at newlines
// gives "a" and "b".
std::vector<std::string> SplitPathList(const std::string& aText, char aSeparator) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find(aSeparator, start);
    if (end == std::string::npos) end = aText.size();
    std::string path = aText.substr(start, end - start);
    // Only lists split at newlines lose a trailing carriage return, as left by Windows line ends.
    // In a NUL-separated list it is part of the name.
    if (aSeparator == '\n' && !path.empty() && path.back() == '\r') path.pop_back();
    if (!path.empty()) paths.push_back(std::move(path));
    start = end + 1;
  }
  return paths;
}

// A strong signature in the content is enough, whatever the file is called. For formats with a
// weak signature the extension decides instead, and the file must not be empty.
bool LooksLikePicture(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[kSniffBytes];
  size_t got = 0;
  // read may return less than asked for, so it is repeated until the buffer is full or the file
  // ends. An interrupted call is tried again; another error leaves the bytes read so far to be
  // judged.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  const int type = FindFileFormatByContent(TBytes(head, got));
  const TFileFormatInfo* byContent = type != ioUnknown ? FindFileFormatByType(type) : nullptr;
  if (byContent && !byContent->WeakSignature) return true;
  const std::string ext = ExtractFileExt(aPath);
  const TFileFormatInfo* byName = ext.empty() ? nullptr : FindFileFormat(ext);
  return byName && byName->WeakSignature && byName->CanRead && byName->Codec && got > 0;
}

// Gathers arguments and listed paths, replaces each folder by the pictures in it, prints the notes
// on what was skipped, and takes the shard's share last. Wrong usage is thrown as TUsageError.
TInputList ExpandInputs(const TInputOptions& aOptions, const std::vector<std::string>& aSkipFolders,
                        bool aVerbose) {
  // Parsed first, so that a bad --shard fails before a list is read or a folder searched.
  const TShard shard = aOptions.Sharded ? ParseShard(aOptions.Shard) : TShard{};
  std::vector<std::string> entries = aOptions.Args;
  if (!aOptions.FilesFrom.empty()) {
    const std::vector<std::string> listed =
        SplitPathList(ReadList(aOptions.FilesFrom), aOptions.Null ? '\0' : '\n');
    entries.insert(entries.end(), listed.begin(), listed.end());
  } else if (aOptions.Args.empty()) {
    throw TUsageError("no photos given: name photos or folders, or --files-from LIST");
  }

  TInputList list;
  // A single plain file named as an argument is the one case that is no batch; a folder sets Batch
  // further down, even if it holds one picture.
  list.Batch = entries.size() != 1 || !aOptions.FilesFrom.empty() || aOptions.Sharded;
  TScan scan;
  scan.Recursive = aOptions.Recursive;
  for (const std::string& f : aSkipFolders) {
    struct stat st {};
    // A folder that does not exist yet has no inode to compare and holds nothing to find, so it is
    // passed over.
    if (!f.empty() && ::stat(f.c_str(), &st) == 0) scan.Skip.insert({st.st_dev, st.st_ino});
  }
  std::vector<TInput> all;
  for (const std::string& entry : entries) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      all.push_back({entry, ""});  // read (or found missing) with the others
      continue;
    }
    list.Batch = true;
    scan.Found.clear();
    // The result of the insert is not looked at: a folder named outright is searched even if it is
    // in Skip. Marking it stops a link inside from leading back to it.
    scan.Visited.insert({st.st_dev, st.st_ino});
    Search(scan, entry, "");
    // The walk enters folder "b" before it meets "b.jpg", but as whole paths "b.jpg" sorts before
    // "b/x.jpg". Sorting by the path below the folder fixes one order, on which the shards' places
    // rest.
    std::sort(scan.Found.begin(), scan.Found.end(), [](const TInput& a, const TInput& b) {
      return Join(a.SubFolder, fs::path(a.Path).filename().string()) <
             Join(b.SubFolder, fs::path(b.Path).filename().string());
    });
    if (scan.Found.empty()) PrintNote(entry + ": no pictures in this folder");
    all.insert(all.end(), scan.Found.begin(), scan.Found.end());
  }

  if (!scan.NotPictures.empty()) {
    if (aVerbose) {
      for (const std::string& p : scan.NotPictures) PrintNote(p + ": not a picture, skipped");
    } else {
      std::string names;
      // Names at most three files: five skipped ones read "a, b, c, ...".
      for (size_t i = 0; i < std::min<size_t>(3, scan.NotPictures.size()); ++i)
        names += (i ? ", " : "") + scan.NotPictures[i];
      if (scan.NotPictures.size() > 3) names += ", ...";
      const size_t n = scan.NotPictures.size();
      PrintNote("skipped " + std::to_string(n) + (n == 1 ? " file that is" : " files that are") +
                " not a picture (" + names + ")");
    }
  }
  if (scan.SubfoldersLeft)
    PrintNote(std::to_string(scan.SubfoldersLeft) +
              (scan.SubfoldersLeft == 1 ? " subfolder" : " subfolders") +
              " not searched (add --recursive)");
  list.Unreadable = scan.Unreadable;

  if (aOptions.Sharded) {
    // Every job sees the whole list: two photos that would write the same
    // names are refused by each, whichever shards they fall in.
    std::unordered_map<std::string, size_t> names;
    for (size_t i = 0; i < all.size(); ++i) {
      // The extension is left out, so a.jpg and a.png in one subfolder clash. Files given directly
      // have no SubFolder, so p/a.jpg and q/a.png clash too.
      const std::string key = Join(all[i].SubFolder, fs::path(all[i].Path).stem().string());
      // emplace keeps the earlier entry when the key exists, so at->second is the place of the
      // first photo with that name, for the message.
      const auto [at, fresh] = names.emplace(key, i);
      if (!fresh)
        throw TUsageError(all[i].Path + ": its outputs would have the same names as those of " +
                          all[at->second].Path + " (--shard takes them from the whole list)");
    }
  }
  // Shard 2/3 keeps places 1, 4, 7 and so on. Without --shard the default TShard must let every
  // place through. A share may be empty, as for 5/8 with three photos.
  for (size_t i = 0; i < all.size(); ++i)
    if (i % shard.N == shard.K - 1) list.Inputs.push_back(std::move(all[i]));
  return list;
}

}  // namespace qbcli
