#include "smmvar/json_output.h"

#include "smmvar/variable_text.h"

#include <cstdio>

namespace smmvar {
namespace {

constexpr int kIndentPerLevel = 2;

std::string ScalarText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool HoldsContainers(const Json& value) {
  for (const Json& item : value) {
    if (item.is_structured()) return true;
  }
  return false;
}

void Append(const Json& value, bool mayBreak, int level, std::string* out) {
  if (!value.is_structured()) {
    *out += ScalarText(value);
    return;
  }
  const bool object = value.is_object();
  const bool oneItemPerLine = mayBreak && HoldsContainers(value);
  const std::string itemIndent(static_cast<size_t>(kIndentPerLevel * (level + 1)), ' ');
  *out += object ? '{' : '[';
  bool first = true;
  for (auto item = value.begin(); item != value.end(); ++item) {
    if (!first) *out += ',';
    if (oneItemPerLine) {
      *out += '\n' + itemIndent;
    } else if (!first) {
      *out += ' ';
    }
    first = false;
    if (object) *out += ScalarText(Json(item.key())) + ": ";
    Append(*item, oneItemPerLine && item->is_array(), level + 1, out);
  }
  if (oneItemPerLine) *out += '\n' + std::string(static_cast<size_t>(kIndentPerLevel * level), ' ');
  *out += object ? '}' : ']';
}

}  // namespace

std::string JsonText(const Json& value) {
  std::string text;
  Append(value, true, 0, &text);
  return text + '\n';
}

std::string JsonLine(const Json& value) {
  std::string text;
  Append(value, false, 0, &text);
  return text + '\n';
}

void AddName(Json* object, const std::u16string& units, const std::string& key) {
  bool valid = true;
  for (size_t i = 0; i < units.size() && units[i] != 0 && valid;) {
    uint32_t c = 0;
    valid = DecodeUtf16(units, &i, &c);
  }
  if (valid) {
    (*object)[key] = Utf8FromUtf16(units);
    return;
  }
  (*object)[key] = NameText(units);
  (*object)[key + "Escaped"] = true;
}

void PrintJson(const Json& value) {
  const std::string text = JsonText(value);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string JsonLineText(const Json& value) {
  std::string text;
  Append(value, false, 0, &text);
  return text + '\n';
}

void PrintJsonLine(const Json& value) {
  const std::string text = JsonLineText(value);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace smmvar
