// The --json output of every smmvar command: the command builds a Json value (object members keep the
// order they were added in) and prints it here, in one layout:
//   - a container is written on one line, with ", " between items and ": " after keys;
//   - except the top-level value and the arrays directly inside it (and inside those) when they hold
//     objects or arrays: these put one item per line, indented by two spaces per level,
// so a listing reads one record per line and a value of plain numbers stays on one line. Text that
// is not UTF-8 (a file name is any bytes) gets U+FFFD for each byte that does not fit.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace smmvar {

using Json = nlohmann::ordered_json;

// The text of value in the layout above, with a final newline.
std::string JsonText(const Json& value);

// The value on one line, containers included, with a final newline: one record of a stream of records.
std::string JsonLine(const Json& value);

// A variable's name in JSON, under key: the name itself (JSON's own escapes are lossless) when it is
// valid UTF-16; otherwise (unpaired surrogates) its NameText form ("\uD800", a backslash as "\\")
// and key + "Escaped": true beside it, so that two different names never read the same.
void AddName(Json* object, const std::u16string& units, const std::string& key = "name");

// Writes JsonText(value) to standard output.
void PrintJson(const Json& value);

// The whole value on one line (for output of one object per line), with a final newline.
std::string JsonLineText(const Json& value);
void PrintJsonLine(const Json& value);

}  // namespace smmvar
