#pragma once
// A small command-line option parser that reads a command line exactly the
// way Go's standard "flag" package does (with ContinueOnError), quirks
// included, because that is the deployer's command-line contract: single and
// double dashes are the same, a text option takes the next argument whatever
// it is, and the first non-option word ends option processing.
//
// The parser prints nothing. Parse reports what happened and the caller decides
// where the message and the generated usage go.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::support {

struct FlagParseResult {
  enum class Outcome {
    kParsed,         // every option was understood
    kHelpRequested,  // -h or -help (with any value) and neither is registered
    kError,          // a malformed command line; see `message`
  };
  Outcome outcome = Outcome::kParsed;
  // The one-line message for kError, e.g. "flag needs an argument: -token".
  std::string message;
  // Where each text option's value stood on the command line, for every value
  // stored (also those stored before an error), so that a caller can wipe
  // secret values from the process's own argument memory.
  struct ValuePosition {
    std::string name;  // the option's name
    size_t argument;   // index into the parsed arguments
    size_t offset;     // where the value starts within that argument
  };
  std::vector<ValuePosition> values;
};

class FlagSet {
 public:
  // The name appears in the generated usage ("Usage of NAME:"); for a
  // program's own options it is argument zero as invoked.
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  // Registers a text option and clears `target`, its storage, which must
  // outlive the Parse calls. Every option starts empty or off, so the
  // generated usage never shows a default. Each name is registered once.
  void Text(std::string name, std::string help, std::string& target);
  // Registers a switch: bare it turns on, with "=value" it takes a Go boolean.
  void Switch(std::string name, std::string help, bool& target);

  // Parses the arguments after the program name, left to right. Values are
  // stored as each option is met, so options before an error keep theirs.
  FlagParseResult Parse(std::span<const std::string> arguments);

  // The generated usage: "Usage of NAME:" and, for every option in ascending
  // order of name, its name line and its indented help text.
  std::vector<std::string> UsageLines() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string* text = nullptr;  // set for a text option
    bool* flag = nullptr;         // set for a switch
  };

  Option* find(std::string_view name);

  std::string program_name_;
  std::vector<Option> options_;  // in registration order
};

// Go's strconv.ParseBool: exactly 1 t T TRUE true True and 0 f F FALSE false
// False are accepted. Returns false in `ok` for anything else.
struct ParsedBool {
  bool ok;
  bool value;
};
ParsedBool ParseGoBool(std::string_view text);

}  // namespace orvane::support
