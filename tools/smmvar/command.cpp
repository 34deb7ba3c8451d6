/*
 * Splits a command's words into flags, single values, repeatable values and positional arguments,
 * and hands them out through typed accessors. The constructor needs the sets of known option
 * names, since these decide whether the following word belongs to an option. Bad input surfaces as
 * UsageError, either while parsing or when an accessor checks a count, a presence or a number.
 */
#include "smmvar/command.h"

#include <cerrno>
#include <cstdlib>

namespace smmvar {

std::string CommandWords(const Command& command) {
  return command.subcommand == nullptr ? std::string(command.name) : std::string(command.name) + " " + command.subcommand;
}

Args::Args(const std::vector<std::string>& argv, const std::set<std::string>& valueOptions,
           const std::set<std::string>& flagOptions, const std::set<std::string>& repeatableOptions) {
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Words that are too short or lack the two dashes are positional, "-" and "-x" among them. The
    // first bare "--" is dropped and makes the rest positional, even words like "--json".
    if (optionsEnded || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      if (a == "--" && !optionsEnded) {
        optionsEnded = true;
        continue;
      }
      positional_.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> inlineValue;
    // Cuts at the first '=' only, so "--cmos=0x78=4" gives the name "cmos" and the value "0x78=4".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || flagOptions.count(name)) {
      if (inlineValue) throw UsageError{"option --" + name + " takes no value"};
      flags_.insert(name);
    } else if (valueOptions.count(name) || repeatableOptions.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= argv.size()) throw UsageError{"option --" + name + " needs a value"};
        // Takes the next word whatever it looks like, and advances i so that it is not parsed
        // again.
        inlineValue = argv[++i];
      }
      if (repeatableOptions.count(name)) {
        repeated_[name].push_back(*inlineValue);
        continue;
      }
      if (values_.count(name)) throw UsageError{"option --" + name + " given twice"};
      values_[name] = *inlineValue;
    } else {
      throw UsageError{"unknown option --" + name};
    }
  }
}

std::optional<std::string> Args::Value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Args::Values(const std::string& name) const {
  auto it = repeated_.find(name);
  return it != repeated_.end() ? it->second : std::vector<std::string>{};
}

std::string Args::Required(const std::string& name) const {
  auto v = Value(name);
  if (!v) throw UsageError{"missing option --" + name};
  return *v;
}

std::optional<uint64_t> Args::Number(const std::string& name) const {
  auto v = Value(name);
  if (!v) return std::nullopt;
  return ParseNumber(*v, "--" + name);
}

// The reference points into this object, so it must not outlive the Args.
const std::vector<std::string>& Args::Positional(size_t n) const {
  if (positional_.size() != n) {
    throw UsageError{"expected " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
                     std::to_string(positional_.size())};
  }
  return positional_;
}

uint64_t ParseNumber(const std::string& text, const std::string& what) {
  int base = 10;
  std::string digits = text;
  // "0x" alone is too short for this branch and fails below at the 'x'. A leading zero does not
  // mean octal: "010" is ten.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  bool ok = !digits.empty();
  // strtoull would accept blanks and a sign, turning "-1" into 18446744073709551615, so only
  // digits are let through.
  for (char c : digits) {
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      ok = false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // refuse a good number.
  errno = 0;
  unsigned long long value = ok ? std::strtoull(digits.c_str(), nullptr, base) : 0;
  if (!ok || errno == ERANGE) {
    throw UsageError{what + ": '" + text + "' is not a number (decimal or 0x-prefixed hexadecimal)"};
  }
  return value;
}

}  // namespace smmvar
