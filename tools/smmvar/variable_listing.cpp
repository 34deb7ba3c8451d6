#include <algorithm>
#include "smmvar/variable_listing.h"

#include "core/record_format.h"
#include "core/variable_read.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "smmvar/command.h"
#include "smmvar/variable_text.h"

namespace smmvar {

namespace {

// Most names fit; the buffer grows when GetNextVariableName asks for more.
constexpr size_t kInitialNameUnits = 128;

std::string StatusError(const std::string& operation, EFI_STATUS status) {
  return operation + ": " + StatusText(status);
}

}  // namespace

std::string AttributeNames(uint32_t attributes) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HW"},
                {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
                {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
                {EFI_VARIABLE_APPEND_WRITE, "AP"}};
  std::string out;
  // The table order fixes the output order: 0x07 gives "NV+BS+RT". Bits outside the table are
  // dropped.
  for (const auto& n : kNames) {
    if ((attributes & n.bit) == 0) continue;
    if (!out.empty()) out += "+";
    out += n.name;
  }
  return out.empty() ? "-" : out;
}

int AttributeNamesWidth(const std::vector<VariableView>& variables) {
  size_t width = 8;
  for (const VariableView& v : variables) width = std::max(width, AttributeNames(v.attributes).size());
  return static_cast<int>(width);
}

std::vector<uint8_t> ReadVariable(VarDriver* d, std::u16string name, const EFI_GUID& guid, uint32_t* attributes) {
  std::vector<uint8_t> data;
  UINTN size = 0;
  UINT32 attrs = 0;
  EFI_STATUS status = GetVariable(d, name.data(), &guid, &attrs, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    data.resize(size);
    status = GetVariable(d, name.data(), &guid, &attrs, &size, data.data());
    data.resize(size);
  }
  if (status != EFI_SUCCESS) {
    throw CommandError{StatusError("GetVariable " + GuidText(guid) + " " + NameText(name), status)};
  }
  *attributes = attrs;
  return data;
}

std::vector<VariableView> ListVariables(VarDriver* d) {
  std::vector<VariableView> variables;
  // Every name comes from a record of at least NVAR_MIN_SIZE bytes: more names than that means the
  // enumeration does not end.
  const StoreList& list = d->core.storeList;
  uint64_t mostNames = 0;
  for (UINT32 i = 0; i < list.count; ++i) mostNames += list.stores[i].size / NVAR_MIN_SIZE + 1;
  std::u16string name(kInitialNameUnits, u'\0');
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(d, &size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // Without a larger size the retry would repeat the same call forever.
      if (size <= name.size() * sizeof(CHAR16)) throw CommandError{StatusError("GetNextVariableName", status)};
      // Resizing keeps the last name, which the retry continues from. An answer of 300 bytes gives
      // 151 units.
      name.resize(size / sizeof(CHAR16) + 1, u'\0');
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    if (status != EFI_SUCCESS) throw CommandError{StatusError("GetNextVariableName", status)};
    VariableView v{};
    v.guid = guid;
    // Copying stops at the first 0 unit, so padding and leftovers of a longer earlier name stay
    // out.
    v.name = std::u16string(name.c_str());
    v.name.push_back(u'\0');
    v.data = ReadVariable(d, v.name, guid, &v.attributes);
    variables.push_back(std::move(v));
    if (variables.size() > mostNames) throw CommandError{"GetNextVariableName does not reach the end of the stores"};
  }
  return variables;
}

Json VariableJson(const VariableView& v) {
  Json entry = {{"guid", GuidText(v.guid)}};
  AddName(&entry, v.name);
  entry["attributes"] = v.attributes;
  entry["size"] = v.data.size();
  entry["data"] = HexText(v.data);
  return entry;
}

}  // namespace smmvar
