// The Platform facade: the slot table and the per-slot trampolines that fill the firmware tables,
// construction and teardown, and the SMM base protocol. The services live in the platform_*.cpp files.
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/crypto_service.h"
#include "common/variable_interfaces.h"
#include "platform/crypto_service.h"
#include "platform/firmware_volume.h"
#include "platform/platform_internal.h"

namespace sim {

namespace {

using detail::AlignUp;

// Revision 2.70 of the tables; the CRC stays zero (nothing in the simulator checks it).
EFI_TABLE_HEADER TableHeader(UINT64 signature, size_t size) {
  return {signature, (2u << 16) | 70u, static_cast<UINT32>(size), 0, 0};
}
using detail::kSmramAlignment;

// Entry i is the platform whose slot_ is i, or null. gSlotMutex covers the claim in the
// constructor and the clearing in the destructor; the thunks and AtSlot read without it.
std::atomic<Platform*> gSlots[Platform::kMaxPlatforms];
std::mutex gSlotMutex;

}  // namespace

// Per-slot entry points: each finds its platform through the slot table and calls the service.
template <size_t N>
struct PlatformSlotThunks {
  static Platform& P() { return *gSlots[N].load(std::memory_order_acquire); }
  // The platform behind a boot-services slot: each call is counted once boot services have ended.
  static Platform& B() {
    Platform& p = P();
    if (p.bootServicesEnded_) ++p.bootServiceCallsAfterExit_;
    return p;
  }

  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE t, UINTN s, VOID** b) { return P().SmmAllocatePool(t, s, b); }
  static EFI_STATUS EFIAPI SmmFreePool(VOID* b) { return P().SmmFreePool(b); }
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
    return P().SmmAllocatePages(t, m, n, a);
  }
  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) { return P().SmmFreePages(a, n); }
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* g, VOID* t,
                                                 UINTN s) {
    return P().SmmInstallConfigurationTable(g, t, s);
  }
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
    return P().SmmInstallProtocolInterface(h, g, t, i);
  }
  static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* i) {
    return P().SmmUninstallProtocolInterface(h, g, i);
  }
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) { return P().SmmLocateProtocol(g, r, i); }
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* g, EFI_SMM_NOTIFY_FN f, VOID** r) {
    return P().SmmRegisterProtocolNotify(g, f, r);
  }
  static EFI_STATUS EFIAPI SmiManage(const EFI_GUID* t, const VOID* c, VOID* b, UINTN* s) {
    return P().SmiManage(t, c, b, s);
  }
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 h, const EFI_GUID* t, EFI_HANDLE* d) {
    return P().SmiHandlerRegister(h, t, d);
  }
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE d) { return P().SmiHandlerUnRegister(d); }
  static EFI_STATUS EFIAPI IoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) {
    return P().SmmIoRead(w, a, c, b);
  }
  static EFI_STATUS EFIAPI IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c,
                            const VOID* b) {
    return P().SmmIoWrite(w, a, c, b);
  }
  static EFI_STATUS EFIAPI MemRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) {
    return P().SmmMemRead(w, a, c, b);
  }
  static EFI_STATUS EFIAPI MemWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c,
                             const VOID* b) {
    return P().SmmMemWrite(w, a, c, b);
  }

  static EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE t, UINTN s, VOID** b) { return B().BsAllocatePool(t, s, b); }
  static EFI_STATUS EFIAPI BsFreePool(VOID* b) { return B().BsFreePool(b); }
  static EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
    return B().BsAllocatePages(t, m, n, a);
  }
  static EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) { return B().BsFreePages(a, n); }
  static EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) { return B().BsLocateProtocol(g, r, i); }
  static EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
    return B().BsInstallProtocolInterface(h, g, t, i);
  }
  static EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i) { return B().BsHandleProtocol(h, g, i); }
  static EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* n,
                                         EFI_HANDLE** b) {
    return B().BsLocateHandleBuffer(t, g, k, n, b);
  }
  static EFI_STATUS EFIAPI BsCreateEventEx(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY n, const VOID* c, const EFI_GUID* g,
                                    EFI_EVENT* e) {
    return B().BsCreateEventEx(t, tpl, n, c, g, e);
  }
  static EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT e) { return B().BsCloseEvent(e); }
  static EFI_STATUS EFIAPI BsCreateEvent(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY n, VOID* c, EFI_EVENT* e) {
    return B().BsCreateEventEx(t, tpl, n, c, nullptr, e);
  }
  static EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID* g, EFI_EVENT e, VOID** r) {
    return B().BsRegisterProtocolNotify(g, e, r);
  }
  static EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID* g, VOID* t) {
    return B().BsInstallConfigurationTable(g, t);
  }

  // Typed slots the simulator does not implement: the driver never calls them (only the firmware
  // platform does), and a caller gets a refusal rather than a null call.
  static EFI_STATUS EFIAPI BsCalculateCrc32(const VOID*, UINTN, UINT32*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI DxeSetMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID**) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI RtGetVariable(CHAR16* n, EFI_GUID* g, UINT32* a, UINTN* s, VOID* d) {
    return P().RtGetVariable(n, g, a, s, d);
  }
  static EFI_STATUS EFIAPI RtGetNextVariableName(UINTN* s, CHAR16* n, EFI_GUID* g) {
    return P().RtGetNextVariableName(s, n, g);
  }
  static EFI_STATUS EFIAPI RtSetVariable(CHAR16* n, EFI_GUID* g, UINT32 a, UINTN s, VOID* d) {
    return P().RtSetVariable(n, g, a, s, d);
  }
  static EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS a, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* o) {
    return P().GetMemorySpaceDescriptor(a, o);
  }
  static EFI_STATUS EFIAPI ReportBootStatusCode(EFI_STATUS_CODE_TYPE t, EFI_STATUS_CODE_VALUE v, UINT32 i,
                                                const EFI_GUID*, const EFI_STATUS_CODE_DATA* data) {
    return P().ReportBootStatusCode(t, v, i, data);
  }
  static EFI_STATUS EFIAPI ValidateBuffer(const VOID* b, UINTN s) { return P().ValidateBuffer(b, s); }
  static EFI_STATUS EFIAPI GetOverride(const SettingOverrideRow* r, VOID** v, UINT64* s) {
    return P().overrides_.GetOverride(r, v, s);
  }
  static EFI_STATUS EFIAPI CheckWrite(const SettingOverrideRow* r, const VOID* f, UINT64 s) {
    return P().overrides_.CheckWrite(r, f, s);
  }

  static void Fill(Platform& p) {
    EFI_SMM_SYSTEM_TABLE2& s = p.smst_;
    s.SmmIo.Io.Read = &IoRead;
    s.SmmIo.Io.Write = &IoWrite;
    s.SmmIo.Mem.Read = &MemRead;
    s.SmmIo.Mem.Write = &MemWrite;
    s.SmmAllocatePool = &SmmAllocatePool;
    s.SmmFreePool = &SmmFreePool;
    s.SmmAllocatePages = &SmmAllocatePages;
    s.SmmFreePages = &SmmFreePages;
    s.SmmInstallConfigurationTable = &SmmInstallConfigurationTable;
    s.SmmInstallProtocolInterface = &SmmInstallProtocolInterface;
    s.SmmUninstallProtocolInterface = &SmmUninstallProtocolInterface;
    s.SmmLocateProtocol = &SmmLocateProtocol;
    s.SmmRegisterProtocolNotify = &SmmRegisterProtocolNotify;
    s.SmiManage = &SmiManage;
    s.SmiHandlerRegister = &SmiHandlerRegister;
    s.SmiHandlerUnRegister = &SmiHandlerUnRegister;

    EFI_BOOT_SERVICES& b = p.bootServices_;
    b.AllocatePool = &BsAllocatePool;
    b.FreePool = &BsFreePool;
    b.AllocatePages = &BsAllocatePages;
    b.FreePages = &BsFreePages;
    b.LocateProtocol = &BsLocateProtocol;
    b.InstallProtocolInterface = &BsInstallProtocolInterface;
    b.HandleProtocol = &BsHandleProtocol;
    b.LocateHandleBuffer = &BsLocateHandleBuffer;
    b.CreateEventEx = &BsCreateEventEx;
    b.CloseEvent = &BsCloseEvent;
    b.CreateEvent = &BsCreateEvent;
    b.RegisterProtocolNotify = &BsRegisterProtocolNotify;
    b.InstallConfigurationTable = &BsInstallConfigurationTable;
    b.CalculateCrc32 = &BsCalculateCrc32;

    EFI_RUNTIME_SERVICES& r = p.runtimeServices_;
    r.ConvertPointer = &RtConvertPointer;
    r.GetVariable = &RtGetVariable;
    r.GetNextVariableName = &RtGetNextVariableName;
    r.SetVariable = &RtSetVariable;
    r.QueryVariableInfo = &RtQueryVariableInfo;

    p.dxeServices_.GetMemorySpaceDescriptor = &GetMemorySpaceDescriptor;
    p.dxeServices_.SetMemorySpaceAttributes = &DxeSetMemorySpace;
    p.dxeServices_.SetMemorySpaceCapabilities = &DxeSetMemorySpace;
    p.bootStatusCode_.ReportStatusCode = &ReportBootStatusCode;
    p.bufferValidation_.ValidateBuffer = &ValidateBuffer;
    p.settingOverrideEntries_.GetOverride = &GetOverride;
    p.settingOverrideEntries_.CheckWrite = &CheckWrite;
  }
};

namespace {

template <size_t... I>
constexpr std::array<void (*)(Platform&), sizeof...(I)> MakeFillers(std::index_sequence<I...>) {
  return {&PlatformSlotThunks<I>::Fill...};
}
// Leads from a run-time slot to a compile-time instance: entry 3 fills a platform's tables with
// the thunks that read gSlots[3].
constexpr auto kSlotFillers = MakeFillers(std::make_index_sequence<Platform::kMaxPlatforms>{});

}  // namespace

// Answers null for a slot out of range as well as for a free one. The pointer keeps nothing alive:
// the platform may be destroyed after the load.
Platform* Platform::AtSlot(size_t slot) {
  return slot < kMaxPlatforms ? gSlots[slot].load(std::memory_order_acquire) : nullptr;
}

Platform::Platform(const PlatformOptions& options)
    : options_(options),
      inSmm_(options.inSmm),
      hobs_(options.hobListCapacity),
      pmTimer_(0x00FFFF00u, options.pmTimerTicksPerRead) {
  {
    std::lock_guard<std::mutex> lock(gSlotMutex);
    size_t i = 0;
    while (i < kMaxPlatforms && gSlots[i].load() != nullptr) ++i;
    if (i == kMaxPlatforms) throw std::runtime_error("too many simulated platforms at once");
    slot_ = i;
    gSlots[i].store(this, std::memory_order_release);
  }
  kSlotFillers[slot_](*this);

  const size_t smramSize = AlignUp(std::max<size_t>(options_.smramSize, kSmramAlignment), kSmramAlignment);
  options_.smramSize = smramSize;
  options_.smramGuardSize = AlignUp(options_.smramGuardSize, kSmramAlignment);
  try {
    MapSmramRegion(smramSize);
    for (size_t extra : options_.extraSmramRegions) MapSmramRegion(extra);
  } catch (...) {
    for (const SmramRegion& r : smramRegions_) detail::ReleaseSmramBlock(r.block, r.blockSize);
    gSlots[slot_].store(nullptr);
    throw;
  }
  smram_ = smramRegions_[0].base;
  smramFree_[0] = smramSize;

  // The headers of the full tables; the slots the simulator does not fill are the opaque ones, which
  // stay null (the driver has no way to call them).
  systemTable_.Hdr = TableHeader(EFI_SYSTEM_TABLE_SIGNATURE, sizeof systemTable_);
  bootServices_.Hdr = TableHeader(EFI_BOOT_SERVICES_SIGNATURE, sizeof bootServices_);
  runtimeServices_.Hdr = TableHeader(EFI_RUNTIME_SERVICES_SIGNATURE, sizeof runtimeServices_);
  dxeServices_.Hdr = TableHeader(DXE_SERVICES_SIGNATURE, sizeof dxeServices_);
  smst_.Hdr = TableHeader(SMM_SMST_SIGNATURE, sizeof smst_);
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;

  smmBase_.owner = this;
  smmBase_.protocol.InSmm = &InSmmEntry;
  smmBase_.protocol.GetSmstLocation = &GetSmstLocationEntry;
  smmAccess_.owner = this;
  smmAccess_.protocol.Open = &SmmAccessOpen;
  smmAccess_.protocol.Close = &SmmAccessClose;
  smmAccess_.protocol.Lock = &SmmAccessLock;
  smmAccess_.protocol.GetCapabilities = &SmmAccessGetCapabilities;
  smmStatusCode_.owner = this;
  smmStatusCode_.protocol.ReportStatusCode = &ReportSmmStatusCodeEntry;

  InstallBootProtocol(gEfiSmmBase2ProtocolGuid, &smmBase_.protocol);
  if (options_.smmAccess) InstallBootProtocol(gEfiSmmAccess2ProtocolGuid, &smmAccess_.protocol);
  if (options_.bootStatusCode) InstallBootProtocol(gEfiStatusCodeRuntimeProtocolGuid, &bootStatusCode_);
  if (options_.smmStatusCode) InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, &smmStatusCode_.protocol);
  if (options_.bufferValidation) InstallSmmProtocol(gBufferValidationProtocolGuid, &bufferValidation_);

  InstallConfigurationTable(gEfiHobListGuid, hobs_.ListStart());
  InstallConfigurationTable(gEfiDxeServicesTableGuid, &dxeServices_);
  if (options_.timerReadyHob) hobs_.AddGuidHob(gPmTimerReadyHobGuid, nullptr, 0);
  if (options_.smmRuntimeServices) {
    smmRuntimeServices_ = static_cast<EFI_RUNTIME_SERVICES*>(AllocateImageData(sizeof(EFI_RUNTIME_SERVICES)));
    smmRuntimeServices_->Hdr = TableHeader(EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
    smmRuntimeServices_->ConvertPointer = runtimeServices_.ConvertPointer;
    SmmInstallConfigurationTable(&gEfiSmmRuntimeServicesTableGuid, smmRuntimeServices_, sizeof(EFI_RUNTIME_SERVICES));
  }

  AttachPort(&pmTimer_);
  AttachPort(&delayPort_);
  AttachPort(&cmos_);

  crypto_ = std::make_unique<CryptoService>();
  if (options_.cryptoService) InstallCryptoService();
  if (options_.settingOverrideService) InstallSettingOverrideService();
}

Platform::~Platform() {
  // The keys of bootLive_ are the addresses of boot allocations still held, so blocks that a
  // driver did not free end with the platform.
  for (auto& [address, allocation] : bootLive_) std::free(reinterpret_cast<void*>(address));
  for (const SmramRegion& r : smramRegions_) detail::ReleaseSmramBlock(r.block, r.blockSize);
  // The slot is cleared after the memory is released, so no new platform can claim it while that
  // is still going on.
  std::lock_guard<std::mutex> lock(gSlotMutex);
  gSlots[slot_].store(nullptr, std::memory_order_release);
}

EFI_STATUS Platform::InstallCryptoService() {
  // Asks the protocol database and not a flag, so a provider that someone else installed under the
  // same GUID also yields EFI_ALREADY_STARTED.
  if (CryptoServiceInstalled()) return EFI_ALREADY_STARTED;
  return InstallSmmProtocol(gCryptoServiceProtocolGuid, crypto_->Protocol());
}

bool Platform::CryptoServiceInstalled() const { return FindSmmProtocol(gCryptoServiceProtocolGuid) != nullptr; }

EFI_STATUS Platform::InstallSettingOverrideService() {
  // The copy is made once: after a removal, a new install publishes the same address with the
  // entries as first copied.
  if (settingOverrideService_ == nullptr) {
    settingOverrideService_ = static_cast<SettingOverrideService*>(AllocateImageData(sizeof(SettingOverrideService)));
    *settingOverrideService_ = settingOverrideEntries_;
  }
  return SmmInstallConfigurationTable(&gSettingOverrideServiceGuid, settingOverrideService_,
                                      sizeof(SettingOverrideService));
}

EFI_STATUS Platform::RemoveSettingOverrideService() {
  // A null table of size 0 takes the entry out of the configuration table. The block and
  // settingOverrideService_ stay, which lets a later install use them again.
  return SmmInstallConfigurationTable(&gSettingOverrideServiceGuid, nullptr, 0);
}

// Installing the protocol is itself the signal: callbacks registered for this GUID are notified by
// the install. The interface is just the address of a token.
void Platform::SignalSmmReadyToBoot() { InstallSmmProtocol(gEfiSmmReadyToBootProtocolGuid, &readyToBootToken_); }

// ---- SMM base protocol ----------------------------------------------------------------------------

EFI_STATUS EFIAPI Platform::InSmmEntry(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram) {
  if (self == nullptr || inSmram == nullptr) return EFI_INVALID_PARAMETER;
  *inSmram = reinterpret_cast<const SmmBaseWithOwner*>(self)->owner->inSmm_ ? 1 : 0;
  return EFI_SUCCESS;
}

// The table is handed out in and outside SMM alike, so that a boot-time instance of the driver can
// also allocate and register; InSmm tells the two apart.
EFI_STATUS EFIAPI Platform::GetSmstLocationEntry(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst) {
  if (self == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  *smst = &reinterpret_cast<const SmmBaseWithOwner*>(self)->owner->smst_;
  return EFI_SUCCESS;
}

}  // namespace sim
