// The image operations by name, as text "name=a,b,c": one table of every
// operation with its syntax and help line, and the parser that checks an
// operation's arguments and returns the call on a processing object. The
// command line's apply and the Python module read operations through it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

class TImageProc;
class TOpArgs;

// An operation text that names no operation or has bad arguments. The
// message names the text and says what it accepts:
// "blur=x: R (radius) must be a number 0..100, not 'x'".
class EOpSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using TOpRun = std::function<void(TImageProc&)>;

// One operation: the name before "=", its syntax as help texts show it,
// the form error messages quote, its help line, and the parser that checks
// the arguments (throwing EOpSyntaxError) and returns the call.
struct TImageOpInfo {
  const char* Name;
  const char* Syntax;
  const char* Form;
  const char* Help;  // may hold '\n' between lines
  TOpRun (*Parse)(const TOpArgs& a);
};

extern const TImageOpInfo kImageOps[];
extern const size_t kImageOpCount;

// The call that aText ("blur=3", "to24bit") makes on a processing object.
// Throws EOpSyntaxError for an unknown name ("unknown operation 'x' (threshold,
// ...)") or bad arguments.
TOpRun ParseImageOp(const std::string& aText);
