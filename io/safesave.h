// Writing a file so that the old one is never lost: the new bytes go to a
// temporary beside the target (".NAME.tmpPID-N"), are synced, and then
// replace the target. The save otherwise behaves like a plain write: a
// target this user may not write is refused, hard links keep sharing the
// new contents, a symbolic link (dangling or not) saves into the file it
// names, and a writable file in a folder where no temporary can be made is
// written in place once the bytes are complete. Live temporaries are
// removed when SIGINT, SIGTERM or SIGHUP ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TSafeSave {
 public:
  enum TStage { ssNone, ssCreate, ssWrite, ssReplace };

  TSafeSave() = default;
  TSafeSave(const TSafeSave&) = delete;
  TSafeSave& operator=(const TSafeSave&) = delete;
  ~TSafeSave();  // discards an uncommitted temporary

  // Resolves aFileName and makes the temporary (or, in a folder that takes
  // none, opens the existing file for writing). False with Stage() ==
  // ssCreate and Error() set when the target cannot be written.
  bool Open(const std::string& aFileName);
  // Writes aData and puts it in place of the target. False with Stage() and
  // Error() set; the old file is then intact unless Stage() is ssReplace on
  // a file that is written in place (hard links, no temporary possible).
  bool Commit(const uint8_t* aData, size_t aSize);
  // Removes the temporary without touching the target.
  void Discard();

  TStage Stage() const { return fStage; }
  int Error() const { return fError; }
  const std::string& Target() const { return fTarget; }

 private:
  bool Failed(TStage aStage, int aError);
  void Close();

  std::string fTarget;  // the file written (symbolic links resolved)
  std::string fTemp;    // empty when writing in place
  int fFd = -1;
  int fSlot = -1;         // the temporary's entry in the signal registry
  bool fLinked = false;   // the target has other hard links
  bool fInPlace = false;  // fFd is the target itself
  TStage fStage = ssNone;
  int fError = 0;
};

// Removes every temporary this process has open and not yet committed, and
// leaves their entries in place (a save then fails at its rename). Only
// reads memory and calls unlink, so it may run in a signal handler; a
// program that handles the signals itself calls it before ending at once.
void RemoveLiveTemporaries();

// How many saves this process has committed so far (a file in place under
// its final name), for a program that reports the files it wrote.
size_t CommittedSaves();

// The whole save in one call; false with aStage and aError set on failure.
bool SafeWriteFile(const std::string& aFileName, const uint8_t* aData, size_t aSize,
                   TSafeSave::TStage& aStage, int& aError);
