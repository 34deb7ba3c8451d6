// A simulated x86 PC platform as the driver sees it from SMM: the EFI system table with boot and
// runtime services, the SMM system table, the SMM base and access protocols, DXE services, the HOB
// list, the status-code protocols, the buffer-validation service and an I/O port space with devices.
//
// SMRAM is one host memory block registered in the SMRAM map; the SMM pool and SMM pages are carved
// out of it and every live allocation is counted. Addresses are real host pointers, since the driver
// dereferences what it is handed.
//
// Many platforms may exist at once in one process. Firmware tables carry no context pointer in most
// of their members, so each platform takes one slot of a fixed process-wide table (kMaxPlatforms) and
// fills its tables with per-slot trampolines that find the platform through that slot. That slot
// table is the only global state. A platform is used from one thread at a time.
//
// One class, several sources: platform.cpp (slots, trampolines, construction, SMM base protocol),
// platform_memory.cpp (SMRAM, pool and pages, SMRAM map, buffer validation), platform_protocols.cpp,
// platform_smi.cpp, platform_tables.cpp (configuration tables), platform_services.cpp (events, boot-phase
// variables, DXE services), platform_status_codes.cpp, platform_ports.cpp; HOBs are built by hob_list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/pi_tables.h"
#include "platform/hob_list.h"
#include "platform/port_device.h"
#include "platform/port_devices.h"
#include "platform/setting_overrides.h"

namespace sim {

class CryptoService;
class FirmwareVolume;
class FlashPart;

struct PlatformOptions {
  size_t smramSize = 8u << 20;       // bytes of SMRAM (pool, pages and the driver image's data)
  // More SMRAM regions in the SMRAM map, by size (rounded up to pages); nothing is allocated in them.
  std::vector<size_t> extraSmramRegions;
  // Host memory kept right below and right above every SMRAM region (rounded up to pages), outside
  // SMRAM, so that a test can place a buffer that straddles a region's edge.
  size_t smramGuardSize = 64u << 10;
  bool inSmm = true;                 // answer of the SMM base protocol's InSmm at power-on
  bool bufferValidation = true;      // publish the buffer-validation service
  bool smmStatusCode = true;         // publish the SMM status-code protocol
  bool bootStatusCode = true;        // publish the boot-time status-code protocol
  bool smmAccess = true;             // publish the SMM access protocol (SMRAM map)
  bool timerReadyHob = false;        // leave the HOB that lets start-up skip the PM-timer wait
  // Publish an SMM runtime-services table (in SMRAM, variable slots empty) as an SMM configuration table.
  bool smmRuntimeServices = false;
  uint32_t pmTimerTicksPerRead = 97;  // how far the PM timer advances per read
  size_t hobListCapacity = 256u << 10;
  // Byte value written over fresh and released allocations, to expose reads of uninitialised memory.
  uint8_t fillPattern = 0xAF;
  // Install the crypto service as an SMM protocol at power-on; false: only InstallCryptoService() does
  // (a service that comes late, or never).
  bool cryptoService = true;
  // Publish the setting-override service as an SMM configuration table at power-on; false: only
  // InstallSettingOverrideService() does.
  bool settingOverrideService = false;
};

struct StatusCodeRecord {
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  bool fromSmm;  // reported through the SMM protocol (else through the boot-time one)
  EFI_GUID dataType{};            // the extended data's type GUID (zero without data)
  std::vector<uint8_t> data;      // the extended data after its head
};

// Returned by the buffer-validation service for a range that touches SMRAM.
inline constexpr EFI_STATUS kBufferInSmramStatus = EFI_SECURITY_VIOLATION;

struct BufferValidationCall {
  uint64_t address;
  uint64_t size;
  EFI_STATUS answer;
  bool operator==(const BufferValidationCall&) const = default;
};

template <size_t Slot>
struct PlatformSlotThunks;

// The EFI_MEMORY_TYPE name of a memory type ("EfiBootServicesData", ...).
const char* MemoryTypeName(EFI_MEMORY_TYPE type);

class Platform {
 public:
  static constexpr size_t kMaxPlatforms = 64;

  explicit Platform(const PlatformOptions& options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const PlatformOptions& Options() const { return options_; }
  // Whether the processor runs in SMM, as the SMM base protocol's InSmm answers: an image started while
  // it is false is a boot-time instance.
  void SetInSmm(bool inSmm) { inSmm_ = inSmm; }
  bool InSmm() const { return inSmm_; }
  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_SMM_SYSTEM_TABLE2* Smst() { return &smst_; }
  EFI_HANDLE ImageHandle() { return &imageHandleToken_; }
  DXE_SERVICES* DxeServices() { return &dxeServices_; }
  EFI_SMM_BASE2_PROTOCOL* SmmBase() { return &smmBase_.protocol; }
  // The SMM runtime-services table, or null when the options do not ask for one.
  EFI_RUNTIME_SERVICES* SmmRuntimeServices() { return smmRuntimeServices_; }

  // SMRAM and its accounting. Region 0 holds the pool, the pages and the image data.
  bool InSmram(const void* address, size_t size) const;  // true when the range overlaps any SMRAM region
  uint8_t* SmramBase() const { return smram_; }
  size_t SmramSize() const { return options_.smramSize; }
  size_t SmramRegionCount() const { return smramRegions_.size(); }
  uint8_t* SmramRegionBase(size_t region) const { return smramRegions_.at(region).base; }
  size_t SmramRegionSize(size_t region) const { return smramRegions_.at(region).size; }
  // Host memory outside SMRAM that ends right at a region's first byte (`bytes` long), or starts right
  // after its last byte (SmramGuardSize() long); a test may use it freely. Throws std::out_of_range
  // for more bytes than the guard holds or a region that does not exist.
  uint8_t* MemoryBelowSmram(size_t region, size_t bytes) const;
  uint8_t* MemoryAboveSmram(size_t region) const;
  size_t SmramGuardSize() const { return options_.smramGuardSize; }
  size_t LiveSmmAllocations() const;  // SMM pool blocks and page runs not yet released
  // Free SMRAM of region 0 holds the fill pattern (fresh and released memory get it): the offset of the
  // first free byte that does not, i.e. a write into SMRAM nobody was given at the time, or nullopt.
  std::optional<size_t> FirstWrittenFreeSmramByte() const;
  size_t LiveSmmBytes() const;
  size_t LiveBootAllocations() const;  // boot-services pool blocks and page runs not yet released
  size_t LiveBootBytes() const;
  // The memory type a live boot-services allocation that holds [address, address + size) was asked
  // for; nullopt for memory no such allocation holds.
  std::optional<EFI_MEMORY_TYPE> BootMemoryTypeOf(const void* address, size_t size) const;
  size_t InvalidFrees() const { return invalidFrees_; }  // releases of addresses nobody allocated
  size_t SmmAllocationCount() const { return smmAllocationCount_; }  // successful SMM allocations so far
  // After n more successful SMM pool/page allocations every further one fails; nullopt: no limit.
  void FailSmmAllocationsAfter(std::optional<size_t> n) { smmAllocationsLeft_ = n; }
  // SMRAM for the driver image's data section (VarDriver): zero-filled, not counted as a pool block.
  void* AllocateImageData(size_t size);
  void FreeImageData(void* data);

  // What a request changes of the platform: SMRAM (allocations and contents), boot-services memory
  // (the peer's images), the PM timer, CMOS, the delay port and the status codes recorded. A snapshot
  // of a booted platform, restored after a request, puts the platform back as the boot left it without
  // booting again. RestoreMemory answers false and changes nothing when more than that moved on since
  // the save (protocols, handlers, events, tables, boot-services allocations made or released): only a
  // boot rebuilds that.
  struct MemoryState;
  std::shared_ptr<const MemoryState> SaveMemory() const;
  bool RestoreMemory(const MemoryState& state);
  std::vector<size_t> Structure() const;

  // Protocol databases. Installing an SMM protocol runs the notifications registered for it.
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE* handle = nullptr);
  EFI_STATUS UninstallSmmProtocol(const EFI_GUID& guid, void* iface);
  void* FindSmmProtocol(const EFI_GUID& guid) const;
  // The handle that carries the first SMM protocol of that name, or null.
  EFI_HANDLE FindSmmProtocolHandle(const EFI_GUID& guid) const;
  size_t SmmProtocolNotifyCount() const;
  // Installs on *handle, or on a new handle when handle is null or *handle is null.
  EFI_STATUS InstallBootProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE* handle = nullptr);
  EFI_STATUS UninstallBootProtocol(const EFI_GUID& guid);
  void* FindBootProtocol(const EFI_GUID& guid) const;

  // SMIs: runs the handlers registered for handlerType with the communication buffer, as SmiManage.
  EFI_STATUS DispatchSmi(const EFI_GUID& handlerType, void* commBuffer, size_t* commBufferSize);
  EFI_STATUS DispatchSmi(const EFI_GUID& handlerType, void* commBuffer, size_t commBufferSize);
  // The SMM communication protocol's Communicate: commBuffer starts with an EFI_SMM_COMMUNICATE_HEADER;
  // the handlers of its HeaderGuid run on the data after it with MessageLength as the buffer's size,
  // and MessageLength is written back (commSize, when given, becomes header + MessageLength). Answers
  // SmiManage's status (EFI_NOT_FOUND when no handler took the message), EFI_INVALID_PARAMETER without
  // a buffer, EFI_BAD_BUFFER_SIZE when commSize cannot hold the header and MessageLength. Like a
  // transport that checks nothing, it passes any placement on: keeping SMRAM safe is the handler's job.
  EFI_STATUS Communicate(void* commBuffer, size_t* commSize = nullptr);
  size_t SmiHandlerCount(const EFI_GUID& handlerType) const;
  size_t SmiHandlerCount() const;
  // From now on SmiHandlerRegister answers `status` and registers nothing; nullopt: register again.
  void FailSmiHandlerRegister(std::optional<EFI_STATUS> status) { smiRegisterFailure_ = status; }
  // What the last SMI handler that ran answered (SmiManage itself passes only PI's summary on).
  EFI_STATUS LastSmiHandlerStatus() const { return lastSmiHandlerStatus_; }

  // Firmware volumes, each with EFI_FIRMWARE_VOLUME2_PROTOCOL on a boot-services handle of its own,
  // found in the order they were added.
  FirmwareVolume& AddFirmwareVolume();

  // Configuration tables.
  void* FindConfigurationTable(const EFI_GUID& guid) const;
  void* FindSmmConfigurationTable(const EFI_GUID& guid) const;
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);

  // Boot-services events.
  void SignalEventGroup(const EFI_GUID& group);
  // The firmware events the variable service listens to, as the boot phase raises them: SMM
  // ready-to-lock and SMM ready-to-boot install their SMM protocols (which runs the notifications);
  // exit boot services signals its event group, then installs the SMM exit-boot-services protocol.
  // Each signal installs again, so that a repeated signal runs the notifications again.
  EFI_STATUS SignalSmmReadyToLock();
  void SignalReadyToBoot();
  void SignalExitBootServices();
  size_t OpenEvents() const { return events_.size(); }
  // Calls through the boot-services table after exit boot services was signalled: a firmware has no
  // boot services then, so any call is a fault of the caller.
  size_t BootServiceCallsAfterExit() const { return bootServiceCallsAfterExit_; }

  HobListBuilder& Hobs() { return hobs_; }

  // The crypto service (call log, faults); it exists from power-on, installed or not.
  CryptoService& Crypto() { return *crypto_; }
  // Installs it as an SMM protocol, running the notifications registered for it; EFI_ALREADY_STARTED
  // when it is installed already.
  EFI_STATUS InstallCryptoService();
  bool CryptoServiceInstalled() const;

  // The setting-override service (answers, call log); it exists from power-on, published or not.
  SettingOverrides& Overrides() { return overrides_; }
  // Publishes it as an SMM configuration table (its interface in SMRAM); RemoveSettingOverrideService
  // takes the entry out again.
  EFI_STATUS InstallSettingOverrideService();
  EFI_STATUS RemoveSettingOverrideService();

  // The SMM ready-to-boot event: installs the ready-to-boot protocol on a new handle, which runs the
  // notifications registered for it.
  void SignalSmmReadyToBoot();

  // I/O port space. Devices attached here are not owned; AddPortDevice takes ownership.
  void AttachPort(PortDevice* device);
  void DetachPort(PortDevice* device);
  PortDevice& AddPortDevice(std::unique_ptr<PortDevice> device);
  uint32_t PortIn(uint16_t port, unsigned width);
  void PortOut(uint16_t port, unsigned width, uint32_t value);
  PmTimer& pmTimer() { return pmTimer_; }
  Cmos& cmos() { return cmos_; }
  DelayPort& delayPort() { return delayPort_; }

  // Calls of the buffer-validation service, in order, while recording is on (off at first, so that
  // long runs stay small).
  void RecordBufferValidation(bool on) { recordBufferValidation_ = on; }
  const std::vector<BufferValidationCall>& BufferValidationCalls() const { return bufferValidationCalls_; }
  void ClearBufferValidationCalls() { bufferValidationCalls_.clear(); }

  // Status codes reported through either protocol, in order.
  const std::vector<StatusCodeRecord>& StatusCodes() const { return statusCodes_; }
  void ClearStatusCodes() { statusCodes_.clear(); }

  // Variables that the runtime services of the boot phase answer (the peer's hand-over).
  void SetFirmwareVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                           std::vector<uint8_t> data);
  void RemoveFirmwareVariable(const std::u16string& name, const EFI_GUID& guid);

  // GCD memory space map answered by DXE services GetMemorySpaceDescriptor. Throws
  // std::invalid_argument for an empty range, one that wraps, or one that overlaps a described range.
  void AddMemorySpace(uint64_t base, uint64_t length, uint32_t gcdType, uint64_t attributes = 0,
                      uint64_t capabilities = 0);
  // Describes exactly the flash part's range as uncached memory-mapped I/O usable at runtime, as a
  // firmware maps its flash part.
  void AddFlashMemorySpace(const FlashPart& part);

  size_t Slot() const { return slot_; }
  static Platform* AtSlot(size_t slot);

 private:
  template <size_t Slot>
  friend struct PlatformSlotThunks;

  struct Allocation {
    size_t size;
    bool pages;
    EFI_MEMORY_TYPE type = EfiBootServicesData;  // as asked (boot-services allocations)
  };
  struct ProtocolEntry {
    EFI_GUID guid;
    void* iface;
    EFI_HANDLE handle;
  };
  struct NotifyEntry {
    EFI_GUID guid;
    EFI_SMM_NOTIFY_FN function;
    std::unique_ptr<int> token;  // the registration handed out
  };
  struct SmiEntry {
    bool root;
    EFI_GUID type;
    EFI_SMM_HANDLER_ENTRY_POINT2 handler;
    std::unique_ptr<int> token;  // the dispatch handle handed out
  };
  struct EventEntry {
    EFI_GUID group;
    bool hasGroup;
    EFI_EVENT_NOTIFY notify;
    const void* context;
    std::unique_ptr<int> token;
  };
  struct ProtocolEventEntry {
    EFI_GUID protocol;
    EFI_EVENT event;
    std::unique_ptr<int> token;  // the registration handed out
  };
  struct VariableEntry {
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  struct MemorySpace {
    uint64_t base, length, capabilities, attributes;
    uint32_t type;
  };
  struct SmramRegion {
    uint8_t* block;  // the host allocation: guard, region, guard
    uint8_t* base;
    size_t size;
    size_t blockSize;  // bytes of the host allocation
  };
  struct SmmBaseWithOwner {
    EFI_SMM_BASE2_PROTOCOL protocol;
    Platform* owner;
  };
  struct SmmAccessWithOwner {
    EFI_SMM_ACCESS2_PROTOCOL protocol;
    Platform* owner;
  };
  struct SmmStatusCodeWithOwner {
    EFI_SMM_STATUS_CODE_PROTOCOL protocol;
    Platform* owner;
  };

  // SMRAM regions and allocator.
  void MapSmramRegion(size_t size);
  EFI_STATUS CheckBuffer(const void* buffer, size_t size) const;
  void* SmramAllocate(size_t size, size_t alignment);
  void SmramRelease(void* address, size_t size);

  // Services behind the tables (reached through the slot trampolines).
  EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS SmmFreePool(VOID* buffer);
  EFI_STATUS SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                         VOID* iface);
  EFI_STATUS SmmUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* iface);
  EFI_STATUS SmmLocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** iface);
  EFI_STATUS SmmRegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration);
  EFI_STATUS SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer, UINTN* commBufferSize);
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                EFI_HANDLE* dispatchHandle);
  EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatchHandle);
  EFI_STATUS SmmInstallConfigurationTable(const EFI_GUID* guid, VOID* table, UINTN tableSize);

  EFI_STATUS BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS BsFreePool(VOID* buffer);
  EFI_STATUS BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                             EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS BsLocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** iface);
  EFI_STATUS BsInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                        VOID* iface);
  EFI_STATUS BsHandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** iface);
  EFI_STATUS BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                  UINTN* noHandles, EFI_HANDLE** buffer);
  EFI_STATUS BsCreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                             const EFI_GUID* eventGroup, EFI_EVENT* event);
  EFI_STATUS BsCloseEvent(EFI_EVENT event);
  EFI_STATUS BsRegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  // Signals every event registered for the protocol (its notify function runs once).
  void SignalProtocolEvents(const EFI_GUID& protocol);
  EFI_STATUS BsInstallConfigurationTable(const EFI_GUID* guid, VOID* table);

  EFI_STATUS RtGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
  EFI_STATUS RtGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS RtSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out);
  EFI_STATUS ReportBootStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                  const EFI_STATUS_CODE_DATA* data);
  EFI_STATUS ValidateBuffer(const VOID* buffer, UINTN size);

  EFI_STATUS SmmIoRead(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer);
  EFI_STATUS SmmIoWrite(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, const VOID* buffer);
  EFI_STATUS SmmMemRead(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer);
  EFI_STATUS SmmMemWrite(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, const VOID* buffer);
  static EFI_STATUS EFIAPI InSmmEntry(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram);
  static EFI_STATUS EFIAPI GetSmstLocationEntry(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst);
  static EFI_STATUS EFIAPI SmmAccessOpen(EFI_SMM_ACCESS2_PROTOCOL* self);
  static EFI_STATUS EFIAPI SmmAccessClose(EFI_SMM_ACCESS2_PROTOCOL* self);
  static EFI_STATUS EFIAPI SmmAccessLock(EFI_SMM_ACCESS2_PROTOCOL* self);
  static EFI_STATUS EFIAPI SmmAccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* size,
                                             EFI_SMRAM_DESCRIPTOR* map);
  static EFI_STATUS EFIAPI ReportSmmStatusCodeEntry(const EFI_SMM_STATUS_CODE_PROTOCOL* self, EFI_STATUS_CODE_TYPE type,
                                             EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                             const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data);

  PortDevice* DeviceFor(uint16_t port);
  void SyncConfigurationTables();
  void SyncSmmConfigurationTables();
  uint8_t* FillFresh(void* p, size_t n) const;

  PlatformOptions options_;
  bool inSmm_ = true;
  size_t slot_ = 0;

  // SMRAM: region 0 is smram_; free ranges by offset; live allocations by address.
  uint8_t* smram_ = nullptr;
  std::map<size_t, size_t> smramFree_;
  std::map<uintptr_t, Allocation> smmLive_;
  std::map<uintptr_t, size_t> imageData_;
  std::map<uintptr_t, Allocation> bootLive_;
  size_t invalidFrees_ = 0;
  bool bootServicesEnded_ = false;
  size_t bootServiceCallsAfterExit_ = 0;
  size_t smmAllocationCount_ = 0;
  std::optional<size_t> smmAllocationsLeft_;
  std::vector<SmramRegion> smramRegions_;
  std::vector<EFI_SMRAM_DESCRIPTOR> smramMap_;
  bool recordBufferValidation_ = false;
  std::vector<BufferValidationCall> bufferValidationCalls_;

  // Tables.
  EFI_SYSTEM_TABLE systemTable_ = {};
  EFI_BOOT_SERVICES bootServices_ = {};
  EFI_RUNTIME_SERVICES runtimeServices_ = {};
  EFI_RUNTIME_SERVICES* smmRuntimeServices_ = nullptr;  // in SMRAM, as image data
  EFI_SMM_SYSTEM_TABLE2 smst_ = {};
  DXE_SERVICES dxeServices_ = {};
  SmmBaseWithOwner smmBase_ = {};
  SmmAccessWithOwner smmAccess_ = {};
  SmmStatusCodeWithOwner smmStatusCode_ = {};
  EFI_STATUS_CODE_PROTOCOL bootStatusCode_ = {};
  BUFFER_VALIDATION_PROTOCOL bufferValidation_ = {};
  SettingOverrideService settingOverrideEntries_ = {};       // the slot's entry points
  SettingOverrideService* settingOverrideService_ = nullptr;  // the published interface, in SMRAM
  SettingOverrides overrides_;
  int imageHandleToken_ = 0;
  int eventProtocolToken_ = 0;  // the interface of the event protocols the Signal* functions install
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  std::vector<EFI_CONFIGURATION_TABLE> smmConfigTables_;
  // Heap copies of each table array; the system tables point into these.
  std::unique_ptr<EFI_CONFIGURATION_TABLE[]> configTableArray_;
  std::unique_ptr<EFI_CONFIGURATION_TABLE[]> smmConfigTableArray_;

  std::vector<ProtocolEntry> smmProtocols_;
  std::vector<ProtocolEntry> bootProtocols_;
  std::vector<std::unique_ptr<int>> handles_;
  std::vector<std::unique_ptr<FirmwareVolume>> firmwareVolumes_;
  std::vector<NotifyEntry> notifies_;
  std::vector<SmiEntry> smiHandlers_;
  std::optional<EFI_STATUS> smiRegisterFailure_;
  EFI_STATUS lastSmiHandlerStatus_ = EFI_NOT_FOUND;
  std::vector<EventEntry> events_;
  std::vector<ProtocolEventEntry> protocolEvents_;
  std::vector<VariableEntry> variables_;
  std::vector<MemorySpace> memorySpaces_;
  std::vector<StatusCodeRecord> statusCodes_;

  HobListBuilder hobs_;
  PmTimer pmTimer_;
  DelayPort delayPort_;
  Cmos cmos_;
  std::unique_ptr<CryptoService> crypto_;
  int readyToBootToken_ = 0;
  std::vector<PortDevice*> ports_;
  std::vector<std::unique_ptr<PortDevice>> ownedPorts_;
};

}  // namespace sim
