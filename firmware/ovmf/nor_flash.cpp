// The NOR flash: the memory BAR of QEMU's shared-memory PCI device (ivshmem-plain), whose backing
// is the host's image file mapped shared. Every program and erase reaches the file as it happens, so
// a VM killed in the middle of a write leaves the file as a power cut leaves a flash part. The part
// behaves as NOR: programming only clears bits, erases set whole 4 KiB blocks to 0xFF, and neither
// works outside write-enable.
//
// The layout (bank count, store size) comes from the host through QEMU's firmware configuration
// device, the file "opt/smmvar/layout" holding "BANKS:STORESIZE:FILESIZE:CRYPTOSIZE" in decimal
// (the file size is the flash BAR's, the last the crypto bridge's, 0 without one).
#include "firmware/ovmf/ovmf_platform.h"

#include "common/bytes.h"
#include "firmware/ovmf/crypto_bridge.h"

namespace ovmf {

namespace {

constexpr UINT16 kPciAddressPort = 0xCF8;
constexpr UINT16 kPciDataPort = 0xCFC;
constexpr UINT16 kSharedMemoryVendor = 0x1AF4;
constexpr UINT16 kSharedMemoryDevice = 0x1110;
constexpr UINT8 kPciCommand = 0x04;
constexpr UINT8 kPciBar2 = 0x18;
// The host puts the flash and the crypto bridge at these PCI device numbers of bus 0.
constexpr UINT32 kFlashDevice = 0x10;
constexpr UINT32 kCryptoDevice = 0x11;
constexpr UINT16 kPciCommandMemory = 0x0002;

constexpr UINT16 kFwCfgSelectorPort = 0x510;
constexpr UINT16 kFwCfgDataPort = 0x511;
constexpr UINT16 kFwCfgFileDirectory = 0x0019;
constexpr CHAR8 kLayoutFile[] = "opt/smmvar/layout";

VOID Out32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }
UINT32 In32(UINT16 port) {
  UINT32 value;
  __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
VOID Out16(UINT16 port, UINT16 value) { __asm__ volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
UINT8 In8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT32 PciAddress(UINT32 bus, UINT32 device, UINT32 reg) {
  return 0x80000000u | (bus << 16) | (device << 11) | (reg & 0xFC);
}
UINT32 PciRead32(UINT32 bus, UINT32 device, UINT32 reg) {
  Out32(kPciAddressPort, PciAddress(bus, device, reg));
  return In32(kPciDataPort);
}
VOID PciWrite32(UINT32 bus, UINT32 device, UINT32 reg, UINT32 value) {
  Out32(kPciAddressPort, PciAddress(bus, device, reg));
  Out32(kPciDataPort, value);
}

UINT32 BigEndian32(const UINT8* b) {
  return (UINT32(b[0]) << 24) | (UINT32(b[1]) << 16) | (UINT32(b[2]) << 8) | b[3];
}

bool ReadDecimal(const CHAR8*& at, const CHAR8* end, UINT64* value) {
  UINT64 v = 0;
  const CHAR8* start = at;
  while (at < end && *at >= '0' && *at <= '9') {
    v = v * 10 + static_cast<UINT64>(*at - '0');
    ++at;
  }
  *value = v;
  return at != start;
}

NorFlash& F() { return P().flash; }

bool InFlash(UINT64 address, UINTN size) {
  const NorFlash& f = F();
  return address >= f.address && size <= f.size && address - f.address <= f.size - size;
}

EFI_STATUS FlashRead(UINT64 address, UINTN size, VOID* destination) {
  if (destination == nullptr || !InFlash(address, size)) return EFI_INVALID_PARAMETER;
  const volatile UINT8* from = F().bytes + (address - F().address);
  UINT8* to = static_cast<UINT8*>(destination);
  for (UINTN i = 0; i < size; ++i) to[i] = from[i];
  return EFI_SUCCESS;
}

EFI_STATUS FlashErase(UINT64 address, UINTN size) {
  NorFlash& f = F();
  if (!f.writeEnabled) return EFI_WRITE_PROTECTED;
  if (size == 0 || !InFlash(address, size)) return EFI_INVALID_PARAMETER;
  const UINT64 first = (address - f.address) / FLASH_BLOCK_SIZE;
  const UINT64 last = (address - f.address + size - 1) / FLASH_BLOCK_SIZE;
  for (UINT64 block = first; block <= last; ++block) {
    volatile UINT8* at = f.bytes + block * FLASH_BLOCK_SIZE;
    for (UINTN i = 0; i < FLASH_BLOCK_SIZE; ++i) at[i] = 0xFF;
    ++f.erases;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FlashWrite(UINT64 address, UINTN size, const VOID* source) {
  NorFlash& f = F();
  if (!f.writeEnabled) return EFI_WRITE_PROTECTED;
  if (source == nullptr || !InFlash(address, size)) return EFI_INVALID_PARAMETER;
  volatile UINT8* to = f.bytes + (address - f.address);
  const UINT8* from = static_cast<const UINT8*>(source);
  for (UINTN i = 0; i < size; ++i) to[i] = static_cast<UINT8>(to[i] & from[i]);
  ++f.programs;
  return EFI_SUCCESS;
}

EFI_STATUS FlashReserved() { return EFI_UNSUPPORTED; }
EFI_STATUS FlashWriteEnable() {
  F().writeEnabled = true;
  return EFI_SUCCESS;
}
EFI_STATUS FlashWriteDisable() {
  F().writeEnabled = false;
  return EFI_SUCCESS;
}

EFI_STATUS GetFlashInterface(FlashInterface** out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  *out = &P().flashInterface;
  return EFI_SUCCESS;
}

// Makes the BAR part of the runtime memory map, so that the OS maps it for the runtime services.
EFI_STATUS MarkRuntime(UINT64 base, UINT64 size) {
  DXE_SERVICES* dxe = P().dxe;
  if (dxe == nullptr) return EFI_NOT_FOUND;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  ZeroMem(&d, sizeof d);
  EFI_STATUS s = dxe->GetMemorySpaceDescriptor(base, &d);
  if (EFI_ERROR(s)) return s;
  s = dxe->SetMemorySpaceCapabilities(base, size, d.Capabilities | EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  if (EFI_ERROR(s)) return s;
  return dxe->SetMemorySpaceAttributes(base, size, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
}

}  // namespace

EFI_STATUS ReadHostLayout(Layout* layout) {
  Out16(kFwCfgSelectorPort, kFwCfgFileDirectory);
  UINT8 countBytes[4];
  for (UINT8& b : countBytes) b = In8(kFwCfgDataPort);
  const UINT32 count = BigEndian32(countBytes);
  for (UINT32 i = 0; i < count && i < 4096; ++i) {
    UINT8 entry[64];
    for (UINT8& b : entry) b = In8(kFwCfgDataPort);
    bool match = true;
    for (UINTN k = 0; k < sizeof kLayoutFile; ++k) match = match && entry[8 + k] == static_cast<UINT8>(kLayoutFile[k]);
    if (!match) continue;
    const UINT32 size = BigEndian32(entry);
    const UINT16 select = static_cast<UINT16>((entry[4] << 8) | entry[5]);
    CHAR8 text[64];
    const UINT32 n = size < sizeof text ? size : sizeof text;
    Out16(kFwCfgSelectorPort, select);
    for (UINT32 k = 0; k < n; ++k) text[k] = static_cast<CHAR8>(In8(kFwCfgDataPort));
    const CHAR8* at = text;
    const CHAR8* end = text + n;
    UINT64 banks = 0;
    UINT64 storeSize = 0;
    UINT64 fileSize = 0;
    UINT64 cryptoSize = 0;
    if (!ReadDecimal(at, end, &banks) || at == end || *at++ != ':' || !ReadDecimal(at, end, &storeSize) ||
        at == end || *at++ != ':' || !ReadDecimal(at, end, &fileSize) || at == end || *at++ != ':' ||
        !ReadDecimal(at, end, &cryptoSize)) {
      return EFI_INVALID_PARAMETER;
    }
    layout->cryptoSize = cryptoSize;
    if ((banks != 1 && banks != 2) || storeSize == 0 || storeSize % FLASH_BLOCK_SIZE != 0 ||
        storeSize * banks > fileSize) {
      return EFI_INVALID_PARAMETER;
    }
    layout->fileSize = fileSize;
    layout->banks = static_cast<UINT32>(banks);
    layout->storeSize = storeSize;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The BAR of the shared-memory device at PCI device `device` of bus 0, decoding and in the runtime
// memory map; 0 when there is none.
static UINT64 MapSharedMemory(UINT32 device, UINT64 size) {
  const UINT32 id = PciRead32(0, device, 0);
  if ((id & 0xFFFF) != kSharedMemoryVendor || (id >> 16) != kSharedMemoryDevice) return 0;
  const UINT32 low = PciRead32(0, device, kPciBar2);
  const UINT32 high = (low & 0x6) == 0x4 ? PciRead32(0, device, kPciBar2 + 4) : 0;
  const UINT64 base = (static_cast<UINT64>(high) << 32) | (low & ~0xFu);
  if (base == 0) return 0;
  const UINT32 command = PciRead32(0, device, kPciCommand);
  PciWrite32(0, device, kPciCommand, (command & 0xFFFF) | kPciCommandMemory);
  const EFI_STATUS s = MarkRuntime(base, size);
  if (EFI_ERROR(s)) DebugHex("smmvar: shared memory not made runtime memory: ", s);
  return base;
}

EFI_STATUS FlashSetUp() {
  Platform& p = P();
  const UINT64 base = MapSharedMemory(kFlashDevice, p.layout.fileSize);
  if (base == 0) return EFI_NOT_FOUND;
  p.flash.bytes = reinterpret_cast<volatile UINT8*>(base);
  p.flash.address = base;
  p.flash.size = p.layout.fileSize;
  DebugHex("smmvar: flash at ", base);
  DebugHex("smmvar: flash size ", p.flash.size);
  p.flashInterface.Read = FlashRead;
  p.flashInterface.Erase = FlashErase;
  p.flashInterface.Write = FlashWrite;
  p.flashInterface.Reserved = FlashReserved;
  p.flashInterface.WriteEnable = FlashWriteEnable;
  p.flashInterface.WriteDisable = FlashWriteDisable;
  p.flashProvider.GetFlashInterface = GetFlashInterface;
  return SmmInstallProtocol(&gFlashProviderProtocolGuid, &p.flashProvider);
}

EFI_STATUS CryptoSetUp() {
  Platform& p = P();
  if (p.layout.cryptoSize == 0) return EFI_NOT_FOUND;
  const UINT64 base = MapSharedMemory(kCryptoDevice, p.layout.cryptoSize);
  if (base == 0) return EFI_NOT_FOUND;
  return CryptoBridgeSetUp(reinterpret_cast<volatile UINT8*>(base), p.layout.cryptoSize);
}

}  // namespace ovmf
