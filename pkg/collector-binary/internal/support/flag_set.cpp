#include "support/flag_set.hpp"

#include <algorithm>

#include "support/quote.hpp"

namespace orvane::support {
ParsedBool ParseGoBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return {true, true};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return {true, false};
  }
  return {false, false};
}

void FlagSet::Text(std::string name, std::string help, std::string& target) {
  target.clear();
  options_.push_back(Option{std::move(name), std::move(help), &target, nullptr});
}

void FlagSet::Switch(std::string name, std::string help, bool& target) {
  target = false;
  options_.push_back(Option{std::move(name), std::move(help), nullptr, &target});
}

FlagSet::Option* FlagSet::find(std::string_view name) {
  for (Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

FlagParseResult FlagSet::Parse(std::span<const std::string> arguments) {
  FlagParseResult result;
  const auto error = [&result](std::string message) {
    result.outcome = FlagParseResult::Outcome::kError;
    result.message = std::move(message);
    return std::move(result);
  };
  size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    // A lone "-" (conventionally standard input) and any word that is not an
    // option end processing.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) {  // "--" ends processing and is dropped
        ++next;
        break;
      }
    }
    std::string name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + argument);
    ++next;

    // The value starts after the first "=" past the name's first character.
    bool has_value = false;
    std::string value;
    size_t value_argument = next - 1;
    size_t value_offset = 0;
    if (const size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
      value_offset = dashes + equals + 1;
    }

    Option* option = find(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = FlagParseResult::Outcome::kHelpRequested;
        return result;
      }
      return error("flag provided but not defined: -" + name);
    }

    if (option->flag != nullptr) {
      // A switch never takes the next argument: "-version false" turns it on
      // and "false" ends processing.
      if (!has_value) {
        *option->flag = true;
        continue;
      }
      const ParsedBool parsed = ParseGoBool(value);
      if (!parsed.ok) {
        return error("invalid boolean value " + QuoteText(value) + " for -" + name + ": parse error");
      }
      *option->flag = parsed.value;
      continue;
    }

    if (!has_value) {
      if (next == arguments.size()) return error("flag needs an argument: -" + name);
      value_argument = next;
      value = arguments[next++];  // whatever it is, even "-x" or "--"
    }
    *option->text = std::move(value);
    result.values.push_back({name, value_argument, value_offset});
  }
  return result;
}

std::vector<std::string> FlagSet::UsageLines() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::vector<std::string> lines{"Usage of " + program_name_ + ":"};
  for (const Option* option : sorted) {
    // The name line, then the help text on a line of its own, as Go lays out
    // every option whose name is longer than one letter (all of ours).
    lines.push_back("  -" + option->name + (option->text != nullptr ? " string" : ""));
    lines.push_back("    \t" + option->help);
  }
  return lines;
}

}  // namespace orvane::support
