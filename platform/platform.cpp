#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

constexpr size_t kPoolAlignment = 16;
constexpr size_t kImageAlignment = 64;
constexpr size_t kSmramAlignment = EFI_PAGE_SIZE;
constexpr size_t kMaxVariableNameUnits = 4096;

std::atomic<Platform*> gSlots[Platform::kMaxPlatforms];
std::mutex gSlotMutex;

size_t AlignUp(size_t n, size_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }

size_t WidthBytes(EFI_SMM_IO_WIDTH width) {
  switch (width) {
    case SMM_IO_UINT8:
      return 1;
    case SMM_IO_UINT16:
      return 2;
    case SMM_IO_UINT32:
      return 4;
  }
  return 0;
}

size_t NameUnits(const CHAR16* name) {
  size_t n = 0;
  while (n < kMaxVariableNameUnits && name[n] != 0) ++n;
  return n;
}

}  // namespace

// Per-slot entry points: each finds its platform through the slot table and calls the service.
template <size_t N>
struct PlatformSlotThunks {
  static Platform& P() { return *gSlots[N].load(std::memory_order_acquire); }

  static EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE t, UINTN s, VOID** b) { return P().SmmAllocatePool(t, s, b); }
  static EFI_STATUS SmmFreePool(VOID* b) { return P().SmmFreePool(b); }
  static EFI_STATUS SmmAllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
    return P().SmmAllocatePages(t, m, n, a);
  }
  static EFI_STATUS SmmFreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) { return P().SmmFreePages(a, n); }
  static EFI_STATUS SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* g, VOID* t,
                                                 UINTN s) {
    return P().SmmInstallConfigurationTable(g, t, s);
  }
  static EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
    return P().SmmInstallProtocolInterface(h, g, t, i);
  }
  static EFI_STATUS SmmUninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* i) {
    return P().SmmUninstallProtocolInterface(h, g, i);
  }
  static EFI_STATUS SmmLocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) { return P().SmmLocateProtocol(g, r, i); }
  static EFI_STATUS SmmRegisterProtocolNotify(const EFI_GUID* g, EFI_SMM_NOTIFY_FN f, VOID** r) {
    return P().SmmRegisterProtocolNotify(g, f, r);
  }
  static EFI_STATUS SmiManage(const EFI_GUID* t, const VOID* c, VOID* b, UINTN* s) {
    return P().SmiManage(t, c, b, s);
  }
  static EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 h, const EFI_GUID* t, EFI_HANDLE* d) {
    return P().SmiHandlerRegister(h, t, d);
  }
  static EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE d) { return P().SmiHandlerUnRegister(d); }
  static EFI_STATUS IoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) {
    return P().SmmIoRead(w, a, c, b);
  }
  static EFI_STATUS IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c,
                            const VOID* b) {
    return P().SmmIoWrite(w, a, c, b);
  }
  static EFI_STATUS MemRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c, VOID* b) {
    return P().SmmMemRead(w, a, c, b);
  }
  static EFI_STATUS MemWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH w, UINT64 a, UINTN c,
                             const VOID* b) {
    return P().SmmMemWrite(w, a, c, b);
  }

  static EFI_STATUS BsAllocatePool(EFI_MEMORY_TYPE t, UINTN s, VOID** b) { return P().BsAllocatePool(t, s, b); }
  static EFI_STATUS BsFreePool(VOID* b) { return P().BsFreePool(b); }
  static EFI_STATUS BsAllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
    return P().BsAllocatePages(t, m, n, a);
  }
  static EFI_STATUS BsFreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) { return P().BsFreePages(a, n); }
  static EFI_STATUS BsLocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) { return P().BsLocateProtocol(g, r, i); }
  static EFI_STATUS BsInstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
    return P().BsInstallProtocolInterface(h, g, t, i);
  }
  static EFI_STATUS BsCreateEventEx(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY n, const VOID* c, const EFI_GUID* g,
                                    EFI_EVENT* e) {
    return P().BsCreateEventEx(t, tpl, n, c, g, e);
  }
  static EFI_STATUS BsCloseEvent(EFI_EVENT e) { return P().BsCloseEvent(e); }
  static EFI_STATUS BsInstallConfigurationTable(const EFI_GUID* g, VOID* t) {
    return P().BsInstallConfigurationTable(g, t);
  }

  static EFI_STATUS RtConvertPointer(UINTN, VOID**) { return EFI_SUCCESS; }
  static EFI_STATUS RtGetVariable(CHAR16* n, EFI_GUID* g, UINT32* a, UINTN* s, VOID* d) {
    return P().RtGetVariable(n, g, a, s, d);
  }
  static EFI_STATUS RtGetNextVariableName(UINTN* s, CHAR16* n, EFI_GUID* g) {
    return P().RtGetNextVariableName(s, n, g);
  }
  static EFI_STATUS RtSetVariable(CHAR16* n, EFI_GUID* g, UINT32 a, UINTN s, VOID* d) {
    return P().RtSetVariable(n, g, a, s, d);
  }
  static EFI_STATUS RtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

  static EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS a, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* o) {
    return P().GetMemorySpaceDescriptor(a, o);
  }
  static EFI_STATUS ReportBootStatusCode(EFI_STATUS_CODE_TYPE t, EFI_STATUS_CODE_VALUE v, UINT32 i,
                                         const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
    return P().ReportBootStatusCode(t, v, i);
  }
  static EFI_STATUS ValidateBuffer(const VOID* b, UINTN s) { return P().ValidateBuffer(b, s); }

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
    b.CreateEventEx = &BsCreateEventEx;
    b.CloseEvent = &BsCloseEvent;
    b.InstallConfigurationTable = &BsInstallConfigurationTable;

    EFI_RUNTIME_SERVICES& r = p.runtimeServices_;
    r.ConvertPointer = &RtConvertPointer;
    r.GetVariable = &RtGetVariable;
    r.GetNextVariableName = &RtGetNextVariableName;
    r.SetVariable = &RtSetVariable;
    r.QueryVariableInfo = &RtQueryVariableInfo;

    p.dxeServices_.GetMemorySpaceDescriptor = &GetMemorySpaceDescriptor;
    p.bootStatusCode_.ReportStatusCode = &ReportBootStatusCode;
    p.bufferValidation_.ValidateBuffer = &ValidateBuffer;
  }
};

namespace {

template <size_t... I>
constexpr std::array<void (*)(Platform&), sizeof...(I)> MakeFillers(std::index_sequence<I...>) {
  return {&PlatformSlotThunks<I>::Fill...};
}
constexpr auto kSlotFillers = MakeFillers(std::make_index_sequence<Platform::kMaxPlatforms>{});

}  // namespace

Platform* Platform::AtSlot(size_t slot) {
  return slot < kMaxPlatforms ? gSlots[slot].load(std::memory_order_acquire) : nullptr;
}

Platform::Platform(const PlatformOptions& options)
    : options_(options),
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
  smram_ = static_cast<uint8_t*>(std::aligned_alloc(kSmramAlignment, smramSize));
  if (smram_ == nullptr) {
    gSlots[slot_].store(nullptr);
    throw std::bad_alloc();
  }
  smramFree_[0] = smramSize;
  const uint64_t smramAddress = reinterpret_cast<uint64_t>(smram_);
  smramMap_[0] = {smramAddress, smramAddress, smramSize, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED};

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

  AttachPort(&pmTimer_);
  AttachPort(&delayPort_);
}

Platform::~Platform() {
  for (auto& [address, allocation] : bootLive_) std::free(reinterpret_cast<void*>(address));
  std::free(smram_);
  std::lock_guard<std::mutex> lock(gSlotMutex);
  gSlots[slot_].store(nullptr, std::memory_order_release);
}

// ---- SMRAM ----------------------------------------------------------------------------------------

bool Platform::InSmram(const void* address, size_t size) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  const uintptr_t base = reinterpret_cast<uintptr_t>(smram_);
  const uintptr_t end = base + options_.smramSize;
  if (size == 0) return a >= base && a < end;
  const uintptr_t last = a + (size - 1);
  if (last < a) return true;  // wraps: covers the whole top of the address space
  return a < end && last >= base;
}

uint8_t* Platform::FillFresh(void* p, size_t n) const {
  std::memset(p, options_.fillPattern, n);
  return static_cast<uint8_t*>(p);
}

void* Platform::SmramAllocate(size_t size, size_t alignment) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(smram_);
  for (auto it = smramFree_.begin(); it != smramFree_.end(); ++it) {
    const size_t start = it->first;
    const size_t length = it->second;
    const size_t aligned = AlignUp(base + start, alignment) - base;
    if (aligned < start || aligned - start > length || length - (aligned - start) < size) continue;
    const size_t tail = length - (aligned - start) - size;
    smramFree_.erase(it);
    if (aligned > start) smramFree_[start] = aligned - start;
    if (tail != 0) smramFree_[aligned + size] = tail;
    return smram_ + aligned;
  }
  return nullptr;
}

void Platform::SmramRelease(void* address, size_t size) {
  size_t start = static_cast<uint8_t*>(address) - smram_;
  size_t length = size;
  FillFresh(address, size);
  auto next = smramFree_.lower_bound(start);
  if (next != smramFree_.end() && start + length == next->first) {
    length += next->second;
    next = smramFree_.erase(next);
  }
  if (next != smramFree_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      length += prev->second;
      smramFree_.erase(prev);
    }
  }
  smramFree_[start] = length;
}

size_t Platform::LiveSmmAllocations() const { return smmLive_.size(); }

size_t Platform::LiveSmmBytes() const {
  size_t total = 0;
  for (const auto& [address, allocation] : smmLive_) total += allocation.size;
  return total;
}

size_t Platform::LiveBootAllocations() const { return bootLive_.size(); }

size_t Platform::LiveBootBytes() const {
  size_t total = 0;
  for (const auto& [address, allocation] : bootLive_) total += allocation.size;
  return total;
}

void* Platform::AllocateImageData(size_t size) {
  const size_t rounded = AlignUp(std::max<size_t>(size, 1), kImageAlignment);
  void* p = SmramAllocate(rounded, kImageAlignment);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, rounded);
  imageData_[reinterpret_cast<uintptr_t>(p)] = rounded;
  return p;
}

void Platform::FreeImageData(void* data) {
  auto it = imageData_.find(reinterpret_cast<uintptr_t>(data));
  if (it == imageData_.end()) {
    ++invalidFrees_;
    return;
  }
  SmramRelease(data, it->second);
  imageData_.erase(it);
}

EFI_STATUS Platform::SmmAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  if (smmAllocationsLeft_ && *smmAllocationsLeft_ == 0) return EFI_OUT_OF_RESOURCES;
  if (size > options_.smramSize) return EFI_OUT_OF_RESOURCES;
  const size_t rounded = AlignUp(std::max<size_t>(size, 1), kPoolAlignment);
  void* p = SmramAllocate(rounded, kPoolAlignment);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, rounded);
  smmLive_[reinterpret_cast<uintptr_t>(p)] = {rounded, false};
  ++smmAllocationCount_;
  if (smmAllocationsLeft_) --*smmAllocationsLeft_;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmFreePool(VOID* buffer) {
  auto it = smmLive_.find(reinterpret_cast<uintptr_t>(buffer));
  if (buffer == nullptr || it == smmLive_.end() || it->second.pages) {
    ++invalidFrees_;
    return EFI_INVALID_PARAMETER;
  }
  SmramRelease(buffer, it->second.size);
  smmLive_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
  if (smmAllocationsLeft_ && *smmAllocationsLeft_ == 0) return EFI_OUT_OF_RESOURCES;
  if (pages > options_.smramSize / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const size_t size = pages * EFI_PAGE_SIZE;
  void* p = SmramAllocate(size, EFI_PAGE_SIZE);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, size);
  smmLive_[reinterpret_cast<uintptr_t>(p)] = {size, true};
  ++smmAllocationCount_;
  if (smmAllocationsLeft_) --*smmAllocationsLeft_;
  *memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = smmLive_.find(static_cast<uintptr_t>(memory));
  if (it == smmLive_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) {
    ++invalidFrees_;
    return EFI_NOT_FOUND;
  }
  SmramRelease(reinterpret_cast<void*>(memory), it->second.size);
  smmLive_.erase(it);
  return EFI_SUCCESS;
}

// ---- Boot-services memory -------------------------------------------------------------------------

EFI_STATUS Platform::BsAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // Rounding a size this close to the top of the address space would wrap to a tiny block.
  if (size > SIZE_MAX - kPoolAlignment) return EFI_OUT_OF_RESOURCES;
  const size_t rounded = AlignUp(std::max<size_t>(size, 1), kPoolAlignment);
  void* p = std::aligned_alloc(kPoolAlignment, rounded);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, rounded);
  bootLive_[reinterpret_cast<uintptr_t>(p)] = {rounded, false};
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BsFreePool(VOID* buffer) {
  auto it = bootLive_.find(reinterpret_cast<uintptr_t>(buffer));
  if (buffer == nullptr || it == bootLive_.end() || it->second.pages) {
    ++invalidFrees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  bootLive_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
  // A page count whose byte size does not fit a size_t would wrap to a small run.
  if (pages > SIZE_MAX / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const size_t size = pages * EFI_PAGE_SIZE;
  void* p = std::aligned_alloc(EFI_PAGE_SIZE, size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, size);
  bootLive_[reinterpret_cast<uintptr_t>(p)] = {size, true};
  *memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = bootLive_.find(static_cast<uintptr_t>(memory));
  if (it == bootLive_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) {
    ++invalidFrees_;
    return EFI_NOT_FOUND;
  }
  std::free(reinterpret_cast<void*>(memory));
  bootLive_.erase(it);
  return EFI_SUCCESS;
}

// ---- Protocols -------------------------------------------------------------------------------------

EFI_STATUS Platform::InstallSmmProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE* handle) {
  EFI_HANDLE local = nullptr;
  return SmmInstallProtocolInterface(handle != nullptr ? handle : &local, &guid, EFI_NATIVE_INTERFACE, iface);
}

EFI_STATUS Platform::UninstallSmmProtocol(const EFI_GUID& guid, void* iface) {
  for (auto it = smmProtocols_.begin(); it != smmProtocols_.end(); ++it) {
    if (CompareGuid(&it->guid, &guid) && it->iface == iface) {
      smmProtocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void* Platform::FindSmmProtocol(const EFI_GUID& guid) const {
  for (const auto& p : smmProtocols_) {
    if (CompareGuid(&p.guid, &guid)) return p.iface;
  }
  return nullptr;
}

size_t Platform::SmmProtocolNotifyCount() const { return notifies_.size(); }

EFI_STATUS Platform::SmmInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                 EFI_INTERFACE_TYPE type, VOID* iface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  if (*handle == nullptr) {
    handles_.push_back(std::make_unique<int>(0));
    *handle = handles_.back().get();
  }
  for (const auto& p : smmProtocols_) {
    if (p.handle == *handle && CompareGuid(&p.guid, protocol)) return EFI_INVALID_PARAMETER;
  }
  smmProtocols_.push_back({*protocol, iface, *handle});
  // Notifications may register or cancel others; run the ones present now that are still present.
  std::vector<std::pair<const void*, EFI_SMM_NOTIFY_FN>> due;
  for (const auto& n : notifies_) {
    if (CompareGuid(&n.guid, protocol)) due.emplace_back(n.token.get(), n.function);
  }
  const EFI_HANDLE installed = *handle;
  for (const auto& entry : due) {
    const void* token = entry.first;
    const EFI_SMM_NOTIFY_FN function = entry.second;
    const bool present = std::any_of(notifies_.begin(), notifies_.end(),
                                     [&](const NotifyEntry& n) { return n.token.get() == token; });
    if (present) function(protocol, iface, installed);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* iface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = smmProtocols_.begin(); it != smmProtocols_.end(); ++it) {
    if (it->handle == handle && CompareGuid(&it->guid, protocol) && it->iface == iface) {
      smmProtocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::SmmLocateProtocol(const EFI_GUID* protocol, VOID*, VOID** iface) {
  if (protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = FindSmmProtocol(*protocol);
  if (*iface == nullptr) {
    const bool installed = std::any_of(smmProtocols_.begin(), smmProtocols_.end(),
                                       [&](const ProtocolEntry& p) { return CompareGuid(&p.guid, protocol); });
    return installed ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmRegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                               VOID** registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    for (auto it = notifies_.begin(); it != notifies_.end(); ++it) {
      if (it->token.get() == *registration && CompareGuid(&it->guid, protocol)) {
        notifies_.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  notifies_.push_back({*protocol, function, std::make_unique<int>(0)});
  *registration = notifies_.back().token.get();
  return EFI_SUCCESS;
}

EFI_STATUS Platform::InstallBootProtocol(const EFI_GUID& guid, void* iface) {
  bootProtocols_.push_back({guid, iface, nullptr});
  return EFI_SUCCESS;
}

EFI_STATUS Platform::UninstallBootProtocol(const EFI_GUID& guid) {
  for (auto it = bootProtocols_.begin(); it != bootProtocols_.end(); ++it) {
    if (CompareGuid(&it->guid, &guid)) {
      bootProtocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void* Platform::FindBootProtocol(const EFI_GUID& guid) const {
  for (const auto& p : bootProtocols_) {
    if (CompareGuid(&p.guid, &guid)) return p.iface;
  }
  return nullptr;
}

EFI_STATUS Platform::BsLocateProtocol(const EFI_GUID* protocol, VOID*, VOID** iface) {
  if (protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& p : bootProtocols_) {
    if (CompareGuid(&p.guid, protocol)) {
      *iface = p.iface;
      return EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::BsInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                EFI_INTERFACE_TYPE type, VOID* iface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  if (*handle == nullptr) {
    handles_.push_back(std::make_unique<int>(0));
    *handle = handles_.back().get();
  }
  bootProtocols_.push_back({*protocol, iface, *handle});
  return EFI_SUCCESS;
}

// ---- SMIs ------------------------------------------------------------------------------------------

EFI_STATUS Platform::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                        EFI_HANDLE* dispatchHandle) {
  if (handler == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  SmiEntry entry{handlerType == nullptr, handlerType != nullptr ? *handlerType : EFI_GUID{}, handler,
                 std::make_unique<int>(0)};
  *dispatchHandle = entry.token.get();
  smiHandlers_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  for (auto it = smiHandlers_.begin(); it != smiHandlers_.end(); ++it) {
    if (it->token.get() == dispatchHandle) {
      smiHandlers_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Platform::SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer,
                               UINTN* commBufferSize) {
  std::vector<std::pair<void*, EFI_SMM_HANDLER_ENTRY_POINT2>> due;
  for (const auto& h : smiHandlers_) {
    const bool matches = handlerType == nullptr ? h.root : (!h.root && CompareGuid(&h.type, handlerType));
    if (matches) due.emplace_back(h.token.get(), h.handler);
  }
  bool quiesced = false;
  bool pending = false;
  for (const auto& entry : due) {
    void* token = entry.first;
    const EFI_SMM_HANDLER_ENTRY_POINT2 handler = entry.second;
    const bool present = std::any_of(smiHandlers_.begin(), smiHandlers_.end(),
                                     [&](const SmiEntry& h) { return h.token.get() == token; });
    if (!present) continue;
    const EFI_STATUS status = handler(token, context, commBuffer, commBufferSize);
    lastSmiHandlerStatus_ = status;
    if (status == EFI_SUCCESS) return EFI_SUCCESS;
    if (status == EFI_INTERRUPT_PENDING) return EFI_INTERRUPT_PENDING;
    if (status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) quiesced = true;
    if (status == EFI_WARN_INTERRUPT_SOURCE_PENDING) pending = true;
  }
  if (quiesced) return EFI_SUCCESS;
  if (pending) return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::DispatchSmi(const EFI_GUID& handlerType, void* commBuffer, size_t* commBufferSize) {
  UINTN size = commBufferSize != nullptr ? *commBufferSize : 0;
  const EFI_STATUS status = SmiManage(&handlerType, nullptr, commBuffer, commBufferSize != nullptr ? &size : nullptr);
  if (commBufferSize != nullptr) *commBufferSize = size;
  return status;
}

EFI_STATUS Platform::DispatchSmi(const EFI_GUID& handlerType, void* commBuffer, size_t commBufferSize) {
  return DispatchSmi(handlerType, commBuffer, &commBufferSize);
}

size_t Platform::SmiHandlerCount(const EFI_GUID& handlerType) const {
  return static_cast<size_t>(std::count_if(smiHandlers_.begin(), smiHandlers_.end(), [&](const SmiEntry& h) {
    return !h.root && CompareGuid(&h.type, &handlerType);
  }));
}

size_t Platform::SmiHandlerCount() const { return smiHandlers_.size(); }

// ---- Configuration tables -------------------------------------------------------------------------

namespace {

EFI_STATUS UpdateTable(std::vector<EFI_CONFIGURATION_TABLE>& tables, const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (CompareGuid(&it->VendorGuid, guid)) {
      if (table == nullptr) {
        tables.erase(it);
      } else {
        it->VendorTable = table;
      }
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  tables.push_back({*guid, table});
  return EFI_SUCCESS;
}

void* FindTable(const std::vector<EFI_CONFIGURATION_TABLE>& tables, const EFI_GUID& guid) {
  for (const auto& t : tables) {
    if (CompareGuid(&t.VendorGuid, &guid)) return t.VendorTable;
  }
  return nullptr;
}

}  // namespace

void Platform::SyncConfigurationTables() {
  configTableArray_.reset(new EFI_CONFIGURATION_TABLE[std::max<size_t>(configTables_.size(), 1)]);
  std::copy(configTables_.begin(), configTables_.end(), configTableArray_.get());
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configTableArray_.get();
}

void Platform::SyncSmmConfigurationTables() {
  smmConfigTableArray_.reset(new EFI_CONFIGURATION_TABLE[std::max<size_t>(smmConfigTables_.size(), 1)]);
  std::copy(smmConfigTables_.begin(), smmConfigTables_.end(), smmConfigTableArray_.get());
  smst_.NumberOfTableEntries = smmConfigTables_.size();
  smst_.SmmConfigurationTable = smmConfigTableArray_.get();
}

EFI_STATUS Platform::BsInstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  const EFI_STATUS status = UpdateTable(configTables_, guid, table);
  if (!EFI_ERROR(status)) SyncConfigurationTables();
  return status;
}

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  return BsInstallConfigurationTable(&guid, table);
}

EFI_STATUS Platform::SmmInstallConfigurationTable(const EFI_GUID* guid, VOID* table, UINTN) {
  const EFI_STATUS status = UpdateTable(smmConfigTables_, guid, table);
  if (!EFI_ERROR(status)) SyncSmmConfigurationTables();
  return status;
}

void* Platform::FindConfigurationTable(const EFI_GUID& guid) const { return FindTable(configTables_, guid); }

void* Platform::FindSmmConfigurationTable(const EFI_GUID& guid) const { return FindTable(smmConfigTables_, guid); }

// ---- Events ----------------------------------------------------------------------------------------

EFI_STATUS Platform::BsCreateEventEx(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, const VOID* context,
                                     const EFI_GUID* eventGroup, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && notify == nullptr) return EFI_INVALID_PARAMETER;
  EventEntry entry{eventGroup != nullptr ? *eventGroup : EFI_GUID{}, eventGroup != nullptr, notify, context,
                   std::make_unique<int>(0)};
  *event = entry.token.get();
  events_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BsCloseEvent(EFI_EVENT event) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->token.get() == event) {
      events_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void Platform::SignalEventGroup(const EFI_GUID& group) {
  std::vector<void*> due;
  for (const auto& e : events_) {
    if (e.hasGroup && CompareGuid(&e.group, &group)) due.push_back(e.token.get());
  }
  for (void* token : due) {
    auto it = std::find_if(events_.begin(), events_.end(), [&](const EventEntry& e) { return e.token.get() == token; });
    if (it != events_.end() && it->notify != nullptr) it->notify(token, const_cast<void*>(it->context));
  }
}

// ---- Runtime variables (boot-phase hand-over) ------------------------------------------------------

void Platform::SetFirmwareVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                   std::vector<uint8_t> data) {
  for (auto& v : variables_) {
    if (v.name == name && CompareGuid(&v.guid, &guid)) {
      v.attributes = attributes;
      v.data = std::move(data);
      return;
    }
  }
  variables_.push_back({name, guid, attributes, std::move(data)});
}

void Platform::RemoveFirmwareVariable(const std::u16string& name, const EFI_GUID& guid) {
  variables_.erase(std::remove_if(variables_.begin(), variables_.end(),
                                  [&](const VariableEntry& v) { return v.name == name && CompareGuid(&v.guid, &guid); }),
                   variables_.end());
}

EFI_STATUS Platform::RtGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string wanted(name, NameUnits(name));
  for (const auto& v : variables_) {
    if (v.name != wanted || !CompareGuid(&v.guid, guid)) continue;
    if (*dataSize < v.data.size()) {
      *dataSize = v.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr && !v.data.empty()) return EFI_INVALID_PARAMETER;
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *dataSize = v.data.size();
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::RtGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t next = 0;
  if (name[0] != 0) {
    const std::u16string current(name, NameUnits(name));
    auto it = std::find_if(variables_.begin(), variables_.end(), [&](const VariableEntry& v) {
      return v.name == current && CompareGuid(&v.guid, guid);
    });
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(it - variables_.begin()) + 1;
  }
  if (next >= variables_.size()) return EFI_NOT_FOUND;
  const VariableEntry& v = variables_[next];
  const size_t needed = (v.name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::RtSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string key(name, NameUnits(name));
  if (dataSize == 0 || attributes == 0) {
    const size_t before = variables_.size();
    RemoveFirmwareVariable(key, *guid);
    return variables_.size() != before ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  SetFirmwareVariable(key, *guid, attributes, std::vector<uint8_t>(bytes, bytes + dataSize));
  return EFI_SUCCESS;
}

// ---- DXE services, status codes, buffer validation -------------------------------------------------

void Platform::AddMemorySpace(uint64_t base, uint64_t length, uint32_t gcdType, uint64_t attributes,
                              uint64_t capabilities) {
  memorySpaces_.push_back({base, length, capabilities, attributes, gcdType});
}

EFI_STATUS Platform::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& m : memorySpaces_) {
    if (address >= m.base && address - m.base < m.length) {
      *out = {m.base, m.length, m.capabilities, m.attributes, m.type, nullptr, nullptr};
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::ReportBootStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance) {
  statusCodes_.push_back({type, value, instance, false});
  return EFI_SUCCESS;
}

EFI_STATUS Platform::ReportSmmStatusCodeEntry(const EFI_SMM_STATUS_CODE_PROTOCOL* self, EFI_STATUS_CODE_TYPE type,
                                              EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID*,
                                              const EFI_STATUS_CODE_DATA*) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  Platform* p = reinterpret_cast<const SmmStatusCodeWithOwner*>(self)->owner;
  p->statusCodes_.push_back({type, value, instance, true});
  return EFI_SUCCESS;
}

EFI_STATUS Platform::ValidateBuffer(const VOID* buffer, UINTN size) {
  if (buffer == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  const uintptr_t a = reinterpret_cast<uintptr_t>(buffer);
  if (a + (size - 1) < a) return EFI_INVALID_PARAMETER;
  if (InSmram(buffer, size)) return kBufferInSmramStatus;
  return EFI_SUCCESS;
}

// ---- SMM base and access protocols ------------------------------------------------------------------

EFI_STATUS Platform::InSmmEntry(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram) {
  if (self == nullptr || inSmram == nullptr) return EFI_INVALID_PARAMETER;
  *inSmram = reinterpret_cast<const SmmBaseWithOwner*>(self)->owner->options_.inSmm ? 1 : 0;
  return EFI_SUCCESS;
}

// The table is handed out in and outside SMM alike, so that a boot-time instance of the driver can
// also allocate and register; InSmm tells the two apart.
EFI_STATUS Platform::GetSmstLocationEntry(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst) {
  if (self == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  *smst = &reinterpret_cast<const SmmBaseWithOwner*>(self)->owner->smst_;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmAccessOpen(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self->LockState) return EFI_ACCESS_DENIED;
  self->OpenState = 1;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmAccessClose(EFI_SMM_ACCESS2_PROTOCOL* self) {
  self->OpenState = 0;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmAccessLock(EFI_SMM_ACCESS2_PROTOCOL* self) {
  self->LockState = 1;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmAccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* size,
                                              EFI_SMRAM_DESCRIPTOR* map) {
  if (self == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const Platform* p = reinterpret_cast<const SmmAccessWithOwner*>(self)->owner;
  const size_t needed = sizeof(p->smramMap_);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(map, p->smramMap_, needed);
  *size = needed;
  return EFI_SUCCESS;
}

// ---- Port space ------------------------------------------------------------------------------------

void Platform::AttachPort(PortDevice* device) {
  if (device != nullptr) ports_.push_back(device);
}

void Platform::DetachPort(PortDevice* device) {
  ports_.erase(std::remove(ports_.begin(), ports_.end(), device), ports_.end());
}

PortDevice& Platform::AddPortDevice(std::unique_ptr<PortDevice> device) {
  PortDevice& ref = *device;
  ownedPorts_.push_back(std::move(device));
  AttachPort(&ref);
  return ref;
}

// The most recently attached device that claims a port answers it, so a test can shadow a built-in one.
PortDevice* Platform::DeviceFor(uint16_t port) {
  for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
    if ((*it)->Claims(port)) return *it;
  }
  return nullptr;
}

uint32_t Platform::PortIn(uint16_t port, unsigned width) {
  const uint32_t mask = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  PortDevice* device = DeviceFor(port);
  return (device != nullptr ? device->In(port, width) : 0xFFFFFFFFu) & mask;
}

void Platform::PortOut(uint16_t port, unsigned width, uint32_t value) {
  PortDevice* device = DeviceFor(port);
  if (device != nullptr) device->Out(port, width, value);
}

EFI_STATUS Platform::SmmIoRead(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address > 0xFFFF) return EFI_INVALID_PARAMETER;
  auto* out = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const uint32_t value = PortIn(static_cast<uint16_t>(address), static_cast<unsigned>(bytes));
    std::memcpy(out + i * bytes, &value, bytes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmIoWrite(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, const VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address > 0xFFFF) return EFI_INVALID_PARAMETER;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    uint32_t value = 0;
    std::memcpy(&value, in + i * bytes, bytes);
    PortOut(static_cast<uint16_t>(address), static_cast<unsigned>(bytes), value);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmMemRead(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address == 0) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, reinterpret_cast<const void*>(address), bytes * count);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmMemWrite(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, const VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address == 0) return EFI_INVALID_PARAMETER;
  std::memcpy(reinterpret_cast<void*>(address), buffer, bytes * count);
  return EFI_SUCCESS;
}

}  // namespace sim
