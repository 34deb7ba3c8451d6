// The four UEFI variable services as the OS sees them through the communication buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "smm/comm_fixture.h"
#include "smm/variable_comm_handler.h"

namespace {

using namespace commtest;
using Bytes = std::vector<uint8_t>;

// Gives the suite its name. GoogleTest builds a new fixture for each test, so each one boots its
// own service on freshly formatted flash and no variables carry over between them.
class CommConformance : public CommTest {};

// The size goes in as the room offered and comes back as the full data size, 4, in all four cases.
// Rooms 0 and 3 fail yet still deliver size and attributes, which lets a caller allocate and ask
// again; room 9 comes back as 4.
TEST_F(CommConformance, GetVariableTooSmallGivesTheNeededSizeAndTheAttributes) {
  ASSERT_EQ(client().SetVariable(u"Four", kVendor, kNv, Bytes{1, 2, 3, 4}), EFI_SUCCESS);
  struct Case {
    uint64_t room;
    EFI_STATUS status;
  } cases[] = {{0, EFI_BUFFER_TOO_SMALL}, {3, EFI_BUFFER_TOO_SMALL}, {4, EFI_SUCCESS}, {9, EFI_SUCCESS}};
  for (const Case& c : cases) {
    uint32_t attributes = 0;
    uint64_t size = c.room;
    Bytes data;
    EXPECT_EQ(client().GetVariable(u"Four", kVendor, &attributes, &size, &data), c.status) << c.room;
    EXPECT_EQ(size, 4u) << "the size returned or needed, room " << c.room;
    EXPECT_EQ(attributes, kNv) << c.room;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(data, (Bytes{1, 2, 3, 4}));
    }
  }
}

TEST_F(CommConformance, MissingVariablesAndNamesWithoutTerminator) {
  uint64_t size = 16;
  EXPECT_EQ(client().GetVariable(u"Nothing", kVendor, nullptr, &size, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(client().SetVariable(u"Here", kVendor, kNv, Bytes{7}), EFI_SUCCESS);

  // The last unit of the name is not the NUL: refused for reads and writes, nothing written.
  const Bytes before = Stores();
  for (Bytes request : {sim::GetVariableRequest(u"Here", kVendor, 1), sim::SetVariableRequest(u"Here", kVendor, kNv, Bytes{9})}) {
    // The name follows the fixed part of the request, and "Here" takes 4 units of 2 bytes, so the
    // NUL sits 8 bytes into it. Overwriting it leaves the name size as it was and makes just the
    // last unit wrong.
    PutAt<char16_t>(request, sizeof(VAR_COMM_ACCESS_VARIABLE) + 8, u'!');
    EXPECT_EQ(Send(request).status, EFI_INVALID_PARAMETER);
  }
  Bytes next = sim::GetNextVariableNameRequest(8, u"Here", kVendor);  // "Here" without room for its NUL
  EXPECT_EQ(Send(next).status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stores(), before);
}

TEST_F(CommConformance, EnumerationListsEveryVariableOnceAndRefusesUnknownPreviousNames) {
  for (const char16_t* name : {u"Alpha", u"Beta", u"Gamma"}) {
    ASSERT_EQ(client().SetVariable(name, kVendor, kNv, Bytes{1}), EFI_SUCCESS);
  }
  ASSERT_EQ(client().SetVariable(u"Delta", kVendor, kVolatile, Bytes{2}), EFI_SUCCESS);
  std::vector<std::u16string> mine;
  // The walk isn't limited to one vendor and may return variables this test didn't write, so the
  // list is cut down to the test's own GUID.
  for (const auto& [name, guid] : client().List()) {
    if (std::memcmp(&guid, &kVendor, sizeof guid) == 0) mine.push_back(name);
  }
  // Sorting takes the order out of the comparison: Delta was written last, but it is volatile and
  // so sits in the other store.
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, (std::vector<std::u16string>{u"Alpha", u"Beta", u"Delta", u"Gamma"}));

  // Epsilon was not written, so the walk has no place to go on from. That is a bad parameter and
  // not Not Found, which would tell the caller that the list had ended.
  std::u16string name = u"Epsilon";
  EFI_GUID guid = kVendor;
  uint64_t size = 64;
  EXPECT_EQ(client().GetNextVariableName(&size, &name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(CommConformance, NextNameTooSmallGivesTheNeededSizeAndLeavesNameAndGuid) {
  // Records follow in write order, so "LongerName" comes right after "A".
  ASSERT_EQ(client().SetVariable(u"A", kVendor, kNv, Bytes{1}), EFI_SUCCESS);
  ASSERT_EQ(client().SetVariable(u"LongerName", kVendor, kNv, Bytes{1}), EFI_SUCCESS);
  // The name area is 4 bytes, enough for "A" and its NUL, while "LongerName" needs 11 units, or 22
  // bytes.
  Bytes request = sim::GetNextVariableNameRequest(sizeof u"A", u"A", kVendor);
  sim::CommReply reply = Send(request);
  EXPECT_EQ(reply.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(At<uint64_t>(reply.buffer, 8), sizeof u"LongerName");
  // The comparison starts at 16 to leave out the size at offset 8, which has to change. std::equal
  // runs for the length of the reply, so the request must be at least as long.
  EXPECT_TRUE(std::equal(reply.buffer.begin() + 16, reply.buffer.end(), request.begin() + 16))
      << "name and GUID as they were";
  uint64_t size = sizeof u"LongerName";
  std::u16string name = u"A";
  EFI_GUID guid = kVendor;
  EXPECT_EQ(client().GetNextVariableName(&size, &name, &guid), EFI_SUCCESS);
  EXPECT_EQ(name, u"LongerName");
}

TEST_F(CommConformance, EnumerationEndsWithNotFound) {
  std::u16string name;
  EFI_GUID guid{};
  EFI_STATUS status = EFI_SUCCESS;
  // The bound stops a walk that goes round in circles; the status would then still be success and
  // the check below would fail.
  for (int i = 0; i < 100 && status == EFI_SUCCESS; ++i) {
    // Set again on each pass, because it is passed by address and may come back smaller than the
    // room offered.
    uint64_t size = 512;
    status = client().GetNextVariableName(&size, &name, &guid);
  }
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

// The whole-variable read and the listing of the OS-side client, with the status that ended them.
TEST_F(CommConformance, ReadVariableAndListVariablesAnswerTheirStatus) {
  const Bytes big(600, 0x3C);  // more than the listing's first name area, as data
  const std::u16string longName(300, u'L');  // a name larger than the first name area
  ASSERT_EQ(client().SetVariable(longName, kVendor, kNv, big), EFI_SUCCESS);
  uint32_t attributes = 0;
  Bytes data{1};
  EXPECT_EQ(client().ReadVariable(longName, kVendor, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, big);
  EXPECT_EQ(attributes, kNv);
  EXPECT_EQ(client().ReadVariable(u"Nothing", kVendor, &attributes, &data), EFI_NOT_FOUND);
  // The vector still held the 600 bytes of the read before, so a failed read has to empty it.
  EXPECT_TRUE(data.empty());
  std::vector<std::pair<std::u16string, EFI_GUID>> listed;
  EXPECT_EQ(client().ListVariables(&listed), EFI_SUCCESS) << "the walk's Not Found is its end";
  const auto all = client().List();
  ASSERT_EQ(listed.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(listed[i].first, all[i].first);
    EXPECT_EQ(std::memcmp(&listed[i].second, &all[i].second, sizeof(EFI_GUID)), 0);
  }
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& v) { return v.first == longName; }));
}

TEST_F(CommConformance, RewritesDeletesAndAttributeChanges) {
  ASSERT_EQ(client().SetVariable(u"Var", kVendor, kNv, Bytes{1, 2}), EFI_SUCCESS);
  // Another attribute set for an existing variable is refused and the variable stays.
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, kNvBootOnly, Bytes{3}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, kVolatile, Bytes{3}), EFI_INVALID_PARAMETER);
  uint32_t attributes = 0;
  EXPECT_EQ(client().Get(u"Var", kVendor, &attributes), (Bytes{1, 2}));
  EXPECT_EQ(attributes, kNv);
  // The same attributes rewrite it; append adds to it.
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, kNv, Bytes{5}), EFI_SUCCESS);
  // Append is a mode of the write and not part of the attribute set that must match, so it isn't
  // refused as a change. The 6 goes behind the 5.
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, kNv | EFI_VARIABLE_APPEND_WRITE, Bytes{6}), EFI_SUCCESS);
  EXPECT_EQ(client().Get(u"Var", kVendor), (Bytes{5, 6}));
  // Attributes 0 delete, whatever the data; a second delete finds nothing.
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, 0, Bytes{9, 9}), EFI_SUCCESS);
  EXPECT_EQ(client().Get(u"Var", kVendor), std::nullopt);
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, 0, Bytes{}), EFI_NOT_FOUND);
  // No data deletes too.
  ASSERT_EQ(client().SetVariable(u"Var", kVendor, kNv, Bytes{1}), EFI_SUCCESS);
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, kNv, Bytes{}), EFI_SUCCESS);
  EXPECT_EQ(client().Get(u"Var", kVendor), std::nullopt);
  EXPECT_EQ(client().SetVariable(u"Var", kVendor, kNv, Bytes{}), EFI_NOT_FOUND);
}

TEST_F(CommConformance, RuntimeRequestHidesBootServiceVariables) {
  ASSERT_EQ(client().SetVariable(u"BootOnly", kVendor, kNvBootOnly, Bytes{1}), EFI_SUCCESS);
  ASSERT_EQ(client().SetVariable(u"Everywhere", kVendor, kNv, Bytes{2}), EFI_SUCCESS);
  EXPECT_EQ(client().EnterRuntime(), EFI_SUCCESS);
  EXPECT_TRUE(d()->smm.AtRuntime);
  // The lookups below therefore have to work without the index.
  EXPECT_EQ(d()->core.nameIndex, nullptr) << "the name index is detached";
  EXPECT_EQ(client().Get(u"BootOnly", kVendor), std::nullopt);
  EXPECT_EQ(client().Get(u"Everywhere", kVendor), (Bytes{2}));
  bool listed = false;
  for (const auto& entry : client().List()) listed = listed || entry.first == u"BootOnly";
  EXPECT_FALSE(listed);
  // At runtime a write needs the runtime attribute and the non-volatile one.
  EXPECT_EQ(client().SetVariable(u"Late", kVendor, kNvBootOnly, Bytes{3}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(client().SetVariable(u"Late", kVendor, kVolatile, Bytes{3}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(client().SetVariable(u"Late", kVendor, kNv, Bytes{3}), EFI_SUCCESS);
  EXPECT_EQ(client().EnterRuntime(), EFI_SUCCESS) << "a repeated request succeeds again";
}

// Sets without boot-service access are refused, as is kNv with the bit 0x80 added. With the
// non-volatile bit the answer describes the 0x10000-byte store that the fixture configures,
// otherwise the volatile store; the hardware-error bit doesn't change the total.
TEST_F(CommConformance, QueryVariableInfoAttributeSets) {
  struct Case {
    uint32_t attributes;
    EFI_STATUS status;
    uint64_t maximumStorage;  // 0: not checked
  } cases[] = {
      {0, EFI_INVALID_PARAMETER, 0},
      {EFI_VARIABLE_NON_VOLATILE, EFI_INVALID_PARAMETER, 0},
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, 0},
      {0x80 | kNv, EFI_INVALID_PARAMETER, 0},
      {kNvBootOnly, EFI_SUCCESS, 0x10000},
      {kNv, EFI_SUCCESS, 0x10000},
      {kNv | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_SUCCESS, 0x10000},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_SUCCESS, VOLATILE_STORE_SIZE},
      {kVolatile, EFI_SUCCESS, VOLATILE_STORE_SIZE},
  };
  for (const Case& c : cases) {
    uint64_t maximum = 1, remaining = 1, variable = 1;
    EXPECT_EQ(client().QueryVariableInfo(c.attributes, &maximum, &remaining, &variable), c.status) << c.attributes;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(maximum, c.maximumStorage) << c.attributes;
    EXPECT_LT(remaining, maximum) << c.attributes;
    // The largest variable is what remains, capped at 0xFFFF, less 26 bytes: with 0x8000 remaining
    // it would be 32768 - 26 = 32742. In the 0x10000-byte store the cap can't matter, as remaining
    // is below the maximum.
    EXPECT_EQ(variable, std::min<uint64_t>(remaining, 0xFFFF) - 26) << c.attributes;
  }
}

}  // namespace
