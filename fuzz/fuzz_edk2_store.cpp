// smmvar convert's reader of EDK II variable stores (over the platform's record reader) on arbitrary
// files: it must refuse or read every input without touching memory outside it, and the live variables
// it reads must come back unchanged through the writer and the reader again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smmvar/command.h"
#include "smmvar/edk2_store.h"

namespace {

bool Same(const sim::EdkTime& a, const sim::EdkTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second && a.pad1 == b.pad1 && a.nanosecond == b.nanosecond && a.timeZone == b.timeZone &&
         a.daylight == b.daylight && a.pad2 == b.pad2;
}

bool Same(const sim::EdkVariable& a, const sim::EdkVariable& b) {
  return a.name == b.name && std::memcmp(&a.guid, &b.guid, sizeof a.guid) == 0 && a.attributes == b.attributes &&
         a.data == b.data && a.monotonicCount == b.monotonicCount && Same(a.timeStamp, b.timeStamp) &&
         a.publicKeyIndex == b.publicKeyIndex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  smmvar::Edk2Store store;
  try {
    store = smmvar::ParseEdk2Store(bytes, "input");
  } catch (const smmvar::CommandError&) {
    return 0;
  }
  // A region that holds them all: every variable in the authenticated form, 4-byte aligned.
  uint64_t need = smmvar::kEdk2VolumeHeaderLength + sim::kEdkStoreHeaderSize;
  for (const sim::EdkVariable& v : store.variables) need += sim::kEdkAuthenticatedHeaderSize + 2 * (v.name.size() + 1) + v.data.size() + 3;
  const uint64_t region = (need + smmvar::kEdk2BlockSize - 1) / smmvar::kEdk2BlockSize * smmvar::kEdk2BlockSize;
  std::vector<std::u16string> unplaced;
  const std::vector<uint8_t> written = smmvar::WriteEdk2Store(store.variables, region, &unplaced);
  if (!unplaced.empty()) std::abort();
  const smmvar::Edk2Store again = smmvar::ParseEdk2Store(written, "written");
  if (again.variables.size() != store.variables.size()) std::abort();
  for (size_t i = 0; i < store.variables.size(); ++i) {
    if (!Same(store.variables[i], again.variables[i])) std::abort();
  }
  return 0;
}
