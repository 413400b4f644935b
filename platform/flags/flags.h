// Command-line option sets: "-name value", "-name=value", "--name", boolean
// switches, parsing that stops at the first argument that is not an option,
// and the usage text ("Usage of <set>:" followed by the option defaults) that
// the programs' users and scripts rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::flags {

// Returned by Parse when -h or -help was given and the set defines neither.
// A distinguished value: compare by identity (err == flags::ErrHelp).
inline const platform::Error ErrHelp = platform::NewError("flag: help requested");

// What Parse does after a refused command line (the message and the usage
// have been printed either way).
enum class ErrorHandling {
  ContinueOnError,  // return the error
  ExitOnError,      // end the process: status 0 for ErrHelp, else 2
  PanicOnError,     // print "panic: <error>" and end the process with status 2
};

// The value behind an option. Implement it for option kinds of your own
// (for example a repeatable option collecting every occurrence).
class Value {
 public:
  virtual ~Value() = default;
  // The current value as text; taken once at registration as the default.
  virtual std::string String() const = 0;
  // Sets the value from the command-line text; an error refuses the text.
  virtual platform::Error Set(std::string_view text) = 0;
  // A boolean switch: "-name" alone means true and it never takes the next
  // argument as its value.
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the usage line when the usage text has no back-quoted
  // name ("" for none).
  virtual std::string TypeName() const { return IsBoolFlag() ? "" : "value"; }
  // String() of a value of this kind in its zero state: a default equal to
  // it is not shown in the usage.
  virtual std::string ZeroString() const { return ""; }
  // Whether the usage shows the default in double quotes (text options).
  virtual bool QuoteDefault() const { return false; }
};

// One registered option.
struct Flag {
  std::string name;
  std::string usage;
  Value* value = nullptr;
  std::string def_value;  // the value's text at registration
};

// A duration written as a possibly signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us" or "\u00b5s", "ms", "s",
// "m", "h"): "300ms", "-1.5h", "2h45m". "0" needs no unit.
platform::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The type word and usage text of an option as the usage shows them: the
// first back-quoted word of the usage (quotes removed from the text), else
// the value's type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

class FlagSet {
 public:
  explicit FlagSet(std::string name,
                   ErrorHandling handling = ErrorHandling::ContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Registration. The *Var forms store into caller storage (set to the
  // default now); the others return a pointer to storage owned by the set,
  // stable for the set's lifetime. A name registered twice, or one that
  // begins with '-' or holds '=', is a programming error: the process
  // aborts with a message on the set's output.
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  std::string* String(std::string_view name, std::string_view value,
                      std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  // An integer option that refuses values below min, as it refuses text
  // that is not an integer (usage error "value below <min>").
  void IntVarAtLeast(int64_t* p, std::string_view name, int64_t value, int64_t min,
                     std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t value, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double value, std::string_view usage);
  double* Float64(std::string_view name, double value, std::string_view usage);
  // Durations are written "300ms", "1.5h", "2h45m"; shown as "1m30s".
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds value,
                                     std::string_view usage);
  // An option whose every occurrence calls fn with its text; an error from
  // fn refuses the text. Its type word is "value".
  void Func(std::string_view name, std::string_view usage,
            std::function<platform::Error(std::string_view)> fn);
  // An option of a caller-defined kind; the caller keeps *value alive.
  void Var(Value* value, std::string_view name, std::string_view usage);
  // The same, the set taking ownership.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Parses the arguments that follow the program or command name. On a
  // refused command line the message (not for -h/-help) and the usage are
  // printed on Output(), then the error handling applies.
  platform::Error Parse(const std::vector<std::string>& arguments);

  bool Parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  int NArg() const { return static_cast<int>(args_.size()); }
  // The i-th remaining argument, "" when there is none.
  std::string Arg(int i) const;
  // Number of options that were set.
  int NFlag() const { return static_cast<int>(actual_.size()); }

  // The named option, or nullptr.
  Flag* Lookup(std::string_view name);
  // Sets a registered option as if given on the command line.
  platform::Error Set(std::string_view name, std::string_view value);
  // The options that were set / all options, in name order.
  void Visit(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(Flag&)>& fn);

  // The option defaults, one option per entry, on Output().
  void PrintDefaults();

  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return handling_; }
  // Where the usage and messages go; nullptr means standard error.
  void SetOutput(std::ostream* out) { output_ = out; }
  std::ostream& Output() const;

  // Called for a refused command line and for -h/-help. Unset: prints
  // "Usage of <name>:" ("Usage:" for an unnamed set) and PrintDefaults().
  std::function<void()> Usage;

 private:
  void Register(Value* value, std::string_view name, std::string_view usage);
  void CallUsage();
  void DefaultUsage();
  // Prints the message as a line, calls the usage, returns the message as error.
  platform::Error Fail(const std::string& message);
  // One option off the front of args_; false when options end.
  bool ParseOne(platform::Error& err);

  std::string name_;
  ErrorHandling handling_;
  std::ostream* output_ = nullptr;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Value>> owned_values_;
  std::vector<std::shared_ptr<void>> owned_storage_;
};

}  // namespace platform::flags
