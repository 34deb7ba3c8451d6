// The variables a booted service holds, read through GetVariable and GetNextVariableName, and how the
// commands show attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"
#include "smmvar/json_output.h"

struct VarDriver;

namespace smmvar {

struct VariableView {
  EFI_GUID guid;
  std::u16string name;  // with terminator
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// "NV+BS+RT", "-" for none.
std::string AttributeNames(uint32_t attributes);
// The column width that holds every variable's AttributeNames (at least 8), so that columns line up.
int AttributeNamesWidth(const std::vector<VariableView>& variables);
// The variable's data; CommandError when GetVariable refuses it.
std::vector<uint8_t> ReadVariable(VarDriver* d, std::u16string name, const EFI_GUID& guid, uint32_t* attributes);
// Every visible variable in GetNextVariableName order; CommandError when the enumeration fails or
// never ends.
std::vector<VariableView> ListVariables(VarDriver* d);
// One variable as the JSON of the listing commands: guid, name, attributes, size and data as hex.
Json VariableJson(const VariableView& v);

}  // namespace smmvar
