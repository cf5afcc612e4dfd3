/*
 * Declared options sit in one list sorted by long name, which parsing fills in and the usage text
 * and lookups read. Options must be added before parsing, and results are read afterwards through
 * find or visitGiven. The parse loop hands each option argument to the long or short form parser,
 * which may move the shared index on by one to take the next argument as a value. Both store
 * values through assign, the one place where text and integer kinds part.
 */
#include "process/OptionSet.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/IntegerLiteral.h"
#include "common/Quote.h"

namespace corvane {
namespace {

OptionSet::ParseResult failure(std::string line) { return {OptionSet::Outcome::Failed, std::move(line)}; }

}  // namespace

void OptionSet::addText(std::string longName, char shortName, std::string help) {
  add({std::move(longName), shortName, Kind::Text, std::move(help), {}, 0, false});
}

void OptionSet::addInteger(std::string longName, char shortName, std::string help) {
  add({std::move(longName), shortName, Kind::Integer, std::move(help), {}, 0, false});
}

void OptionSet::addFlag(std::string longName, std::string help) {
  add({std::move(longName), '\0', Kind::Flag, std::move(help), {}, 0, false});
}

// Sorting at each addition lets the usage text and visitGiven simply walk the list. It also moves
// elements, so a pointer got from find doesn't hold across a further addition.
void OptionSet::add(Option option) {
  options_.push_back(std::move(option));
  std::ranges::sort(options_, {}, &Option::longName);
}

OptionSet::ParseResult OptionSet::parse(std::span<const std::string> arguments) {
  ParseResult outcome;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--") {
      break;
    }
    // A lone "-" is too short to be an option and is skipped as well.
    if (argument.size() < 2 || argument[0] != '-') {
      continue;  // not an option: accepted and ignored
    }
    // Both parsers take `index` by reference: for "-c x" it ends on "x", and the loop's increment
    // then steps past the value.
    ParseResult result = argument[1] == '-' ? parseLong(arguments, index) : parseShorts(arguments, index);
    // Only the first outcome other than Parsed is kept; later arguments still change their
    // options.
    if (result.outcome != Outcome::Parsed && outcome.outcome == Outcome::Parsed) {
      outcome = std::move(result);
    }
  }
  return outcome;
}

OptionSet::ParseResult OptionSet::parseLong(std::span<const std::string> arguments, std::size_t& index) {
  const std::string& argument = arguments[index];
  const std::string_view body = std::string_view(argument).substr(2);
  // Refuses "---x" and "--=x", which have no usable name.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return failure(fmt::format("bad flag syntax: {}", argument));
  }
  const auto equals = body.find('=');
  // Without '=' the position is npos and the name is the whole body. Only the first '=' splits, so
  // "--a=b=c" gives `a` the value "b=c".
  const std::string_view name = body.substr(0, equals);
  Option* option = findLong(name);
  if (option == nullptr) {
    // Help is answered here only when no option of that name was declared; a declared one takes
    // precedence.
    if (name == "help") {
      return {Outcome::HelpRequested, {}};
    }
    return failure(fmt::format("unknown flag: --{}", name));
  }
  if (option->kind == Kind::Flag) {
    // Even "--version=" with nothing behind the sign is refused.
    if (equals != std::string_view::npos) {
      return failure(fmt::format("flag takes no argument: {}", argument));
    }
    option->given = true;
    return {};
  }
  if (equals != std::string_view::npos) {
    return assign(*option, std::string(body.substr(equals + 1)), argument);
  }
  if (index + 1 >= arguments.size()) {
    return failure(fmt::format("flag needs an argument: {}", argument));
  }
  // The next argument is the value whatever it looks like, a leading '-' or "--" included.
  return assign(*option, arguments[++index], argument);
}

OptionSet::ParseResult OptionSet::parseShorts(std::span<const std::string> arguments, std::size_t& index) {
  const std::string& argument = arguments[index];
  const std::string_view letters = std::string_view(argument).substr(1);
  // There is at least one letter, as parse lets only arguments of two or more characters through.
  const char letter = letters[0];
  Option* option = findShort(letter);
  if (option == nullptr) {
    if (letter == 'h') {
      return {Outcome::HelpRequested, {}};
    }
    return failure(fmt::format("unknown shorthand flag: {} in -{}", quotedCharacter(letter), letters));
  }
  // What follows the letter is its value, not more short options: "-c5" and "-c=5" both give "5".
  // One '=' is dropped, so "-c==5" gives "=5", and "-c=" gives an empty value without taking the
  // next argument.
  std::string_view rest = letters.substr(1);
  if (!rest.empty()) {
    if (rest[0] == '=') {
      rest.remove_prefix(1);
    }
    return assign(*option, std::string(rest), argument);
  }
  if (index + 1 >= arguments.size()) {
    return failure(fmt::format("flag needs an argument: {} in -{}", quotedCharacter(letter), letters));
  }
  return assign(*option, arguments[++index], argument);
}

OptionSet::ParseResult OptionSet::assign(Option& option, const std::string& value, const std::string& argument) {
  if (option.kind == Kind::Integer) {
    auto [number, err] = parseIntegerLiteral(value);
    if (err) {
      // The option is left untouched on this path: an earlier valid value stays, and `given` isn't
      // newly set.
      return failure(fmt::format("invalid argument {} for {}: {}", quoted(value), argument, err.message()));
    }
    option.integer = number;
  } else {
    option.text = value;
  }
  // A repeated option simply overwrites, so the last valid value counts.
  option.given = true;
  return {};
}

std::string OptionSet::usage(std::string_view programPath) const {
  std::string text = fmt::format("Usage of {}:\n", programPath);
  for (const Option& option : options_) {
    if (option.shortName != '\0') {
      text += fmt::format("  -{}, --{}", option.shortName, option.longName);
    } else {
      // Six spaces match the width of "  -c, ", which lines up the long names.
      text += fmt::format("      --{}", option.longName);
    }
    // A flag has no value, so no default to show.
    if (option.kind == Kind::Text) {
      text += "=\"\"";
    } else if (option.kind == Kind::Integer) {
      text += "=0";
    }
    text += fmt::format(": {}\n", option.help);
  }
  return text;
}

// A declared option is found whether or not it was on the command line, so callers tell the two
// apart by `given`; null means it was not declared.
const OptionSet::Option* OptionSet::find(std::string_view longName) const {
  const auto found = std::ranges::find(options_, longName, &Option::longName);
  return found == options_.end() ? nullptr : &*found;
}

OptionSet::Option* OptionSet::findLong(std::string_view name) {
  const auto found = std::ranges::find(options_, name, &Option::longName);
  return found == options_.end() ? nullptr : &*found;
}

OptionSet::Option* OptionSet::findShort(char letter) {
  const auto found = std::ranges::find(options_, letter, &Option::shortName);
  return found == options_.end() ? nullptr : &*found;
}

void OptionSet::visitGiven(const std::function<void(const Option&)>& visit) const {
  for (const Option& option : options_) {
    if (option.given) {
      visit(option);
    }
  }
}

}  // namespace corvane
