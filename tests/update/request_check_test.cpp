// CheckSetVariableRequest: parameter rules, runtime rules and the attribute tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "harness/sim_driver.h"
#include "update/set_variable_request.h"

namespace {

// Calls CheckSetVariableRequest directly and compares only the status it returns. The fixture's
// Check supplies a data buffer of the wanted size, and EnterRuntime turns on the two driver flags
// that the runtime rules depend on. The name and attribute tables are covered by parameterised
// rows, each run through the same Check. Googletest builds a new fixture for each test and each
// row, so flags set in one test do not reach the next.
const EFI_GUID kVendorGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class RequestCheck : public ::testing::Test {
 protected:
  // The default size of 4 makes a call count as a write; pass 0 to ask for a delete. At size 0 the
  // data pointer is an explicit null, because data() of an empty vector need not be null.
  EFI_STATUS Check(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, UINTN size = 4) {
    std::vector<UINT8> data(size, 0x5A);
    return CheckSetVariableRequest(sim_.d(), name.c_str(), &guid, attributes, size,
                                   size != 0 ? data.data() : nullptr);
  }
  // Both flags are needed for the full set of runtime rules; RuntimeRules later clears the second
  // alone to show which rule hangs on it.
  void EnterRuntime() {
    sim_.d()->smm.AtRuntime = true;
    sim_.d()->core.RuntimeAccessCheck = true;
  }

  simtest::SimDriver sim_;
};

TEST_F(RequestCheck, RefusesMalformedParameters) {
  UINT8 byte = 0;
  VarDriver* d = sim_.d();
  EXPECT_EQ(CheckSetVariableRequest(d, nullptr, &kVendorGuid, 0x07, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableRequest(d, u"", &kVendorGuid, 0x07, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableRequest(d, u"A", nullptr, 0x07, 1, &byte), EFI_INVALID_PARAMETER);
  // Null data is refused only together with a non-zero size; the next call has the same null
  // pointer with size 0 and passes.
  EXPECT_EQ(CheckSetVariableRequest(d, u"A", &kVendorGuid, 0x07, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableRequest(d, u"A", &kVendorGuid, 0x07, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x80), EFI_INVALID_PARAMETER);
  // The low bits 0x07 are valid by themselves, so the refusal comes from the extra bit 0x100.
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x100 | 0x07), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x04), EFI_INVALID_PARAMETER);  // runtime without boot service
  // 0x05 is 0x01 | 0x04: adding the non-volatile bit does not make up for the missing boot-service
  // bit 0x02.
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x05), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x07), EFI_SUCCESS);
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x00, 0), EFI_SUCCESS);  // a delete
}

struct TableCase {
  const char16_t* name;
  const EFI_GUID* guid;
  UINT32 attributes;
  EFI_STATUS expected;
};

// Uses WithParamInterface, not TestWithParam, because RequestCheck already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class AttributeTables : public RequestCheck, public ::testing::WithParamInterface<TableCase> {};

TEST_P(AttributeTables, ChecksNameAndAttributes) {
  const TableCase& c = GetParam();
  // The failure message narrows each UTF-16 unit to one char, which is readable only while the row
  // names stay ASCII.
  EXPECT_EQ(Check(c.name, *c.guid, c.attributes), c.expected)
      << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) << " attrs 0x" << std::hex
      << c.attributes;
}

const EFI_GUID* const kGlobal = &gEfiGlobalVariableGuid;
const EFI_GUID* const kDb = &gEfiImageSecurityDatabaseGuid;
const EFI_GUID* const kHwErr = &gEfiHardwareErrorVariableGuid;
const EFI_GUID* const kVendor = &kVendorGuid;

// Attributes must be equal, not merely sufficient: BootOrder with 0x47 is compared as 0x07 and
// passes, while LangCodes wants 0x06 and is refused with the larger 0x07. Hardware-error records
// differ: the name decides, so both 0x0F and 0x07 pass under their GUID, yet the same name with
// 0x0F fails under a vendor GUID that otherwise takes any name.
INSTANTIATE_TEST_SUITE_P(
    Rows, AttributeTables,
    ::testing::Values(
        // Exact rows, APPEND removed before the comparison.
        TableCase{u"BootOrder", kGlobal, 0x07, EFI_SUCCESS}, TableCase{u"BootOrder", kGlobal, 0x47, EFI_SUCCESS},
        TableCase{u"BootOrder", kGlobal, 0x06, EFI_INVALID_PARAMETER},
        TableCase{u"BootOrder", kGlobal, 0x03, EFI_INVALID_PARAMETER},
        TableCase{u"LangCodes", kGlobal, 0x06, EFI_SUCCESS}, TableCase{u"LangCodes", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        TableCase{u"PK", kGlobal, 0x27, EFI_SUCCESS}, TableCase{u"PK", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        TableCase{u"KEK", kGlobal, 0x67, EFI_SUCCESS}, TableCase{u"OsRecoveryOrder", kGlobal, 0x27, EFI_SUCCESS},
        TableCase{u"DeployedMode", kGlobal, 0x06, EFI_SUCCESS}, TableCase{u"dbrDefault", kGlobal, 0x06, EFI_SUCCESS},
        TableCase{u"bootorder", kGlobal, 0x07, EFI_INVALID_PARAMETER},  // names compare exactly
        TableCase{u"Unknown", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        // Wildcards: four hexadecimal digits of either case, the pattern's length and attributes.
        TableCase{u"Boot0001", kGlobal, 0x07, EFI_SUCCESS}, TableCase{u"Boot00aF", kGlobal, 0x07, EFI_SUCCESS},
        TableCase{u"Boot001G", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        TableCase{u"Boot0001", kGlobal, 0x06, EFI_INVALID_PARAMETER},
        TableCase{u"Boot00001", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        TableCase{u"Boot001", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        TableCase{u"Driver1234", kGlobal, 0x07, EFI_SUCCESS}, TableCase{u"Key0000", kGlobal, 0x07, EFI_SUCCESS},
        TableCase{u"SysPrepABCD", kGlobal, 0x07, EFI_SUCCESS},
        TableCase{u"PlatformRecovery0000", kGlobal, 0x06, EFI_SUCCESS},
        TableCase{u"PlatformRecovery0000", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        TableCase{u"Boot", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        TableCase{u"Xoot0001", kGlobal, 0x07, EFI_INVALID_PARAMETER},
        // Security database.
        TableCase{u"db", kDb, 0x27, EFI_SUCCESS}, TableCase{u"dbx", kDb, 0x67, EFI_SUCCESS},
        TableCase{u"dbt", kDb, 0x07, EFI_INVALID_PARAMETER}, TableCase{u"dbq", kDb, 0x27, EFI_INVALID_PARAMETER},
        // Hardware-error records: only under their GUID, "HwErrRec" and four hexadecimal digits.
        TableCase{u"HwErrRec0a1F", kHwErr, 0x0F, EFI_SUCCESS},
        TableCase{u"HwErrRec0001x", kHwErr, 0x0F, EFI_INVALID_PARAMETER},
        TableCase{u"HwErrRec000", kHwErr, 0x0F, EFI_INVALID_PARAMETER},
        TableCase{u"HwErrRec00g1", kHwErr, 0x0F, EFI_INVALID_PARAMETER},
        TableCase{u"HwErrRex0001", kHwErr, 0x0F, EFI_INVALID_PARAMETER},
        TableCase{u"HwErrRec0001", kVendor, 0x0F, EFI_INVALID_PARAMETER},
        TableCase{u"HwErrRec0001", kHwErr, 0x07, EFI_SUCCESS},
        // Other vendors may use any attributes.
        TableCase{u"BootOrder", kVendor, 0x03, EFI_SUCCESS}, TableCase{u"Anything", kVendor, 0x27, EFI_SUCCESS}));

// The table rows refuse BootOrder with 0x06 when it carries four bytes, so success with size 0
// shows that the tables were skipped. In the last call 0x46 loses APPEND and becomes 0x06, which
// is not 0x07; the refusal proves that it was treated as a write.
TEST_F(RequestCheck, TablesApplyOnlyToWritesWithBootServiceAccess) {
  // A delete (no data, no APPEND) and a write without boot-service access skip the tables.
  EXPECT_EQ(Check(u"BootOrder", gEfiGlobalVariableGuid, 0x06, 0), EFI_SUCCESS);
  EXPECT_EQ(Check(u"BootOrder", gEfiGlobalVariableGuid, 0x01, 4), EFI_SUCCESS);
  // APPEND with no data still writes.
  EXPECT_EQ(Check(u"BootOrder", gEfiGlobalVariableGuid, 0x46, 0), EFI_INVALID_PARAMETER);
}

TEST_F(RequestCheck, RuntimeRules) {
  EnterRuntime();
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x06), EFI_INVALID_PARAMETER);  // volatile at runtime
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x07), EFI_SUCCESS);
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x03), EFI_INVALID_PARAMETER);  // no runtime access
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x00, 0), EFI_SUCCESS);         // deletes pass
  // AtRuntime stays true here. Only the demand for runtime access is lifted, so 0x03 now passes,
  // while 0x02 is still refused because it lacks the non-volatile bit.
  sim_.d()->core.RuntimeAccessCheck = false;
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x03), EFI_SUCCESS);
  EXPECT_EQ(Check(u"A", kVendorGuid, 0x02), EFI_INVALID_PARAMETER);
}

TEST_F(RequestCheck, AuthenticatedDescriptorShorterThanItsLengthIsNotReadPastTheData) {
  // 0x10 with a descriptor length far beyond the data: the payload is empty, nothing is read past.
  std::vector<UINT8> data(20, 0);
  data[16] = 0xFF;
  data[17] = 0xFF;
  EXPECT_EQ(CheckSetVariableRequest(sim_.d(), u"A", &kVendorGuid, 0x17, data.size(), data.data()), EFI_SUCCESS);
  // Three bytes cannot hold even a four-byte length field, so the size has to be tested before the
  // length is read. The vendor GUID keeps the attribute tables from affecting either answer.
  std::vector<UINT8> tiny(3, 0);
  EXPECT_EQ(CheckSetVariableRequest(sim_.d(), u"A", &kVendorGuid, 0x17, tiny.size(), tiny.data()), EFI_SUCCESS);
}

}  // namespace

namespace {

// What the variable-check layer was handed, by the last request.
struct Seen {
  UINT32 attributes;
  UINTN size;
  bool data;
};
Seen gSeen;

EFI_STATUS RecordCheck(VarDriver*, const CHAR16*, const EFI_GUID*, UINT32 attributes, UINTN dataSize,
                       const VOID* data, UINT32) {
  gSeen = {attributes, dataSize, data != nullptr};
  return EFI_SUCCESS;
}

// A time-based write: the 16-byte time, a certificate header of `certificate` bytes, the payload.
std::vector<UINT8> TimeBased(UINT32 certificate, size_t payload) {
  std::vector<UINT8> data(16 + certificate + payload, 0x5A);
  data[16] = static_cast<UINT8>(certificate);
  data[17] = static_cast<UINT8>(certificate >> 8);
  data[18] = 0;
  data[19] = 0;
  return data;
}

TEST_F(RequestCheck, CheckLayerSeesWhatTheStoreWillHold) {
  sim_.d()->update.setVariableCheck = RecordCheck;
  struct Case {
    const char* what;
    UINT32 attributes;
    std::vector<UINT8> data;
    Seen seen;
  } cases[] = {
      {"plain write", 0x07, std::vector<UINT8>(4, 1), {0x07, 4, true}},
      {"time-based write: the payload after the descriptor", 0x27, TimeBased(24, 4), {0x27, 4, true}},
      {"time-based delete: the descriptor alone", 0x27, TimeBased(24, 0), {0, 0, false}},
      {"delete by size 0", 0x07, {}, {0, 0, false}},
      {"data with attributes 0", 0, std::vector<UINT8>(4, 1), {0, 0, false}},
      {"data without boot-service access", 0x01, std::vector<UINT8>(4, 1), {0, 0, false}},
      {"empty append", 0x47, {}, {0x47, 0, false}},
      {"append onto nothing: the chunk is the value", 0x47, std::vector<UINT8>(3, 1), {0x47, 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSeen = {0xFFFF, 0xFFFF, false};
    ASSERT_EQ(CheckSetVariableRequest(sim_.d(), u"A", &kVendorGuid, c.attributes, c.data.size(),
                                      c.data.empty() ? nullptr : c.data.data()),
              EFI_SUCCESS);
    EXPECT_EQ(gSeen.attributes, c.seen.attributes);
    EXPECT_EQ(gSeen.size, c.seen.size);
    EXPECT_EQ(gSeen.data, c.seen.data);
  }
  sim_.d()->update.setVariableCheck = nullptr;
}

}  // namespace
