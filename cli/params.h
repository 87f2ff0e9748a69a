// The writer parameters of TIOParams that the command line sets by name
// (--param NAME=VALUE), the shorthands that set the same entries (--quality,
// --progressive, --subsampling, --png-level) and how they reach a writer.
#pragma once

#include <string>
#include <vector>

#include "io/imageio.h"

namespace CLI {
class App;
}

namespace qbcli {

enum TParamKind : uint8_t {
  pkInt,     // a whole number in Min..Max
  pkBool,    // 0/1, false/true, no/yes, off/on
  pkEnum,    // a value name of Values (case ignored, with or without its prefix) or its ordinal
  pkColour,  // #RRGGBB, 0xRRGGBB or 0..16777215
  pkReal,    // a decimal number in Min..Max
  pkText,    // any text of at most Max bytes
};

// A value as parsed for its kind: Int for pkInt, pkBool, pkEnum and
// pkColour, Real for pkReal, Text for pkText.
struct TParamValue {
  long long Int = 0;
  double Real = 0;
  std::string Text;
};

struct TWriterParam {
  const char* Name;     // as TIOParams spells it
  const char* Formats;  // the writers that read it
  TParamKind Kind;
  double Min, Max;                  // pkInt, pkReal: the range; pkText: Max is the length
  std::vector<const char*> Values;  // pkEnum: the names of the ordinals 0, 1, ...
  const char* Help;
  void (*Set)(TIOParams&, const TParamValue&);
  std::string (*Show)(const TIOParams&);  // the value as --param would take it
};

// Every writer parameter, grouped by format.
const std::vector<TWriterParam>& WriterParams();
// The row of aName (case ignored); null when there is none.
const TWriterParam* FindWriterParam(const std::string& aName);
// What aRow accepts, for listings and errors: "1..100", "ioPNG_FILTER_NONE
// (0), ...", "0/1".
std::string ParamValuesText(const TWriterParam& aRow);
// Parses aText for aRow; an empty string when it is valid, else why not
// (naming what is valid).
std::string ParseParamValue(const TWriterParam& aRow, const std::string& aText,
                            TParamValue& aValue);
// Checks "NAME=VALUE"; an empty string when valid, else the error.
std::string CheckParamAssignment(const std::string& aText);

// How a subcommand's pictures are written: the writer parameters asked for
// and, for "-" as the output, the format written to standard output.
struct TWriteOptions {
  int Quality = 0;                  // --quality 1..100; 0: not given
  bool Progressive = false;         // --progressive
  std::string Subsampling;          // --subsampling 444|422|420; empty: not given
  int PngLevel = -1;                // --png-level 0..9; -1: not given
  std::vector<std::string> Params;  // --param NAME=VALUE, in order
  std::string Format;               // -f/--format as given; empty: none

  // The table entries to set, as NAME=VALUE: the named options' first,
  // then each --param in order (so a --param of the same entry wins).
  std::vector<std::string> Assignments() const;
  // Sets them on aParams through the table. Throws TUsageError on a bad one
  // (the parser checks --param first, so only a caller's own list can fail).
  void ApplyTo(TIOParams& aParams) const;
};

// Registers --quality, --progressive, --subsampling, --png-level and
// --param on aSub, filling aOptions.
void AddWriteOptions(CLI::App& aSub, TWriteOptions& aOptions);

// The table as 'quenbrill formats --params' prints it: one line per
// parameter, NAME, formats, kind, values, default, help, tab-separated.
std::string WriterParamsListing();

}  // namespace qbcli
