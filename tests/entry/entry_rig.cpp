/*
 * Builds store images for the entry tests and watches what one start of the service leaves on the
 * simulated platform. Variable descriptions become a store, a bank with a volume header or a whole
 * flash part, and a rig boots from the result. Just before the start a hook runs the test's own
 * beforeBoot and then records what the platform holds. ExpectNothingLeft records the same things
 * again and compares, so whatever the test's hook changed belongs to the starting state. Reads go
 * through the service or straight to the stored bytes, which lets a test tell the two apart.
 */
#include "entry/entry_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/variable_guids.h"
#include "core/record_walk.h"
#include "driver_state.h"
#include "entry/driver_entry.h"
#include "update/banks.h"

namespace entrytest {

// The order matters: Now() stores one flag for each entry, and ExpectNothingLeft uses the same
// index to name the protocol that differs.
const EFI_GUID* const kPublishedProtocols[5] = {&gEfiSmmVariableProtocolGuid, &gNvramUpdateProtocolGuid,
                                                &gVarCheckProtocolGuid, &gVariablePolicyProtocolGuid,
                                                &gVariableCommGuid};

// Leaves the attributes at the description's own default. Callers that need others set them on the
// result.
simtest::VarDescription Global(const std::u16string& name, Bytes data) {
  simtest::VarDescription v;
  v.name = name;
  v.guid = gEfiGlobalVariableGuid;
  v.data = std::move(data);
  return v;
}

simtest::VarDescription HwErrRecSupportRecord() {
  // Splits the 16-bit value with the low byte first, as it is stored: 1 becomes {1, 0}.
  return Global(HwErrRecSupportName, {HW_ERR_REC_SUPPORT_VALUE & 0xFF, HW_ERR_REC_SUPPORT_VALUE >> 8});
}

simtest::VarDescription DefaultStore(const CHAR16* name, const Bytes& image) {
  simtest::VarDescription v;
  v.name = name;
  v.guid = DefaultsStoreGuid;
  v.data = image;
  // Boot-service access alone: the default stores are not meant to be read at runtime.
  v.attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  return v;
}

// Records are laid down in the order of the list, with no volume header in front of them.
Bytes StoreImage(const std::vector<simtest::VarDescription>& variables, size_t size) {
  simtest::StoreBuilder store(size);
  for (const auto& v : variables) store.AddVariable(v);
  return store.Image();
}

Bytes Bank(const std::vector<simtest::VarDescription>& variables, size_t size) {
  simtest::StoreBuilder store(size);
  // The header marks the bank as in use. It is the difference from StoreImage, and it moves the
  // records further back.
  store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  for (const auto& v : variables) store.AddVariable(v);
  return store.Image();
}

// The first bank is followed by erased ones: with two banks the part is twice the bank's size and
// its second half reads 0xFF. banks must be at least 1, as the copy needs room for one bank.
Bytes Flash(const Bytes& firstBank, unsigned banks) {
  Bytes flash(firstBank.size() * banks, 0xFF);
  std::copy(firstBank.begin(), firstBank.end(), flash.begin());
  return flash;
}

// HwErrRecSupport is already stored, so an ordinary start finds nothing to write. Tests that
// expect untouched flash begin with this.
Bytes QuietFlash(unsigned banks) { return Flash(Bank({HwErrRecSupportRecord()}), banks); }

harness::BootOptions Options(unsigned banks, uint32_t mode) {
  harness::BootOptions options;
  options.layout.banks = banks;
  options.layout.storeSize = kStoreSize;
  options.layout.mode = mode;
  return options;
}

EntryRig::EntryRig(Bytes flash, harness::BootOptions options) {
  // Must come before the options are moved into the platform, or the hook would not be part of
  // them.
  Prepare(options);
  booted_ = std::make_unique<harness::BootedPlatform>(std::move(flash), std::move(options));
}

EntryRig::EntryRig(harness::BootOptions options) {
  Prepare(options);
  booted_ = std::make_unique<harness::BootedPlatform>(std::move(options));
}

void EntryRig::Prepare(harness::BootOptions& options) {
  // Replaces any hook the caller put into the options. It captures this, so the rig has to stay at
  // its address. The member beforeBoot is looked up when the hook runs, which lets a test set it
  // after construction.
  options.beforeBoot = [this](sim::Platform&) {
    if (beforeBoot) beforeBoot(*this);
    // Taken after the test's changes, so that they are not reported as something the service left
    // behind.
    before_ = Now();
  };
}

EFI_STATUS EntryRig::Boot() { return booted_->Boot(); }

Bytes EntryRig::FlashBytes() {
  auto contents = booted_->part().Contents();
  return Bytes(contents.begin(), contents.end());
}

Bytes EntryRig::BankBytes(unsigned bank) {
  const harness::NvramLayout& layout = booted_->Options().layout;
  // Banks lie one behind the other from mainOffset: bank 0 starts there, bank 1 one storeSize
  // later. The bytes are copied, so later writes to the part do not change the result.
  auto contents = booted_->part().Contents().subspan(layout.mainOffset + bank * layout.storeSize, layout.storeSize);
  return Bytes(contents.begin(), contents.end());
}

VARIABLE_FUNCTIONS* EntryRig::Comm() {
  // Null before the service has published its interface and after it has withdrawn it.
  return static_cast<VARIABLE_FUNCTIONS*>(platform().FindSmmProtocol(gVariableCommGuid));
}

EFI_STATUS EntryRig::Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
  VARIABLE_FUNCTIONS* comm = Comm();
  if (comm == nullptr) return EFI_NOT_READY;
  // The interface takes non-const pointers, so the call gets copies and the caller's values stay
  // as they are.
  std::u16string n = name;
  EFI_GUID g = guid;
  Bytes copy = data;
  // Empty data goes in as a null pointer with size 0.
  return comm->SetVariable(n.data(), &g, attributes, copy.size(), copy.empty() ? nullptr : copy.data());
}

std::optional<Bytes> EntryRig::Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes) {
  return booted_->Get(name, guid, attributes);
}

Holdings EntryRig::Now() {
  sim::Platform& p = platform();
  Holdings h;
  h.smiHandlers = p.SmiHandlerCount();
  h.notifications = p.SmmProtocolNotifyCount();
  h.events = p.OpenEvents();
  h.liveSmm = p.LiveSmmAllocations();
  h.liveBoot = p.LiveBootAllocations();
  h.invalidFrees = p.InvalidFrees();
  for (const EFI_GUID* guid : kPublishedProtocols) h.protocols.push_back(p.FindSmmProtocol(*guid) != nullptr);
  h.runtimeAccessTable = p.FindSmmConfigurationTable(gRuntimeAccessControlGuid) != nullptr;
  const EFI_RUNTIME_SERVICES* rt = p.SystemTable()->RuntimeServices;
  h.runtimeSlots = {rt->GetVariable, rt->GetNextVariableName, rt->SetVariable, rt->QueryVariableInfo};
  // When the platform has no such table the optional stays empty, which ExpectNothingLeft tells
  // apart from a table with changed slots.
  if (const EFI_RUNTIME_SERVICES* smm = p.SmmRuntimeServices()) {
    h.smmRuntimeSlots = VARIABLE_FUNCTIONS{smm->GetVariable, smm->GetNextVariableName, smm->SetVariable,
                                           smm->QueryVariableInfo};
  }
  return h;
}

namespace {

// The slots are compared as function addresses, so a slot still pointing into the service shows up
// even if the table itself is unchanged.
bool SameSlots(const VARIABLE_FUNCTIONS& a, const VARIABLE_FUNCTIONS& b) {
  return a.GetVariable == b.GetVariable && a.GetNextVariableName == b.GetNextVariableName &&
         a.SetVariable == b.SetVariable && a.QueryVariableInfo == b.QueryVariableInfo;
}

}  // namespace

void EntryRig::ExpectNothingLeft() {
  const Holdings now = Now();
  EXPECT_EQ(now.smiHandlers, before_.smiHandlers) << "SMI handlers";
  EXPECT_EQ(now.notifications, before_.notifications) << "protocol notifications";
  EXPECT_EQ(now.events, before_.events) << "boot-services events";
  EXPECT_EQ(now.liveSmm, before_.liveSmm) << "live SMM allocations";
  EXPECT_EQ(now.liveBoot, before_.liveBoot) << "live boot-services allocations";
  EXPECT_EQ(now.invalidFrees, before_.invalidFrees) << "releases of memory nobody allocated";
  for (size_t i = 0; i < now.protocols.size(); ++i) {
    // One more than the text length, for the terminating zero.
    CHAR8 text[GUID_TEXT_LENGTH + 1];
    GuidToText(kPublishedProtocols[i], text);
    EXPECT_EQ(now.protocols[i], before_.protocols[i]) << "protocol " << text;
  }
  EXPECT_EQ(now.runtimeAccessTable, before_.runtimeAccessTable) << "runtime-access configuration table";
  EXPECT_TRUE(SameSlots(now.runtimeSlots, before_.runtimeSlots)) << "runtime-services slots";
  // An ASSERT and not an EXPECT, because the lines below read both values and need either both or
  // neither to be present.
  ASSERT_EQ(now.smmRuntimeSlots.has_value(), before_.smmRuntimeSlots.has_value());
  if (now.smmRuntimeSlots) {
    EXPECT_TRUE(SameSlots(*now.smmRuntimeSlots, *before_.smmRuntimeSlots)) << "SMM runtime-services slots";
  }
}

std::optional<Bytes> ReadImageVariable(const uint8_t* image, size_t size, uint32_t firstRecordOffset,
                                       const std::u16string& name, const EFI_GUID& guid) {
  // The store works on writable memory, so it is given a copy and the image under test stays as it
  // was.
  Bytes copy(image, image + size);
  VarStoreInfo store = simtest::MakeStore(copy.data(), copy.size(), firstRecordOffset, STORE_NV, true);
  // No variable can be larger than the image that holds it, so a buffer of the image's size is
  // large enough and is cut to the real length afterwards.
  Bytes data(size);
  UINTN dataSize = data.size();
  // Any status but success gives nullopt, so a missing variable and an image that cannot be read
  // look the same to the caller.
  if (StoreReadVariable(name.c_str(), &guid, nullptr, &dataSize, data.data(), &store, nullptr) != EFI_SUCCESS) {
    return std::nullopt;
  }
  data.resize(dataSize);
  return data;
}

}  // namespace entrytest
