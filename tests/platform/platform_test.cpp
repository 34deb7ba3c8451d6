#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/firmware_volume.h"
#include "platform/flash_part.h"
#include "platform/peer.h"

namespace {

constexpr EFI_GUID kHandlerType = {0xA1A1A1A1, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Also serves as the variable's vendor GUID and the hand-off block's GUID in later tests.
constexpr EFI_GUID kProtocol = {0xB2B2B2B2, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST(BufferValidation, RefusesSmramWrapAndEmptyRanges) {
  sim::Platform p;
  auto* service = static_cast<BUFFER_VALIDATION_PROTOCOL*>(p.FindSmmProtocol(gBufferValidationProtocolGuid));
  ASSERT_NE(service, nullptr);
  std::vector<uint8_t> outside(64);
  uint8_t* smram = p.SmramBase();
  const size_t smramSize = p.SmramSize();
  // A range covers buffer to buffer + size - 1, so from smram - 8 a size of 8 ends just below
  // SMRAM and 9 touches its first byte. In the wrapping row the start is 2^64 - 8, and 16 bytes
  // would end at address 8.
  struct Row {
    const char* what;
    const void* buffer;
    UINTN size;
    EFI_STATUS expected;
  } rows[] = {
      {"ordinary buffer", outside.data(), outside.size(), EFI_SUCCESS},
      {"empty range", outside.data(), 0, EFI_INVALID_PARAMETER},
      {"null buffer", nullptr, 16, EFI_INVALID_PARAMETER},
      {"wraps the address space", reinterpret_cast<void*>(~uintptr_t{0} - 7), 16, EFI_INVALID_PARAMETER},
      {"inside SMRAM", smram + 100, 16, sim::kBufferInSmramStatus},
      {"ends in the first SMRAM byte", smram - 8, 9, sim::kBufferInSmramStatus},
      {"ends just below SMRAM", smram - 8, 8, EFI_SUCCESS},
      {"starts in the last SMRAM byte", smram + smramSize - 1, 4, sim::kBufferInSmramStatus},
      {"starts just above SMRAM", smram + smramSize, 4, EFI_SUCCESS},
      {"covers SMRAM", smram - 16, smramSize + 32, sim::kBufferInSmramStatus},
  };
  for (const Row& r : rows) EXPECT_EQ(service->ValidateBuffer(r.buffer, r.size), r.expected) << r.what;
}

TEST(SmmAccess, GetCapabilitiesReportsTheSizeFirst) {
  sim::Platform p;
  auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(p.FindBootProtocol(gEfiSmmAccess2ProtocolGuid));
  ASSERT_NE(access, nullptr);
  UINTN size = 0;
  // The usual two-step query: a call without room fails but reports the size needed.
  ASSERT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Must hold before the next call, which fills the single descriptor on the stack.
  ASSERT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR map{};
  ASSERT_EQ(access->GetCapabilities(access, &size, &map), EFI_SUCCESS);
  EXPECT_EQ(map.CpuStart, reinterpret_cast<uint64_t>(p.SmramBase()));
  EXPECT_EQ(map.PhysicalSize, p.SmramSize());
}

struct SmiLog {
  static inline std::vector<int> calls;
  static inline EFI_STATUS answerOfFirst = EFI_SUCCESS;
  static EFI_STATUS EFIAPI First(EFI_HANDLE, const VOID*, VOID* buffer, UINTN* size) {
    calls.push_back(1);
    if (buffer != nullptr && size != nullptr && *size >= 1) static_cast<uint8_t*>(buffer)[0] = 0xA5;
    return answerOfFirst;
  }
  static EFI_STATUS EFIAPI Second(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    calls.push_back(2);
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }
};

TEST(Smi, DispatchRunsTheHandlersOfOneTypeInOrder) {
  sim::Platform p;
  EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(&SmiLog::First, &kHandlerType, &h1), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(&SmiLog::Second, &kHandlerType, &h2), EFI_SUCCESS);
  EXPECT_EQ(p.SmiHandlerCount(kHandlerType), 2u);
  uint8_t comm[4] = {};

  SmiLog::calls.clear();
  SmiLog::answerOfFirst = EFI_SUCCESS;
  EXPECT_EQ(p.DispatchSmi(kHandlerType, comm, sizeof(comm)), EFI_SUCCESS);
  EXPECT_EQ(SmiLog::calls, (std::vector<int>{1})) << "a handler that quiesced the SMI ends the dispatch";
  EXPECT_EQ(comm[0], 0xA5);

  SmiLog::calls.clear();
  // A pending answer means the SMI is not dealt with yet, so the dispatch goes on to the second
  // handler.
  SmiLog::answerOfFirst = EFI_WARN_INTERRUPT_SOURCE_PENDING;
  EXPECT_EQ(p.DispatchSmi(kHandlerType, comm, sizeof(comm)), EFI_SUCCESS);
  EXPECT_EQ(SmiLog::calls, (std::vector<int>{1, 2}));
  // The dispatch itself reports plain success; the warning returned by the last handler is
  // available only here.
  EXPECT_EQ(p.LastSmiHandlerStatus(), EFI_WARN_INTERRUPT_SOURCE_QUIESCED);

  ASSERT_EQ(smst->SmiHandlerUnRegister(h2), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerUnRegister(h1), EFI_SUCCESS);
  // The handle went stale with the release above, so a second release is refused.
  EXPECT_EQ(smst->SmiHandlerUnRegister(h1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.DispatchSmi(kHandlerType, comm, sizeof(comm)), EFI_NOT_FOUND);
}

TEST(Smi, RegistrationCanBeRefused) {
  sim::Platform p;
  EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  EFI_HANDLE h = nullptr;
  p.FailSmiHandlerRegister(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmiHandlerRegister(&SmiLog::First, &kHandlerType, &h), EFI_OUT_OF_RESOURCES);
  // A refused registration must leave the caller's handle as it was.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(p.SmiHandlerCount(), 0u);
  // An empty optional lifts the refusal, and the same registration then succeeds.
  p.FailSmiHandlerRegister(std::nullopt);
  ASSERT_EQ(smst->SmiHandlerRegister(&SmiLog::First, &kHandlerType, &h), EFI_SUCCESS);
  EXPECT_EQ(p.SmiHandlerCount(kHandlerType), 1u);
  ASSERT_EQ(smst->SmiHandlerUnRegister(h), EFI_SUCCESS);
}

struct NotifyLog {
  static inline int calls = 0;
  static inline void* lastInterface = nullptr;
  static EFI_STATUS EFIAPI Notify(const EFI_GUID*, VOID* iface, EFI_HANDLE) {
    ++calls;
    lastInterface = iface;
    return EFI_SUCCESS;
  }
};

TEST(SmmProtocols, InstallLocateAndNotify) {
  sim::Platform p;
  EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  VOID* registration = nullptr;
  NotifyLog::calls = 0;
  // Registered before the protocol exists, so the callback has nothing to report until the
  // installation below.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kProtocol, &NotifyLog::Notify, &registration), EFI_SUCCESS);
  VOID* found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&kProtocol, nullptr, &found), EFI_NOT_FOUND);
  int iface = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kProtocol, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(NotifyLog::calls, 1);
  EXPECT_EQ(NotifyLog::lastInterface, &iface);
  // The handle is no longer null, so this asks to add the protocol to the existing handle instead
  // of creating a new one.
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&handle, &kProtocol, EFI_NATIVE_INTERFACE, &iface),
            EFI_INVALID_PARAMETER)
      << "the same protocol twice on one handle";
  ASSERT_EQ(smst->SmmLocateProtocol(&kProtocol, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface);
  EXPECT_EQ(p.FindSmmProtocolHandle(kProtocol), handle);
  // A null function cancels the notification.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kProtocol, nullptr, &registration), EFI_SUCCESS);
  EXPECT_EQ(p.SmmProtocolNotifyCount(), 0u);
  p.InstallSmmProtocol(kProtocol, &iface);
  // Still 1: neither the refused second installation nor the one after the cancellation ran the
  // callback.
  EXPECT_EQ(NotifyLog::calls, 1);
  ASSERT_EQ(smst->SmmUninstallProtocolInterface(handle, &kProtocol, &iface), EFI_SUCCESS);
}

TEST(SmramPool, WritesIntoFreeSmramAreSeen) {
  sim::Platform p;
  EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  VOID* a = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 64, &a), EFI_SUCCESS);
  auto* bytes = static_cast<uint8_t*>(a);
  // The last byte of the 64: writes inside a live block must not be reported, up to its very end.
  bytes[63] = 0;  // the block's own memory
  EXPECT_EQ(p.FirstWrittenFreeSmramByte(), std::nullopt);
  ASSERT_EQ(smst->SmmFreePool(a), EFI_SUCCESS);
  EXPECT_EQ(p.FirstWrittenFreeSmramByte(), std::nullopt) << "a release restores the pattern";
  // The complement differs from the fill pattern whatever its value is; a byte equal to the
  // pattern would look untouched. The address is still backed, as SMRAM belongs to the platform.
  bytes[5] = static_cast<uint8_t>(~p.Options().fillPattern);  // after the release
  // The result is an offset from the SMRAM base, not an address.
  EXPECT_EQ(p.FirstWrittenFreeSmramByte(), static_cast<size_t>(bytes + 5 - p.SmramBase()));
}

TEST(SmramPool, AccountsAndRefusesBadReleases) {
  sim::Platform p;
  EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  VOID* a = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 10, &a), EFI_SUCCESS);
  EXPECT_TRUE(p.InSmram(a, 10));
  EXPECT_EQ(static_cast<uint8_t*>(a)[0], p.Options().fillPattern) << "fresh pool memory is not zeroed";
  EXPECT_EQ(p.LiveSmmAllocations(), 1u);
  // The 10 requested bytes are accounted as 16, so this counter shows rounded block sizes and not
  // the requested ones.
  EXPECT_EQ(p.LiveSmmBytes(), 16u);
  int outside = 0;
  EXPECT_EQ(smst->SmmFreePool(&outside), EFI_INVALID_PARAMETER);
  // A pointer into the middle of a live block is no valid release, and the block stays allocated.
  EXPECT_EQ(smst->SmmFreePool(static_cast<uint8_t*>(a) + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.InvalidFrees(), 2u);
  EXPECT_EQ(smst->SmmFreePool(a), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(a), EFI_INVALID_PARAMETER) << "double release";
  EXPECT_EQ(p.LiveSmmAllocations(), 0u);

  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &pages), EFI_SUCCESS);
  // The refusal must leave the run of two pages intact, or the full release on the next line would
  // fail.
  EXPECT_EQ(smst->SmmFreePages(pages, 1), EFI_NOT_FOUND) << "a page run is released whole";
  EXPECT_EQ(smst->SmmFreePages(pages, 2), EFI_SUCCESS);
}

TEST(SmramPool, ExhaustionAndReuseAfterRelease) {
  sim::PlatformOptions options;
  options.smramSize = 64 * 1024;
  sim::Platform p(options);
  EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  std::vector<VOID*> blocks;
  // Allocates until the pool refuses; the number of blocks then tells the usable capacity.
  for (;;) {
    VOID* b = nullptr;
    if (smst->SmmAllocatePool(EfiRuntimeServicesData, 4096, &b) != EFI_SUCCESS) break;
    blocks.push_back(b);
  }
  // 64 KiB / 4096 = 16, so the pool keeps no bookkeeping inside SMRAM.
  EXPECT_EQ(blocks.size(), 16u);
  for (VOID* b : blocks) ASSERT_EQ(smst->SmmFreePool(b), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS all = 0;
  // 16 pages are the whole of SMRAM, so this succeeds only if no gap or split is left.
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 16, &all), EFI_SUCCESS)
      << "released blocks merge back into one range";
}

// The firmware tables have their full layouts; the slots a caller can reach without a cast (the typed
// ones) must never be null, and each header names its table and its whole size.
TEST(FirmwareTables, EveryTypedSlotIsFilledAndEveryHeaderIsTrue) {
  sim::PlatformOptions options;
  options.smmRuntimeServices = true;
  sim::Platform p(options);
  const EFI_SYSTEM_TABLE* st = p.SystemTable();
  const EFI_BOOT_SERVICES* bs = st->BootServices;
  const EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
  const DXE_SERVICES* dxe = p.DxeServices();
  const EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  struct Slot {
    const char* name;
    bool filled;
  } slots[] = {
      {"AllocatePages", bs->AllocatePages != nullptr},
      {"FreePages", bs->FreePages != nullptr},
      {"AllocatePool", bs->AllocatePool != nullptr},
      {"FreePool", bs->FreePool != nullptr},
      {"CreateEvent", bs->CreateEvent != nullptr},
      {"CloseEvent", bs->CloseEvent != nullptr},
      {"InstallProtocolInterface", bs->InstallProtocolInterface != nullptr},
      {"HandleProtocol", bs->HandleProtocol != nullptr},
      {"RegisterProtocolNotify", bs->RegisterProtocolNotify != nullptr},
      {"InstallConfigurationTable", bs->InstallConfigurationTable != nullptr},
      {"LocateHandleBuffer", bs->LocateHandleBuffer != nullptr},
      {"LocateProtocol", bs->LocateProtocol != nullptr},
      {"CalculateCrc32", bs->CalculateCrc32 != nullptr},
      {"CreateEventEx", bs->CreateEventEx != nullptr},
      {"ConvertPointer", rt->ConvertPointer != nullptr},
      {"GetVariable", rt->GetVariable != nullptr},
      {"GetNextVariableName", rt->GetNextVariableName != nullptr},
      {"SetVariable", rt->SetVariable != nullptr},
      {"QueryVariableInfo", rt->QueryVariableInfo != nullptr},
      {"GetMemorySpaceDescriptor", dxe->GetMemorySpaceDescriptor != nullptr},
      {"SetMemorySpaceAttributes", dxe->SetMemorySpaceAttributes != nullptr},
      {"SetMemorySpaceCapabilities", dxe->SetMemorySpaceCapabilities != nullptr},
      {"SmmInstallConfigurationTable", smst->SmmInstallConfigurationTable != nullptr},
      {"SmmIo.Mem.Read", smst->SmmIo.Mem.Read != nullptr},
      {"SmmIo.Mem.Write", smst->SmmIo.Mem.Write != nullptr},
      {"SmmIo.Io.Read", smst->SmmIo.Io.Read != nullptr},
      {"SmmIo.Io.Write", smst->SmmIo.Io.Write != nullptr},
      {"SmmAllocatePool", smst->SmmAllocatePool != nullptr},
      {"SmmFreePool", smst->SmmFreePool != nullptr},
      {"SmmAllocatePages", smst->SmmAllocatePages != nullptr},
      {"SmmFreePages", smst->SmmFreePages != nullptr},
      {"SmmInstallProtocolInterface", smst->SmmInstallProtocolInterface != nullptr},
      {"SmmUninstallProtocolInterface", smst->SmmUninstallProtocolInterface != nullptr},
      {"SmmRegisterProtocolNotify", smst->SmmRegisterProtocolNotify != nullptr},
      {"SmmLocateProtocol", smst->SmmLocateProtocol != nullptr},
      {"SmiManage", smst->SmiManage != nullptr},
      {"SmiHandlerRegister", smst->SmiHandlerRegister != nullptr},
      {"SmiHandlerUnRegister", smst->SmiHandlerUnRegister != nullptr},
  };
  for (const Slot& slot : slots) EXPECT_TRUE(slot.filled) << slot.name;

  struct Header {
    const char* table;
    const EFI_TABLE_HEADER& hdr;
    UINT64 signature;
    size_t size;
  } headers[] = {
      {"system table", st->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE)},
      {"boot services", bs->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES)},
      {"runtime services", rt->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES)},
      {"SMM runtime services", p.SmmRuntimeServices()->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE,
       sizeof(EFI_RUNTIME_SERVICES)},
      {"DXE services", dxe->Hdr, DXE_SERVICES_SIGNATURE, sizeof(DXE_SERVICES)},
      {"SMM system table", smst->Hdr, SMM_SMST_SIGNATURE, sizeof(EFI_SMM_SYSTEM_TABLE2)},
  };
  for (const Header& h : headers) {
    EXPECT_EQ(h.hdr.Signature, h.signature) << h.table;
    EXPECT_EQ(h.hdr.HeaderSize, h.size) << h.table;
  }
  EXPECT_EQ(smst->NumberOfCpus, 1u);
}

TEST(BootMemory, SizesBeyondTheAddressSpaceAreRefusedNotWrapped) {
  sim::Platform p;
  EFI_BOOT_SERVICES* bs = p.SystemTable()->BootServices;
  // Sizes near the top of the range: rounding 2^64 - 4 up to a multiple of 8 would give 0, and the
  // request would pass as a tiny one.
  const UINTN hugePools[] = {~UINTN{0}, ~UINTN{0} - 3};
  for (UINTN size : hugePools) {
    VOID* buffer = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, size, &buffer), EFI_OUT_OF_RESOURCES) << size;
    EXPECT_EQ(buffer, nullptr);
  }
  // 2^52 pages of 4 KiB is 2^64 bytes, which a size_t holds as 0.
  const UINTN hugePages[] = {UINTN{1} << 52, (UINTN{1} << 52) + 1, ~UINTN{0}};
  // One page more than 2^52 would wrap to 4096 bytes and look like a request for a single page.
  for (UINTN pages : hugePages) {
    EFI_PHYSICAL_ADDRESS memory = 0;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &memory), EFI_OUT_OF_RESOURCES)
        << pages;
  }
  EXPECT_EQ(p.LiveBootAllocations(), 0u);
}

TEST(RuntimeServices, ServeTheHandOverVariables) {
  sim::Platform p;
  EFI_GUID guid = kProtocol;
  p.SetFirmwareVariable(u"NvramMailBox", guid, 7, {1, 2, 3});
  EFI_RUNTIME_SERVICES* rt = p.SystemTable()->RuntimeServices;
  CHAR16 name[] = u"NvramMailBox";
  UINT32 attributes = 0;
  // Too small for the 3 bytes stored. The failed call raises size to 3, which is then the exact
  // room for the second call.
  UINTN size = 1;
  uint8_t data[8] = {};
  EXPECT_EQ(rt->GetVariable(name, &guid, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(rt->GetVariable(name, &guid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(data[2], 3);
  CHAR16 missing[] = u"Other";
  EXPECT_EQ(rt->GetVariable(missing, &guid, &attributes, &size, data), EFI_NOT_FOUND);
}

// Looks a table up in the SMM system table's configuration tables, as an SMM driver does.
void* SmmTable(EFI_SMM_SYSTEM_TABLE2* smst, const EFI_GUID& guid) {
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    // Comparing raw bytes is sound because a GUID has no padding. Without a match the result is
    // null, which the test below relies on.
    if (std::memcmp(&smst->SmmConfigurationTable[i].VendorGuid, &guid, sizeof(guid)) == 0) {
      return smst->SmmConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI FilledGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_WRITE_PROTECTED; }

TEST(SmmRuntimeServices, PublishedInSmramOnlyWhenAskedForWithVariableSlotsLeftToTheDriver) {
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "asked for" : "not asked for");
    sim::PlatformOptions options;
    options.smmRuntimeServices = wanted;
    sim::Platform p(options);
    auto* table = static_cast<EFI_RUNTIME_SERVICES*>(SmmTable(p.Smst(), gEfiSmmRuntimeServicesTableGuid));
    // Holds in both rounds: without the option the lookup finds nothing and the platform's
    // accessor returns null as well.
    EXPECT_EQ(table, p.SmmRuntimeServices());
    if (!wanted) {
      EXPECT_EQ(table, nullptr);
      continue;
    }
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table, p.SystemTable()->RuntimeServices) << "not the boot-phase table";
    EXPECT_TRUE(p.InSmram(table, sizeof(*table)));
    EXPECT_EQ(p.LiveSmmAllocations(), 0u) << "the SMM core's own data, not a pool block of the driver";
    // The four variable services start empty, because filling them is the driver's part.
    EXPECT_EQ(table->GetVariable, nullptr);
    EXPECT_EQ(table->GetNextVariableName, nullptr);
    EXPECT_EQ(table->SetVariable, nullptr);
    EXPECT_EQ(table->QueryVariableInfo, nullptr);
    table->GetVariable = &FilledGetVariable;  // as the driver fills it
    // Reads back through the platform's accessor to show that it is the same table, not a copy.
    // The null arguments are fine, as the function ignores them.
    EXPECT_EQ(p.SmmRuntimeServices()->GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_WRITE_PROTECTED);
  }
}

TEST(DxeServices, MemorySpaceDescriptor) {
  sim::Platform p;
  p.AddMemorySpace(0xFF000000, 0x1000000, EfiGcdMemoryTypeMemoryMappedIo, 0x1);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR out{};
  // An address in the middle of the range has to yield the descriptor of the whole range.
  ASSERT_EQ(p.DxeServices()->GetMemorySpaceDescriptor(0xFF800000, &out), EFI_SUCCESS);
  EXPECT_EQ(out.BaseAddress, 0xFF000000u);
  EXPECT_EQ(out.Length, 0x1000000u);
  EXPECT_EQ(out.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(p.DxeServices()->GetMemorySpaceDescriptor(0x1000, &out), EFI_NOT_FOUND);
}

TEST(DxeServices, FlashPartIsDescribedAsMemoryMappedIoOverItsWholeRange) {
  sim::Platform p;
  // The part ends before 0xFF800000 + 0x80000 = 0xFF880000, the first address that must not be
  // found.
  sim::FlashPart part(0xFF800000, 0x80000);
  p.AddFlashMemorySpace(part);
  // An unrelated second range, so that the lookup has to choose by address.
  p.AddMemorySpace(0x80000000, 0x1000, EfiGcdMemoryTypeSystemMemory);
  struct Row {
    const char* what;
    EFI_PHYSICAL_ADDRESS address;
    EFI_STATUS expected;
  } rows[] = {
      {"first byte of the part", 0xFF800000, EFI_SUCCESS},
      {"inside the part", 0xFF812345, EFI_SUCCESS},
      {"last byte of the part", 0xFF87FFFF, EFI_SUCCESS},
      {"just past the part", 0xFF880000, EFI_NOT_FOUND},
      {"just below the part", 0xFF7FFFFF, EFI_NOT_FOUND},
  };
  for (const Row& r : rows) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR out{};
    ASSERT_EQ(p.DxeServices()->GetMemorySpaceDescriptor(r.address, &out), r.expected) << r.what;
    // A failed lookup has no descriptor to compare.
    if (r.expected != EFI_SUCCESS) continue;
    EXPECT_EQ(out.BaseAddress, part.Base()) << r.what;
    EXPECT_EQ(out.Length, part.Size()) << r.what;
    EXPECT_EQ(out.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo) << r.what;
    // The attributes must match exactly, while the runtime capability is tested as one bit among
    // possible others.
    EXPECT_EQ(out.Attributes, EFI_MEMORY_UC) << r.what;
    EXPECT_NE(out.Capabilities & EFI_MEMORY_RUNTIME, 0u) << r.what;
  }
}

TEST(DxeServices, MemorySpacesThatOverlapWrapOrAreEmptyAreRefused) {
  sim::Platform p;
  p.AddMemorySpace(0xFF000000, 0x1000000, EfiGcdMemoryTypeMemoryMappedIo);
  // The second row ends at 0xFF000001, one byte into the described range. The last starts at 2^64
  // - 0x1000 and would end at 0x1000 after wrapping.
  struct Row {
    const char* what;
    uint64_t base, length;
  } rows[] = {
      {"inside a described range", 0xFF800000, 0x1000},
      {"ends in a described range", 0xFE000000, 0x1000001},
      {"covers a described range", 0xF0000000, 0x10000000},
      {"empty", 0x1000, 0},
      {"wraps the address space", ~uint64_t{0} - 0xFFF, 0x2000},
  };
  for (const Row& r : rows) {
    EXPECT_THROW(p.AddMemorySpace(r.base, r.length, EfiGcdMemoryTypeReserved), std::invalid_argument) << r.what;
  }
  // Ends exactly at 0xFF000000, where the described range begins. It also shows that the refused
  // rows left nothing behind, as a stored second row would overlap it.
  EXPECT_NO_THROW(p.AddMemorySpace(0xFE000000, 0x1000000, EfiGcdMemoryTypeReserved)) << "touching is not overlapping";
}

TEST(Ports, DevicesAreRoutedAndUnclaimedPortsReadAllOnes) {
  // The platform asks Claims to find the device for a port; this one answers for port 0x80 alone.
  // It is declared before the platform and so outlives it.
  struct Latch : sim::PortDevice {
    uint32_t value = 0;
    bool Claims(uint16_t port) const override { return port == 0x80; }
    uint32_t In(uint16_t, unsigned) override { return value; }
    void Out(uint16_t, unsigned, uint32_t v) override { value = v; }
  } latch;
  sim::Platform p;
  p.AttachPort(&latch);
  p.PortOut(0x80, 1, 0x3C);
  EXPECT_EQ(p.PortIn(0x80, 1), 0x3Cu);
  // The all-ones answer is cut to the access width: 0xFF for one byte, 0xFFFFFFFF for four.
  EXPECT_EQ(p.PortIn(0x81, 1), 0xFFu);
  EXPECT_EQ(p.PortIn(0x81, 4), 0xFFFFFFFFu);
  p.DetachPort(&latch);
  EXPECT_EQ(p.PortIn(0x80, 1), 0xFFu);
  const uint32_t t = p.PortIn(sim::PmTimer::kPort, 4);
  // The PM timer answers without being attached and advances by a fixed step on each read. The
  // mask covers the case in which the step passes the top of the counter.
  EXPECT_EQ(p.PortIn(sim::PmTimer::kPort, 4), (t + p.Options().pmTimerTicksPerRead) & sim::PmTimer::kMask);
}

TEST(HobList, StartsWithHandOffAndRefusesOverflow) {
  sim::HobListBuilder hobs(256);
  auto* phit = static_cast<EFI_HOB_GENERIC_HEADER*>(hobs.ListStart());
  EXPECT_EQ(phit->HobType, EFI_HOB_TYPE_HANDOFF);
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  EFI_HOB_GUID_TYPE* h = hobs.AddGuidHob(kProtocol, payload, sizeof(payload));
  EXPECT_EQ(h->Header.HobLength, 32u) << "24-byte header + 5 bytes, rounded to 8";
  EXPECT_EQ(std::memcmp(sim::HobListBuilder::GuidHobData(h), payload, 5), 0);
  // The end marker has to follow the new block directly, or a reader walking the list by HobLength
  // would miss it.
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(h) + 32);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  std::vector<uint8_t> big(200);
  // 24 + 200 = 224 bytes, which with the 32 of the first block already make 256 and leave no room
  // for the hand-off block and the end marker.
  EXPECT_THROW(hobs.AddGuidHob(kProtocol, big.data(), big.size()), std::length_error);
}

TEST(Slots, ManyPlatformsAtOnceEachAnswerForThemselves) {
  std::vector<std::unique_ptr<sim::Platform>> platforms;
  for (size_t i = 0; i < sim::Platform::kMaxPlatforms; ++i) {
    sim::PlatformOptions options;
    options.smramSize = 64 * 1024;
    // Held by pointer, so the platforms stay at their addresses while the vector grows.
    platforms.push_back(std::make_unique<sim::Platform>(options));
  }
  EXPECT_THROW(sim::Platform{}, std::runtime_error);
  for (auto& p : platforms) {
    VOID* b = nullptr;
    ASSERT_EQ(p->Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &b), EFI_SUCCESS);
    EXPECT_TRUE(p->InSmram(b, 8));
    // The allocation call does not name a platform, so a count of exactly one on each shows that
    // every table reaches its own platform.
    EXPECT_EQ(p->LiveSmmAllocations(), 1u);
  }
  // The blocks above are still allocated; destroying the platforms must free the slots and drop
  // that accounting for the next user.
  platforms.clear();
  sim::Platform again;
  EXPECT_EQ(again.LiveSmmAllocations(), 0u);
}

// Everything the start-up needs from the platform, built and torn down again and again: slots come
// back and nothing stays allocated.
TEST(Slots, FullStartUpPlatformsComeAndGoLeavingNothingBehind) {
  constexpr EFI_GUID kFile = {0x5A5A5A5A, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  for (int i = 0; i < 500; ++i) {
    sim::PlatformOptions options;
    options.smramSize = 64 * 1024;
    options.smmRuntimeServices = true;
    options.extraSmramRegions = {0x1000};
    sim::Platform p(options);
    sim::FlashPart part(0xFF000000, 0x10000);
    p.AddFlashMemorySpace(part);
    p.Hobs().AddNvramAreaHob(part.Base(), 0, 0x8000, 0);
    p.AddFirmwareVolume();
    // The file goes into the second volume; the first stays empty.
    p.AddFirmwareVolume().AddRawFile(kFile, {1, 2, 3});
    {
      sim::Peer peer(p);
      EFI_BOOT_SERVICES* bs = p.SystemTable()->BootServices;
      UINTN count = 0;
      EFI_HANDLE* handles = nullptr;
      ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles),
                EFI_SUCCESS);
      VOID* iface = nullptr;
      // Takes the last handle, which has to be the volume added last, because only that one holds
      // the file.
      ASSERT_EQ(bs->HandleProtocol(handles[count - 1], &gEfiFirmwareVolume2ProtocolGuid, &iface), EFI_SUCCESS);
      auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(iface);
      VOID* section = nullptr;
      UINTN size = 0;
      UINT32 authentication = 0;
      // With a null section pointer the service allocates the buffer itself, and the caller then
      // owns it.
      ASSERT_EQ(fv->ReadSection(fv, &kFile, EFI_SECTION_RAW, 0, &section, &size, &authentication), EFI_SUCCESS);
      // Section and handle array are boot pool memory owned by the caller; without these releases
      // the count after the scope would not be zero.
      ASSERT_EQ(bs->FreePool(section), EFI_SUCCESS);
      ASSERT_EQ(bs->FreePool(handles), EFI_SUCCESS);
      ASSERT_EQ(peer.CompletionFunction()(), EFI_SUCCESS);
    }
    // Checked after the peer is gone but while the platform still lives, so the counters show real
    // releases and not the effect of tearing the platform down.
    ASSERT_EQ(p.LiveBootAllocations(), 0u) << "cycle " << i;
    ASSERT_EQ(p.LiveSmmAllocations(), 0u) << "cycle " << i;
    ASSERT_EQ(p.InvalidFrees(), 0u) << "cycle " << i;
  }
}

}  // namespace
