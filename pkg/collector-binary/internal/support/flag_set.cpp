#include "support/flag_set.hpp"

#include <algorithm>
#include <cstddef>

#include "support/go_quote.hpp"

namespace orvane::support {
namespace {

// Go's flag.UnquoteUsage: the first back-quoted word of the help text names
// the option's value in the usage line and loses its quotes in the help text;
// otherwise a text option's value is called "string" and a switch has none.
struct UsageParts {
  std::string value_name;
  std::string help;
};

UsageParts unquoteUsage(const std::string& help, bool is_switch) {
  const size_t open = help.find('`');
  if (open != std::string::npos) {
    const size_t close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = help.substr(open + 1, close - open - 1);
      return {name, help.substr(0, open) + name + help.substr(close + 1)};
    }
  }
  return {is_switch ? "" : "string", help};
}

}  // namespace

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
  const auto error = [](std::string message) {
    return FlagParseResult{FlagParseResult::Outcome::kError, std::move(message), {}};
  };
  size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    // A lone "-" (conventionally standard input) and any word that is not an
    // option end processing and stay with the remaining arguments.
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
    if (const size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }

    Option* option = find(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return {FlagParseResult::Outcome::kHelpRequested, {}, {}};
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
        return error("invalid boolean value " + GoQuote(value) + " for -" + name + ": parse error");
      }
      *option->flag = parsed.value;
      continue;
    }

    if (!has_value) {
      if (next == arguments.size()) return error("flag needs an argument: -" + name);
      value = arguments[next++];  // whatever it is, even "-x" or "--"
    }
    *option->text = std::move(value);
  }
  return {FlagParseResult::Outcome::kParsed, {}, {arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end()}};
}

std::vector<std::string> FlagSet::UsageLines() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::vector<std::string> lines{"Usage of " + program_name_ + ":"};
  for (const Option* option : sorted) {
    const UsageParts parts = unquoteUsage(option->help, option->flag != nullptr);
    std::string entry = "  -" + option->name;
    if (!parts.value_name.empty()) entry += " " + parts.value_name;
    // A one-letter switch keeps its help on the same line, as Go lays it out.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : parts.help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    // One console line per text line.
    size_t start = 0;
    for (size_t end; (end = entry.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(entry.substr(start, end - start));
    }
    lines.push_back(entry.substr(start));
  }
  return lines;
}

}  // namespace orvane::support
