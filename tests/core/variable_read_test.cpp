// GetVariable and GetNextVariableName over a StoreList.
#include <gtest/gtest.h>

#include "auth/board_hooks.h"
#include "common/bytes.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "store_fixture.h"

using namespace simtest;

namespace {

// Adds a ready-made two-store list to the fixture. Tests that need another layout build their own
// stores and append them in search order.
class ReadTest : public StoreListTest {
 protected:
  // NV store with a boot-service-only and a runtime variable, and an empty volatile store.
  void SimpleList() {
    StoreBuilder b(0x4000);
    // Attribute bit 0x01 is non-volatile, 0x02 boot-service access and 0x04 runtime access, so
    // 0x03 lacks runtime access while 0x07 and 0x06 have it.
    b.AddVariable({.name = u"BootOnly", .guid = kGuidA, .data = Bytes({1, 2, 3, 4}), .attributes = 0x03});
    b.AddVariable({.name = u"Lang", .guid = kGuidA, .data = Bytes("eng"), .attributes = 0x07});
    Append(b, STORE_NV);
    StoreBuilder v(VOLATILE_STORE_SIZE);
    v.AddVariable({.name = u"Vol", .guid = kGuidB, .data = Bytes({9}), .attributes = 0x06});
    // The volatile store comes second and holds one variable, so lookups and enumerations have to
    // cross a store boundary to reach Vol.
    AppendVolatile(&v);
  }
};

TEST_F(ReadTest, GetVariableArgumentsAndSizeQuery) {
  SimpleList();
  CHAR16 name[] = u"BootOnly";
  UINT32 attributes = 0;
  UINTN size = 0;
  // A null buffer is accepted as long as the size is too small for the data. The call then reports
  // the needed size and also fills in the attributes.
  EXPECT_EQ(GetVariable(d(), name, &kGuidA, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attributes, 0x03u);
  size = 8;
  // Eight bytes would hold the data, so this is no longer a size query and the null buffer becomes
  // an error.
  EXPECT_EQ(GetVariable(d(), name, &kGuidA, &attributes, &size, nullptr), EFI_INVALID_PARAMETER);
  uint8_t data[8];
  EXPECT_EQ(GetVariable(d(), nullptr, &kGuidA, &attributes, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(d(), name, nullptr, &attributes, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(d(), name, &kGuidA, &attributes, nullptr, data), EFI_INVALID_PARAMETER);
  size = 3;
  // One byte short of the four needed; the attributes pointer is optional.
  EXPECT_EQ(GetVariable(d(), name, &kGuidA, nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
  size = sizeof(data);
  attributes = 0;
  ASSERT_EQ(GetVariable(d(), name, &kGuidA, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(attributes, 0x03u);
  EFI_STATUS s;
  UINT32 volAttributes = 0;
  EXPECT_EQ(Get(u"Vol", kGuidB, &s, &volAttributes), Bytes({9}));
  EXPECT_EQ(volAttributes, 0x06u);
  // The GUID is part of the key: the right name under another GUID is not found.
  EXPECT_EQ(Get(u"Vol", kGuidA, &s), std::vector<uint8_t>());
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

TEST_F(ReadTest, RuntimeOnlyModeHidesBootServiceVariables) {
  SimpleList();
  EFI_STATUS s;
  // RuntimeAccessCheck is still at its initial value here. Together with AtRuntime it hides
  // variables that lack the runtime attribute, from lookup and enumeration alike.
  d()->smm.AtRuntime = true;
  Get(u"BootOnly", kGuidA, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Lang", kGuidA, &s), Bytes("eng"));
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Lang", u"Vol"}));
  // The name of a hidden variable is not a valid starting point either.
  CHAR16 name[32] = u"BootOnly";
  EFI_GUID guid = kGuidA;
  UINTN size = sizeof(name);
  EXPECT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_INVALID_PARAMETER);

  // AtRuntime stays set, so this shows that the hiding needs both flags.
  d()->core.RuntimeAccessCheck = false;
  EXPECT_EQ(Get(u"BootOnly", kGuidA, &s), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"BootOnly", u"Lang", u"Vol"}));
}

TEST_F(ReadTest, ChainWithInterruptedSuccessorReadsThePreviousData) {
  StoreBuilder b(0x4000);
  size_t head = b.Add(u"Var", kGuidA, Bytes({1}));
  b.AddUpdate(head, {.data = Bytes({2, 2})});
  // The newest update was not committed, so the reader must stop at the one before it: neither {3,
  // 3, 3} nor the head's original {1} is right.
  b.AddUpdate(head, {.data = Bytes({3, 3, 3}), .committed = false});
  Append(b, STORE_NV);
  AppendVolatile();
  // The plain walk has to come first, because the index, once created, stays until TearDown. Both
  // paths must give the same data.
  for (bool indexed : {false, true}) {
    if (indexed) WithIndex();
    EFI_STATUS s;
    EXPECT_EQ(Get(u"Var", kGuidA, &s), Bytes({2, 2})) << indexed;
  }
}

TEST_F(ReadTest, NextNameChecksTheCallersName) {
  SimpleList();
  CHAR16 name[32] = u"Lang";
  EFI_GUID guid = kGuidA;
  UINTN size = 4;  // "Lang" needs 10 bytes with its terminator
  EXPECT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_INVALID_PARAMETER);
  // Exactly enough for the caller's name: (4 + 1) * 2 = 10 bytes. The answer, Vol, needs only 8
  // and fits as well.
  size = 10;
  EXPECT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Vol");
  size = sizeof(name);
  EXPECT_EQ(GetNextVariableName(d(), nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(d(), &size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(d(), &size, name, nullptr), EFI_INVALID_PARAMETER);
  CHAR16 unknown[32] = u"Unknown";
  // A name that no store holds is an invalid starting point, which callers can tell from
  // EFI_NOT_FOUND at the end of the list.
  EXPECT_EQ(GetNextVariableName(d(), &size, unknown, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(ReadTest, EndOfTheLastStoreClearsTheName) {
  SimpleList();
  CHAR16 name[32] = u"Vol";
  EFI_GUID guid = kGuidB;
  UINTN size = sizeof(name);
  EXPECT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_NOT_FOUND);
  // The cleared name is what lets the next call begin again at the first store without the caller
  // resetting anything.
  EXPECT_EQ(name[0], 0);
  // The same buffer starts a new enumeration.
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"BootOnly");
}

TEST_F(ReadTest, TooSmallBufferAcrossAStoreBoundaryLeavesTheNameUnchanged) {
  StoreBuilder b(0x4000);
  b.Add(u"Last", kGuidA, {});
  Append(b, STORE_NV);
  StoreBuilder v(VOLATILE_STORE_SIZE);
  v.Add(u"AVeryLongVolatileName", kGuidB, {});
  AppendVolatile(&v);
  CHAR16 name[64] = u"Last";
  EFI_GUID guid = kGuidA;
  // Twelve bytes are enough for the caller's "Last" (10) but not for the name that follows it in
  // the next store.
  UINTN size = 12;
  EXPECT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // 21 characters and a terminator, two bytes each: 22 * 2 = 44.
  EXPECT_EQ(size, 44u);
  EXPECT_EQ(std::u16string(name), u"Last");
  // Name and GUID identify the position together, so neither may move on when the call fails;
  // otherwise the retry would start from a pair that does not exist.
  EXPECT_TRUE(CompareGuid(&guid, &kGuidA));
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"AVeryLongVolatileName");
  EXPECT_TRUE(CompareGuid(&guid, &kGuidB));
}

TEST_F(ReadTest, ShadowedDefaultVariableIsListedOnceFromTheView) {
  StoreBuilder defaults(0x400);
  defaults.Add(u"Both", kGuidA, Bytes({1}));
  defaults.Add(u"DefaultOnly", kGuidA, Bytes({2}));
  StoreBuilder nvb(0x4000);
  nvb.Add(u"NvOnly", kGuidA, {});
  nvb.Add(u"Both", kGuidA, Bytes({3}));
  nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  // The descriptor is made by hand instead of with Append, because the view has to enter the list
  // ahead of the NV store whose data it covers.
  VarStoreInfo nv = MakeStore(nvb.Image());
  AppendView(&nv, StdDefaultsName);
  // Makes the enumeration leave out NV variables that a store earlier in the list also holds. Here
  // that is Both; NvOnly and StdDefaults still appear.
  nv.flags |= STORE_SKIP_SHADOWED;
  AppendStore(d(), nv);
  StoreBuilder v(VOLATILE_STORE_SIZE);
  v.Add(u"Vol", kGuidB, {});
  AppendVolatile(&v);
  EFI_STATUS last = EFI_SUCCESS;
  EXPECT_EQ(Enumerate(&last), (std::vector<std::u16string>{u"Both", u"DefaultOnly", u"NvOnly", u"StdDefaults", u"Vol"}));
  EXPECT_EQ(last, EFI_NOT_FOUND);
  EFI_STATUS s;
  // Lookup takes the first store in the list that has the variable, so the view's 1 wins over the
  // NV store's 3.
  EXPECT_EQ(Get(u"Both", kGuidA, &s), Bytes({1}));
}

TEST_F(ReadTest, ContinuesFromTheGivenNameAfterAStoreRebuild) {
  SimpleList();
  CHAR16 name[32] = u"";
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_SUCCESS);  // BootOnly
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_SUCCESS);  // Lang
  // The NV store is rewritten: a new variable in front, the cursor and EnumStoreIndex now stale.
  StoreBuilder b(0x4000);
  b.Add(u"NewFirst", kGuidC, {});
  b.AddVariable({.name = u"Lang", .guid = kGuidA, .data = Bytes("eng"), .attributes = 0x07});
  b.Add(u"NewLast", kGuidC, {});
  VarStoreInfo* nv = &d()->core.storeList.stores[0];
  // The new image has the same size as the old one and is copied over it in place, so the list
  // entry keeps its base. Its derived fields are stale until the reset and the scan below, in that
  // order.
  std::copy(b.Image().begin(), b.Image().end(), nv->base);
  StoreReset(nv);
  ScanStoreEnd(nv);
  // Points at the volatile store although Lang is in store 0. The call has to locate Lang by name
  // again; trusting the index or the old cursor would miss NewLast.
  d()->core.storeList.EnumStoreIndex = 1;
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"NewLast");
}

TEST_F(ReadTest, EnumerationListsStoresInListOrder) {
  SimpleList();
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"BootOnly", u"Lang", u"Vol"}));
  // The index may speed up lookups but must not change the order of the enumeration.
  WithIndex();
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"BootOnly", u"Lang", u"Vol"}));
}

// Hook and provider contracts, through the table-taking entries.
EFI_STATUS PassHook(VarDriver*, CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
// Any status other than EFI_UNSUPPORTED is a final answer, errors included. The odd size and
// attributes show that the hook's outputs reach the caller unchanged.
EFI_STATUS AnswerHook(VarDriver*, CHAR16*, const EFI_GUID*, UINT32* attributes, UINTN* size, VOID*) {
  if (attributes != nullptr) *attributes = 0x42;
  *size = 77;
  return EFI_ACCESS_DENIED;
}
// At namespace scope because providers are plain function pointers; a test has to reset it before
// counting.
int providerCalls = 0;
EFI_STATUS LastNameProvider(VarDriver*, UINTN*, CHAR16*, EFI_GUID*) {
  ++providerCalls;
  return EFI_NOT_FOUND;
}
// Spoils the name before failing, so that the test can see whether the caller's name is put back.
EFI_STATUS FailingProvider(VarDriver*, UINTN*, CHAR16* name, EFI_GUID*) {
  name[0] = u'Z';
  return EFI_DEVICE_ERROR;
}

TEST_F(ReadTest, HooksPassWithUnsupportedAndAnswerOtherwise) {
  SimpleList();
  CHAR16 name[] = u"Lang";
  uint8_t data[8];
  UINTN size = sizeof(data);
  // A null entry ends a hook table. With both hooks passing, the core lookup answers with the
  // three bytes of "eng".
  const GetVariableHook passing[] = {PassHook, PassHook, nullptr};
  EXPECT_EQ(GetVariableWithHooks(d(), passing, name, &kGuidA, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  const GetVariableHook answering[] = {PassHook, AnswerHook, PassHook, nullptr};
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariableWithHooks(d(), answering, name, &kGuidA, &attributes, &size, data), EFI_ACCESS_DENIED);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(attributes, 0x42u);
  const GetVariableHook board[] = {SettingOverrideReadHook, BoardItemControlReadHook, SetupStateReadHook, nullptr};
  // Four comparisons for three hooks: the terminator is checked too, so adding, removing or
  // reordering a board hook fails here.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(GetVariableHooks[i], board[i]);
  EXPECT_EQ(GetNextNameProviders[0], nullptr);
}

TEST_F(ReadTest, ProviderNotFoundRestartsTheCoreAndErrorsRestoreTheName) {
  SimpleList();
  CHAR16 name[32] = u"Lang";
  EFI_GUID guid = kGuidA;
  UINTN size = sizeof(name);
  const GetNextNameProvider last[] = {LastNameProvider, nullptr};
  providerCalls = 0;
  ASSERT_EQ(GetNextVariableNameWithProviders(d(), last, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(providerCalls, 1);
  // Going on from Lang would have given Vol. EFI_NOT_FOUND from the provider means its own names
  // are finished, so the core begins with an empty name.
  EXPECT_EQ(std::u16string(name), u"BootOnly");  // the core started from its first variable
  const GetNextNameProvider failing[] = {FailingProvider, nullptr};
  size = sizeof(name);
  EXPECT_EQ(GetNextVariableNameWithProviders(d(), failing, &size, name, &guid), EFI_DEVICE_ERROR);
  // The provider had turned the buffer into "ZootOnly"; the wrapper must restore it before
  // returning the error.
  EXPECT_EQ(std::u16string(name), u"BootOnly");
}

}  // namespace

namespace {

// A record whose name cannot be handed out (empty, or not terminated inside the record) is passed over
// for the next one; that next one must still go through the shadow test of its store, or a variable
// held by the NV store and a default view behind it is listed twice.
TEST_F(ReadTest, RecordPassedOverForItsNameDoesNotLetAShadowedVariableThrough) {
  for (bool emptyName : {true, false}) {
    // The second round needs an empty store list again, or its stores would be added behind those
    // of the first.
    CoreStateInit(d());
    StoreBuilder defaults(0x400);
    // Placed first so that the step past it lands directly on Both, the record that the NV store
    // shadows.
    defaults.AddVariable({.name = emptyName ? u"" : u"Broken", .guid = kGuidA, .omitTerminator = !emptyName});
    defaults.Add(u"Both", kGuidA, Bytes({1}));
    defaults.Add(u"DefaultOnly", kGuidA, Bytes({2}));
    StoreBuilder nvb(0x4000);
    nvb.Add(u"Both", kGuidA, Bytes({3}));
    nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
    // Mode 0: NV, "StdDefaults" (skips what NV holds), volatile.
    VarStoreInfo* nv = Append(nvb, STORE_NV);
    AppendView(nv, StdDefaultsName);
    AppendVolatile();
    // The NV store supplies Both and StdDefaults; the view adds only DefaultOnly, and the volatile
    // store is empty.
    EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Both", u"StdDefaults", u"DefaultOnly"})) << emptyName;
  }
}

}  // namespace

namespace {

// The caller's name stays in the store that held it when the next name does not fit; the retry must
// go on from there, also when the store that reported the size holds a copy of the same variable
// (here the default view behind the NV store, whose copy the NV store shadows).
TEST_F(ReadTest, TooSmallBufferRetryContinuesFromTheStoreThatHeldTheName) {
  StoreBuilder defaults(0x400);
  // The long name must stand before Both in the view. A retry that resumed from the view's copy of
  // Both would already be past it and would end without listing it.
  defaults.Add(u"AVeryLongDefaultName", kGuidA, {});
  defaults.Add(u"Both", kGuidA, Bytes({1}));
  StoreBuilder nvb(0x4000);
  nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  // Last in the NV store, so the next name has to come from the view.
  nvb.Add(u"Both", kGuidA, Bytes({3}));
  // Mode 0: NV, "StdDefaults", volatile.
  VarStoreInfo* nv = Append(nvb, STORE_NV);
  AppendView(nv, StdDefaultsName);
  AppendVolatile();
  CHAR16 name[64] = u"Both";
  EFI_GUID guid = kGuidA;
  // Exactly the size of "Both" with its terminator; the next name needs (20 + 1) * 2 = 42.
  UINTN size = 10;
  ASSERT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 42u);
  EXPECT_EQ(std::u16string(name), u"Both");
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"AVeryLongDefaultName");
  size = sizeof(name);
  // What remains is the view's Both, which is shadowed, and an empty volatile store.
  EXPECT_EQ(GetNextVariableName(d(), &size, name, &guid), EFI_NOT_FOUND);
}

}  // namespace

// A head record whose name runs into its extension (a crafted store, or a peer's image adopted as it
// stands) once listed a name that GetVariable could not read: every name the enumeration gives
// must read, with and without the name index.
TEST_F(ReadTest, EveryListedNameReadsWhenAHeadsNameRunsIntoItsExtension) {
  for (bool index : {false, true}) {
    SCOPED_TRACE(index ? "name index" : "walk");
    CoreStateInit(d());
    StoreBuilder b(0x4000);
    b.Add(u"Before", kGuidA, Bytes({1}));
    // Index GUID 0, UTF-16 name U+3B10, extension of 6 bytes that begins inside the name's terminator.
    std::vector<uint8_t> crafted = {'N', 'V', 'A', 'R', 19, 0, 0xFF, 0xFF, 0xFF,
                                    NVAR_LIVE | NVAR_EXTENSION, 0, 0x10, 0x3B, 0, 0, 0xFB, 0x08, 6, 0};
    b.AddRaw(crafted);
    b.Add(u"After", kGuidA, Bytes({2}));
    Append(b, STORE_NV);
    AppendVolatile();
    if (index) WithIndex();
    EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Before", u"After"}));
    EFI_STATUS s;
    Get(u"\u3B10", kGuidA, &s);
    EXPECT_EQ(s, EFI_NOT_FOUND);
    if (index) IndexDestroy(d());
  }
}
