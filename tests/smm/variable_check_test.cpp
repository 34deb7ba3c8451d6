// Variable-check properties and the check chain, on a booted service: lookups by exact name and by
// pattern, the rules a property imposes once SMM is locked, and the read-only rule of exit boot services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "smm/variable_check.h"
#include "smm_fixture.h"
#include "update/set_variable_request.h"

namespace smmtest {
namespace {

// Checks which SetVariable calls a booted service accepts, by registering properties or handlers
// and then writing as the OS or as another SMM driver. Most tests go in three steps: register
// while registration is open, signal SMM ready-to-lock, then compare statuses, because the rules
// apply only after the lock and the lock refuses further registration. The direct functions and
// the protocol work on the same driver state, and a test starts from a freshly booted service, so
// properties do not leak between tests. The parameterised suites run their bodies once for each
// writer, since trust decides some of the results.
VAR_CHECK_VARIABLE_PROPERTY Property(UINT16 flags, UINT32 attributes, UINT64 minSize, UINT64 maxSize) {
  return {VAR_CHECK_VARIABLE_PROPERTY_REVISION, flags, attributes, minSize, maxSize};
}

using VariableCheckTest = BootedServiceTest;

// The two entries differ in MaxSize, 16 for the pattern and 100 for the exact name, so the value
// read back tells which one answered. Boot0001 fits both and must give 100, while Boot0A1F has
// only the pattern and gives 16. The literal name Boot#### also finds the pattern row.
TEST_F(VariableCheckTest, PatternRowCoversUpperCaseHexNamesOnlyAndAnExactEntryWinsForItsName) {
  const auto pattern = Property(0, 0x07, 1, 16);
  ASSERT_EQ(VariablePropertySet(d(), u"Boot####", &gEfiGlobalVariableGuid, &pattern), EFI_SUCCESS);
  const auto exact = Property(VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 0, 100);
  ASSERT_EQ(VariablePropertySet(d(), u"Boot0001", &gEfiGlobalVariableGuid, &exact), EFI_SUCCESS);

  // maxSize is compared only when the lookup succeeds, so the 0 in the EFI_NOT_FOUND rows is a
  // filler.
  struct Case {
    const char16_t* name;
    const EFI_GUID* guid;
    EFI_STATUS status;
    UINT64 maxSize;
  } cases[] = {
      {u"Boot0A1F", &gEfiGlobalVariableGuid, EFI_SUCCESS, 16},
      {u"Boot####", &gEfiGlobalVariableGuid, EFI_SUCCESS, 16},
      {u"Boot0001", &gEfiGlobalVariableGuid, EFI_SUCCESS, 100},
      {u"Boot0a1f", &gEfiGlobalVariableGuid, EFI_NOT_FOUND, 0},
      {u"Boot0A1", &gEfiGlobalVariableGuid, EFI_NOT_FOUND, 0},
      {u"Boot0A1F0", &gEfiGlobalVariableGuid, EFI_NOT_FOUND, 0},
      {u"Boot0A1F", &kVendor, EFI_NOT_FOUND, 0},
      // Rows whose property was never set carry revision 0, which is no property.
      {u"Driver0001", &gEfiGlobalVariableGuid, EFI_NOT_FOUND, 0},
      {u"HwErrRec0001", &gEfiHardwareErrorVariableGuid, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    // Copying each char16_t into a char loses nothing here because the names are plain ASCII.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    VAR_CHECK_VARIABLE_PROPERTY out{};
    EXPECT_EQ(VariablePropertyGet(d(), reinterpret_cast<const CHAR16*>(c.name), c.guid, &out), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(out.MaxSize, c.maxSize);
    }
  }
}

// Each call has one bad argument. The statuses must be the same in both rounds, so the arguments
// are checked before the lock is: a well-formed registration after the lock gets EFI_ACCESS_DENIED
// instead.
TEST_F(VariableCheckTest, MalformedPropertyCallsAreRefusedBeforeAndAfterTheLock) {
  auto bad = Property(0, 0, 0, 1);
  bad.Revision = 2;
  const auto good = Property(0, 0, 0, 1);
  VAR_CHECK_VARIABLE_PROPERTY out{};
  // The open round has to come first, because both rounds use the same service and nothing here
  // reopens it after the lock.
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "open");
    if (locked) service_.ReadyToLock();
    EXPECT_EQ(VariablePropertySet(d(), u"Name", &kVendor, &bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(VariablePropertySet(d(), u"", &kVendor, &good), EFI_INVALID_PARAMETER);
    EXPECT_EQ(VariablePropertySet(d(), nullptr, &kVendor, &good), EFI_INVALID_PARAMETER);
    EXPECT_EQ(VariablePropertySet(d(), u"Name", nullptr, &good), EFI_INVALID_PARAMETER);
    EXPECT_EQ(VariablePropertyGet(d(), u"", &kVendor, &out), EFI_INVALID_PARAMETER);
    EXPECT_EQ(VariablePropertyGet(d(), u"Name", &kVendor, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(RegisterSetVariableCheckHandler(d(), nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST_F(VariableCheckTest, TheLockClosesRegistrationButPropertiesStayReadable) {
  const auto p = Property(0, 0x07, 0, 8);
  ASSERT_EQ(VariablePropertySet(d(), u"Kept", &kVendor, &p), EFI_SUCCESS);
  service_.ReadyToLock();
  EXPECT_EQ(VariablePropertySet(d(), u"Kept", &kVendor, &p), EFI_ACCESS_DENIED);
  EXPECT_EQ(VariablePropertySet(d(), u"New", &kVendor, &p), EFI_ACCESS_DENIED);
  EXPECT_EQ(RegisterSetVariableCheckHandler(d(), [](const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) EFIAPI {
              return EFI_SUCCESS;
            }),
            EFI_ACCESS_DENIED);
  VAR_CHECK_VARIABLE_PROPERTY out{};
  ASSERT_EQ(VariablePropertyGet(d(), u"Kept", &kVendor, &out), EFI_SUCCESS);
  EXPECT_EQ(out.MaxSize, 8u);
}

// The protocol's functions take no driver argument. Setting through the protocol and reading
// through the driver shows that both reach one set of properties.
TEST_F(VariableCheckTest, TheProtocolReachesTheSameProperties) {
  auto* protocol = static_cast<VAR_CHECK_PROTOCOL*>(service_.platform().FindSmmProtocol(gVarCheckProtocolGuid));
  ASSERT_NE(protocol, nullptr);
  const auto p = Property(VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 0, 4);
  ASSERT_EQ(protocol->VariablePropertySet(u"ViaProtocol", &kVendor, &p), EFI_SUCCESS);
  VAR_CHECK_VARIABLE_PROPERTY out{};
  ASSERT_EQ(VariablePropertyGet(d(), u"ViaProtocol", &kVendor, &out), EFI_SUCCESS);
  EXPECT_EQ(out.Property, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY);
  ASSERT_EQ(protocol->VariablePropertyGet(u"ViaProtocol", &kVendor, &out), EFI_SUCCESS);
}

// The rules of one property, with every write made once before and once after the lock.
class PropertyRulesTest : public PerWriterTest {
 protected:
  // The base SetUp boots the service and so must run before d() is used. Both properties are
  // registered here, ahead of any ReadyToLock, which would refuse them.
  void SetUp() override {
    PerWriterTest::SetUp();
    // The maximum of 64 is well above the 4 bytes the tests write, so a refusal can come only from
    // the read-only flag.
    const auto readOnly = Property(VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 0, 64);
    ASSERT_EQ(VariablePropertySet(d(), u"ReadOnly", &kVendor, &readOnly), EFI_SUCCESS);
    const auto shaped = Property(0, 0x07, 4, 8);
    ASSERT_EQ(VariablePropertySet(d(), u"Shaped", &kVendor, &shaped), EFI_SUCCESS);
  }
};

TEST_P(PropertyRulesTest, NoRuleAppliesBeforeTheLock) {
  EXPECT_EQ(service_.Set(writer(), u"ReadOnly", kVendor, 0x07, Bytes(4)), EFI_SUCCESS);
  // This write breaks two rules of the property at once, attributes 0x03 against 0x07 and 20 bytes
  // against a maximum of 8, and still succeeds while SMM is open.
  EXPECT_EQ(service_.Set(writer(), u"Shaped", kVendor, 0x03, Bytes(20)), EFI_SUCCESS);
}

// The variable is created with bytes of 1 before the lock, and the later write uses 2, so the
// contents show whether a refused write changed anything.
TEST_P(PropertyRulesTest, ReadOnlyBindsOnlyUntrustedWritersOnceLocked) {
  ASSERT_EQ(service_.Set(writer(), u"ReadOnly", kVendor, 0x07, Bytes(4, 1)), EFI_SUCCESS);
  service_.ReadyToLock();
  const EFI_STATUS expected = writer() == Writer::Os ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  EXPECT_EQ(service_.Set(writer(), u"ReadOnly", kVendor, 0x07, Bytes(4, 2)), expected);
  // A delete is a write too.
  EXPECT_EQ(service_.Set(writer(), u"ReadOnly", kVendor, 0, {}), expected);
  // Only the OS case still has a variable to read: the SMM driver's delete succeeded just above.
  if (writer() == Writer::Os) {
    EXPECT_EQ(service_.Get(u"ReadOnly", kVendor), Bytes(4, 1));
  }
}

TEST_P(PropertyRulesTest, AttributesAndSizesBindEveryWriterOnceLocked) {
  service_.ReadyToLock();
  struct Case {
    const char* what;
    UINT32 attributes;
    size_t size;
    EFI_STATUS status;
  } cases[] = {
      {"exact attributes, size inside", 0x07, 4, EFI_SUCCESS},
      // An append is judged by the value it leaves: 4 + 4 bytes.
      {"append bit aside", 0x47, 4, EFI_SUCCESS},
      {"other attributes", 0x03, 4, EFI_INVALID_PARAMETER},
      {"below the minimum", 0x07, 3, EFI_INVALID_PARAMETER},
      {"above the maximum", 0x07, 9, EFI_INVALID_PARAMETER},
      {"append past the maximum", 0x47, 1, EFI_INVALID_PARAMETER},
      {"empty append onto a value inside the bounds", 0x47, 0, EFI_SUCCESS},
      {"delete by size 0", 0x07, 0, EFI_SUCCESS},
      {"delete without boot-service access", 0x01, 20, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_.Set(writer(), u"Shaped", kVendor, c.attributes, Bytes(c.size)), c.status);
  }
}

// In the table above, the variable already exists when the empty append arrives. Here it was never
// created, so the test also shows that the refusal leaves no empty variable behind.
TEST_P(PropertyRulesTest, AnEmptyAppendCreatesNoVariableThatTheMinimumForbids) {
  service_.ReadyToLock();
  EXPECT_EQ(service_.Set(writer(), u"Shaped", kVendor, 0x47, {}), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(service_.Get(u"Shaped", kVendor).has_value());
}

INSTANTIATE_TEST_SUITE_P(Writers, PropertyRulesTest, ::testing::Values(Writer::Os, Writer::SmmDriver),
                         [](const auto& info) { return WriterName(info.param); });

constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kBoardInfoGuid = {0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}};
constexpr EFI_GUID kCpuSetupGuid = {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
constexpr EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

struct SetupVariable {
  const char16_t* name;
  const EFI_GUID* guid;
};
// No test registers a property for these names; the service itself brings the rule. It goes by
// name and GUID together, so a name under another GUID stays writable.
constexpr SetupVariable kSetupVariables[] = {
    {u"SetupVolatileData", &kSetupGuid},    {u"InitSetupVariable", &kSetupGuid},
    {u"SetupCpuFeatures", &kSetupGuid},     {u"BoardInfoSetup", &kBoardInfoGuid},
    {u"CpuSetupVolatileData", &kCpuSetupGuid}, {u"SecureBootEnable", &kSecureBootEnableGuid},
};

class EndOfBootTest : public PerWriterTest {};

// The first round of writes comes after ready-to-lock and succeeds for both writers, so the lock
// alone does not make these variables read-only. It also creates them, which gives the later
// deletes something to act on.
TEST_P(EndOfBootTest, SetupVariablesBecomeReadOnlyForTheOsAfterExitBootServices) {
  service_.ReadyToLock();
  for (const SetupVariable& v : kSetupVariables) {
    SCOPED_TRACE(std::string(v.name, v.name + std::char_traits<char16_t>::length(v.name)));
    EXPECT_EQ(service_.Set(writer(), v.name, *v.guid, 0x07, Bytes(2, 1)), EFI_SUCCESS) << "before exit boot services";
  }
  // From here the OS is refused with EFI_WRITE_PROTECTED, an answer that does not bind the trusted
  // SMM driver.
  service_.ExitBootServices();
  const EFI_STATUS expected = writer() == Writer::Os ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  for (const SetupVariable& v : kSetupVariables) {
    SCOPED_TRACE(std::string(v.name, v.name + std::char_traits<char16_t>::length(v.name)));
    EXPECT_EQ(service_.Set(writer(), v.name, *v.guid, 0x07, Bytes(2, 2)), expected);
    EXPECT_EQ(service_.Set(writer(), v.name, *v.guid, 0, {}), expected) << "delete";
    EXPECT_EQ(service_.Set(writer(), v.name, kVendor, 0x07, Bytes(2, 2)), EFI_SUCCESS) << "another GUID";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, EndOfBootTest, ::testing::Values(Writer::Os, Writer::SmmDriver),
                         [](const auto& info) { return WriterName(info.param); });

// Handlers registered by other drivers: called in order once locked, a refusal of theirs other than
// write protection binds trusted writers too, and one with nothing to enforce does not stop the chain.
EFI_STATUS gAnswer = EFI_SUCCESS;
int gCalls = 0;
EFI_STATUS EFIAPI RecordingHandler(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  ++gCalls;
  return gAnswer;
}

TEST_F(VariableCheckTest, RegisteredHandlersRunOnceLockedAndTheirAnswersFollowTheSource) {
  // A handler that has nothing set up yet, ahead of the recording one.
  ASSERT_EQ(RegisterSetVariableCheckHandler(d(), [](const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) EFIAPI {
              return EFI_NOT_READY;
            }),
            EFI_SUCCESS);
  ASSERT_EQ(RegisterSetVariableCheckHandler(d(), RecordingHandler), EFI_SUCCESS);
  gCalls = 0;
  gAnswer = EFI_WRITE_PROTECTED;
  ASSERT_EQ(service_.Set(Writer::Os, u"Checked", kVendor, 0x07, Bytes(1)), EFI_SUCCESS);
  EXPECT_EQ(gCalls, 0) << "no handler runs before the lock";
  service_.ReadyToLock();
  struct Case {
    EFI_STATUS answer;
    Writer writer;
    EFI_STATUS status;
  } cases[] = {
      {EFI_WRITE_PROTECTED, Writer::Os, EFI_WRITE_PROTECTED},
      {EFI_WRITE_PROTECTED, Writer::SmmDriver, EFI_SUCCESS},
      {EFI_SECURITY_VIOLATION, Writer::Os, EFI_SECURITY_VIOLATION},
      {EFI_SECURITY_VIOLATION, Writer::SmmDriver, EFI_SECURITY_VIOLATION},
      {EFI_SUCCESS, Writer::Os, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WriterName(c.writer));
    gAnswer = c.answer;
    gCalls = 0;
    EXPECT_EQ(service_.Set(c.writer, u"Checked", kVendor, 0x07, Bytes(1)), c.status);
    EXPECT_GE(gCalls, 1);
  }
}

TEST_F(VariableCheckTest, TheCheckSeesTheAttributesAsAsked) {
  static UINT32 seen;
  ASSERT_EQ(RegisterSetVariableCheckHandler(d(), [](const CHAR16*, const EFI_GUID*, UINT32 attributes, UINTN,
                                                    const VOID*) EFIAPI {
              seen = attributes;
              return EFI_SUCCESS;
            }),
            EFI_SUCCESS);
  service_.ReadyToLock();
  seen = 0;
  ASSERT_EQ(service_.Set(Writer::Os, u"Appended", kVendor, 0x47, Bytes(1)), EFI_SUCCESS);
  EXPECT_EQ(seen, 0x47u);
}

}  // namespace
}  // namespace smmtest
