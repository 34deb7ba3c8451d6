/*
 * Gives the tests two shortcuts over the read services: one fetches a variable's data as a vector,
 * the other collects names until the service stops answering with success.
 */
#include "store_fixture.h"

#include "core/variable_read.h"

std::vector<uint8_t> StoreListTest::Get(const std::u16string& name, const EFI_GUID& guid, EFI_STATUS* status,
                                        UINT32* attributes) {
  std::u16string n = name;
  std::vector<uint8_t> data(0x10000);
  UINTN size = data.size();
  *status = GetVariable(d(), n.data(), &guid, attributes, &size, data.data());
  // A failure gives an empty vector, so only the status tells it from empty data.
  data.resize(*status == EFI_SUCCESS ? size : 0);
  return data;
}

std::vector<std::u16string> StoreListTest::Enumerate(EFI_STATUS* last) {
  std::vector<std::u16string> names;
  CHAR16 name[512] = {0};
  EFI_GUID guid{};
  // The bound ends a walk that loops; *last is then left unset.
  for (int guard = 0; guard < 10000; ++guard) {
    UINTN size = sizeof(name);
    EFI_STATUS s = GetNextVariableName(d(), &size, name, &guid);
    if (s != EFI_SUCCESS) {
      if (last != nullptr) *last = s;
      break;
    }
    names.push_back(name);
  }
  return names;
}
