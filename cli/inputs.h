// The photos of a batch: arguments, folders (searched by content), lists
// of paths (--files-from), and the share of one job of many (--shard).
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qbcli {

struct TInputOptions {
  std::vector<std::string> Args;  // files and folders, in the order given
  std::string FilesFrom;          // a list of paths; "-" is standard input
  bool Null = false;              // the list's paths end with NUL, not a newline
  bool Recursive = false;         // folders are searched with their subfolders
  std::string Shard;              // "K/N"
  bool Sharded = false;           // --shard was given
};

// Adds --files-from, -0/--null, -r/--recursive and --shard to aSub.
void AddInputOptions(CLI::App& aSub, TInputOptions& aOptions);

struct TInput {
  std::string Path;
  // For a photo found in a folder: its subfolders below that folder
  // ("2024/june"), which the outputs keep; empty otherwise.
  std::string SubFolder;
};

struct TInputList {
  std::vector<TInput> Inputs;
  // More than one photo could come (a folder, a list or a shard was given,
  // or several photos): the output is a folder.
  bool Batch = false;
  size_t Unreadable = 0;  // folders that could not be searched (reported)
};

// One job's share of a list, 1-based: job K of N takes the items whose
// index i has i % N == K - 1.
struct TShard {
  size_t K = 1, N = 1;
};
// "K/N" -> the share; throws TUsageError (exit 2) naming what is wrong.
TShard ParseShard(const std::string& aText);

// The paths of a list: one per line (aSeparator '\n', the CR of a CRLF
// dropped) or NUL-terminated ('\0'); empty entries are ignored.
std::vector<std::string> SplitPathList(const std::string& aText, char aSeparator);

// True when aPath holds a picture this program reads: its first bytes carry
// a format's signature, or (for the formats whose content test is weak, as
// TGA has no signature) its extension names the format.
bool LooksLikePicture(const std::string& aPath);

// The photos of aOptions, in order: the arguments and then the list's
// entries as given, each folder's pictures sorted by their path below it.
// Files in a folder that are not pictures are skipped with one notice;
// hidden files and folders, and the folders in aSkipFolders (the outputs),
// are passed over; a folder reached twice through links is searched once.
// The shard is taken from the whole list. Throws TUsageError for a bad
// shard, a list that cannot be read, no photos named at all, or (with a
// shard) two photos of the whole list whose outputs would share names.
TInputList ExpandInputs(const TInputOptions& aOptions, const std::vector<std::string>& aSkipFolders,
                        bool aVerbose);

}  // namespace qbcli
