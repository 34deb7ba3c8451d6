// UEFI device paths and load options as a PC's boot variables hold them (Boot####, ConIn, ConOut):
// a builder for the nodes a PC's boot entries use, each in its standard binary encoding (type,
// subtype, 16-bit length, then the node's fields, little-endian), and their text form for people.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/guid.h"

namespace smmvar {

inline constexpr uint32_t kLoadOptionActive = 0x00000001;  // LOAD_OPTION_ACTIVE

class DevicePath {
 public:
  // ACPI device path nodes: PciRoot(uid) is the PNP0A03 host bridge; Acpi(PNP<id>,uid) any PNP device.
  DevicePath& PciRoot(uint32_t uid);
  DevicePath& AcpiPnp(uint16_t pnpId, uint32_t uid);
  DevicePath& AcpiAdr(uint32_t adr);
  DevicePath& Pci(uint8_t device, uint8_t function);
  DevicePath& Sata(uint16_t hbaPort, uint16_t portMultiplierPort, uint16_t lun);
  DevicePath& Mac(const std::array<uint8_t, 6>& address, uint8_t interfaceType);
  // IPv4 with every address 0.0.0.0 and the address from DHCP, as a PXE boot entry carries it.
  DevicePath& Ipv4Dhcp();
  // HD(partition,GPT,signature,start,size): a GPT partition, start and size in blocks.
  DevicePath& GptPartition(uint32_t partition, const EFI_GUID& signature, uint64_t startLba, uint64_t sizeLba);
  DevicePath& FilePath(const std::u16string& path);
  // The path's bytes with the End node behind them.
  std::vector<uint8_t> Bytes() const;

 private:
  DevicePath& Node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& fields);
  std::vector<uint8_t> bytes_;
};

// EFI_LOAD_OPTION: attributes, the file-path list length, the description (UTF-16 with its
// terminator), the device path; no optional data.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::u16string& description, const DevicePath& path);

// "PciRoot(0x0)/Pci(0x1F,0x2)/...": the text form of the nodes this file builds; other nodes as
// Path(type,subtype,hex), a node that does not fit as "<damaged>". Stops at the End node.
std::string DevicePathText(const uint8_t* bytes, size_t size);
// "active "UEFI OS" PciRoot(0x0)/...", or an empty string when data is not a load option.
std::string LoadOptionText(const std::vector<uint8_t>& data);

}  // namespace smmvar
