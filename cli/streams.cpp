// "-" as a picture: standard input read whole, standard output written
// whole; and the escaping of the JSON and tab-separated listings.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "cli/params.h"
#include "io/imageio.h"

namespace qbcli {

namespace {

// Set by the first ReadStandardInput and never cleared, since what was read from a pipe cannot be
// read again.
std::atomic<bool> gStdinTaken{false};

// "(memory): cause" of a failed SaveToMemory or LoadFromMemory, as the cause alone.
std::string MemoryCause(const std::string& aError, const char* aDefault) {
  static const std::string kPrefix = "(memory): ";
  if (aError.empty()) return aDefault;
  // rfind from position 0 matches only at the start: "(memory): bad header" gives "bad header",
  // and other text passes unchanged.
  return aError.rfind(kPrefix, 0) == 0 ? aError.substr(kPrefix.size()) : aError;
}

}  // namespace

bool IsStandardStream(const std::string& aName) { return aName == "-"; }

bool ReadStandardInput(std::vector<uint8_t>& aData, std::string& aError) {
  // exchange tests and claims in one step, so of two threads only one goes on to read. The claim
  // stands even when this read then fails.
  if (gStdinTaken.exchange(true)) {
    aError = std::string(kStdinName) + ": can be read only once";
    return false;
  }
  if (isatty(STDIN_FILENO) == 1) {
    aError = std::string(kStdinName) + ": is a terminal; pipe a picture into it";
    return false;
  }
  aData.clear();
  try {
    struct stat st {};
    // Only a regular file tells its size beforehand. The figure just reserves room; the loop below
    // reads until the end of input whatever it says.
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      aData.reserve(size_t(st.st_size));
    constexpr size_t kChunk = size_t(1) << 20;
    size_t used = 0;
    for (;;) {
      // Keeps at least half a chunk free for each read, and doubling keeps the copying down for
      // long input. The first pass makes 1 MiB; once 600 KiB are used, the 424 KiB left are under
      // 512 KiB, so the buffer grows to 2 MiB.
      if (aData.size() - used < kChunk / 2) aData.resize(std::max(used + kChunk, aData.size() * 2));
      const ssize_t n = ::read(STDIN_FILENO, aData.data() + used, aData.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        aError = std::string(kStdinName) + ": read failed: " + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      used += size_t(n);
    }
    // Drops the spare room, as callers take the vector's size for the picture's length.
    aData.resize(used);
  } catch (const std::bad_alloc&) {
    aError = std::string(kStdinName) + ": not enough memory to read it";
    return false;
  }
  if (aData.empty()) {
    aError = std::string(kStdinName) + ": empty, no picture";
    return false;
  }
  return true;
}

bool WriteStandardOutput(const uint8_t* aData, size_t aSize, std::string& aError) {
  // A reader that went away is a failure to report, not a silent end.
  ::signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < aSize) {
    // write may take only part of the data, as it can on a pipe, so each pass goes on from done.
    const ssize_t n = ::write(STDOUT_FILENO, aData + done, aSize - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      aError = std::string(kStdoutName) + ": write failed: " + std::strerror(errno);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

bool LoadStandardInput(TImageIO& aIO, std::string& aError) {
  std::vector<uint8_t> data;
  if (!ReadStandardInput(data, aError)) return false;
  aIO.LoadFromMemory(TBytes(data.data(), data.size()));
  // A load counts as failed when it aborted or when it left no picture; the general text serves
  // when LastError is empty.
  if (aIO.Aborting() || aIO.Raster()->IsEmpty()) {
    aError =
        std::string(kStdinName) + ": " + MemoryCause(aIO.LastError(), "cannot read the picture");
    return false;
  }
  return true;
}

bool SaveToStandardOutput(TImageIO& aIO, const std::string& aFormat, std::string& aError) {
  std::string ext = aFormat;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  // The row and the pixel form SaveToFile would take for a file of this
  // extension, so that the bytes are those of the file.
  const TSaveFormat save = FindSaveFormat("." + ext);
  // This test comes before save.Format is used below. The format may be given as png or .png, the
  // dot having been removed above.
  if (ext.empty() || !CanWriteExtension("x." + ext)) {
    aError = std::string(kStdoutName) + ": cannot write the format '" + aFormat + "' (use " +
             WritableFormatList("", " or ") + ")";
    return false;
  }
  TRaster* source = aIO.Raster();
  TRaster converted;
  // Without Direct, only pf24RGB and pf1g go to the writer as they are. Another pixel form is
  // converted into a separate raster, so the source keeps its own.
  if (!save.Direct && source->PixelFormat() != pf24RGB && source->PixelFormat() != pf1g) {
    if (!ConvertRaster(*source, converted, pf24RGB)) {
      aError = std::string(kStdoutName) + ": out of memory converting the image";
      return false;
    }
    aIO.AttachRaster(&converted);
  }
  const std::vector<uint8_t> bytes = aIO.SaveToMemory(save.Format->FileType);
  // converted is filled only when it was attached. It is local to this call, so the source is put
  // back before the result is looked at, and a failed save restores it too.
  if (!converted.IsEmpty()) aIO.AttachRaster(source);
  if (aIO.Aborting()) {
    aError =
        std::string(kStdoutName) + ": " + MemoryCause(aIO.LastError(), "cannot write the picture");
    return false;
  }
  return WriteStandardOutput(bytes.data(), bytes.size(), aError);
}

// On success the file is left in place and removing it falls to the caller; an empty result means
// failure, with aError set.
std::string StandardInputToTempFile(std::string& aError) {
  std::vector<uint8_t> data;
  if (!ReadStandardInput(data, aError)) return "";
  const int type = FindFileFormatByContent(TBytes(data.data(), data.size()));
  const TFileFormatInfo* format = type != ioUnknown ? FindFileFormatByType(type) : nullptr;
  if (!format || !format->CanRead || format->Extensions.empty()) {
    aError = std::string(kStdinName) + ": unknown image format";
    return "";
  }
  std::string ext(1, '.');
  // Takes the first name of a list separated by ';'. Without a ';' find returns npos, and the
  // whole text is taken. "JPG;JPEG" would end as ".jpg".
  ext.append(format->Extensions, 0, format->Extensions.find(';'));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/quenbrill-stdin-XXXXXX" + ext;
  // mkstemps fills in the six X within path itself, so path names the real file afterwards. It
  // must be told the length of the suffix to leave alone, dot included: 4 for ".png".
  const int fd = ::mkstemps(path.data(), int(ext.size()));
  if (fd < 0) {
    aError = std::string(kStdinName) + ": cannot make a temporary file: " + std::strerror(errno);
    return "";
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Writing 0 bytes counts as a failure too, or the loop might not end. The partial file is
    // removed here because the caller gets no path to it.
    if (n <= 0) {
      aError = std::string(kStdinName) + ": cannot write a temporary file: " + std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return "";
    }
    done += size_t(n);
  }
  ::close(fd);
  return path;
}

// ---- listings ----------------------------------------------------------------------

std::string JsonString(const std::string& aText) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(aText.data());
  const size_t n = aText.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence is copied; any other byte becomes U+FFFD.
    size_t len = 0;
    // min is the smallest code point that needs len bytes, to refuse overlong forms: E0 80 80
    // decodes to 0, below 0x800. C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes.
    uint32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07, min = 0x10000;
    // The length test comes first, so a sequence cut off by the end of the text is refused before
    // any byte past it is read.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(aText, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so that a valid character after a broken sequence survives: E2
      // 82 22 gives two U+FFFD and then an escaped quote.
      ++i;
    }
  }
  out += '"';
  return out;
}

// Keeps a field free of raw tabs and line ends, which would split the row. Doubling the backslash
// keeps the result reversible: a tab becomes \t, a written backslash and t become \\t.
std::string TsvField(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  for (char c : aText) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qbcli
