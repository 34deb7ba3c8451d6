#include "smmvar/device_path.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "smmvar/variable_text.h"

namespace smmvar {

namespace {

// Node types and subtypes of the UEFI device path protocol.
constexpr uint8_t kHardwareType = 0x01, kPciSubtype = 0x01;
constexpr uint8_t kAcpiType = 0x02, kAcpiSubtype = 0x01, kAcpiAdrSubtype = 0x03;
constexpr uint8_t kMessagingType = 0x03, kSataSubtype = 0x12, kMacSubtype = 0x0B, kIpv4Subtype = 0x0C;
constexpr uint8_t kMediaType = 0x04, kHardDriveSubtype = 0x01, kFilePathSubtype = 0x04;
constexpr uint8_t kEndType = 0x7F, kEndEntireSubtype = 0xFF;
constexpr size_t kNodeHeaderSize = 4;
constexpr size_t kMacAddressBytes = 32;  // the node's field; an Ethernet address fills the first 6
constexpr size_t kEthernetAddressBytes = 6;
constexpr size_t kIpv4FieldsSize = 23;   // addresses, ports, protocol, origin, gateway and mask
constexpr uint8_t kGptPartitionFormat = 0x02, kGuidSignature = 0x02;
// EISA ID of the "PNP" vendor in an ACPI _HID, and the PCI host bridge's device id.
constexpr uint32_t kPnpVendor = 0x41D0;
constexpr uint16_t kPciHostBridge = 0x0A03;
constexpr size_t kLoadOptionHeaderSize = 6;  // attributes and file-path list length

// Little-endian, byte by byte (g++ 12 at -O3 misreads an insert of a small array as an overflow).
void AppendLe(std::vector<uint8_t>& out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append16(std::vector<uint8_t>& out, uint16_t v) { AppendLe(out, v, 2); }
void Append32(std::vector<uint8_t>& out, uint32_t v) { AppendLe(out, v, 4); }
void Append64(std::vector<uint8_t>& out, uint64_t v) { AppendLe(out, v, 8); }
// Units are copied as they are, surrogates included. The terminator is written even for empty
// text, and LoadOptionText needs it to find where the description ends.
void AppendUtf16(std::vector<uint8_t>& out, const std::u16string& text) {
  for (char16_t c : text) Append16(out, c);
  Append16(out, 0);
}

// Every value is widened to unsigned long long, so formats must use the ll length; values the
// format does not name are ignored. Output is cut at 63 characters, so longer texts are joined
// from several calls.
std::string Format(const char* format, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

std::string Ipv4Text(const uint8_t* a) { return Format("%llu.%llu.", a[0], a[1]) + Format("%llu.%llu", a[2], a[3]); }

// The low half of hid is the vendor, the high half the device number: 0x0A0341D0 gives PciRoot,
// 0x050141D0 gives PNP0501, and another vendor is printed as the whole 32-bit number.
std::string AcpiText(uint32_t hid, uint32_t uid) {
  if ((hid & 0xFFFF) == kPnpVendor && (hid >> 16) == kPciHostBridge) return Format("PciRoot(0x%llX)", uid);
  if ((hid & 0xFFFF) == kPnpVendor) return Format("Acpi(PNP%04llX,0x%llX)", hid >> 16, uid);
  return Format("Acpi(0x%08llX,0x%llX)", hid, uid);
}

// The text of one node's fields (p, n bytes after the header); empty when the node is not one of ours
// or its length does not fit its kind.
std::string NodeText(uint8_t type, uint8_t subtype, const uint8_t* p, size_t n) {
  if (type == kHardwareType && subtype == kPciSubtype && n == 2) return Format("Pci(0x%llX,0x%llX)", p[1], p[0]);
  if (type == kAcpiType && subtype == kAcpiSubtype && n == 8) return AcpiText(ReadLe32(p), ReadLe32(p + 4));
  if (type == kAcpiType && subtype == kAcpiAdrSubtype && n >= 4) return Format("AcpiAdr(0x%llX)", ReadLe32(p));
  if (type == kMessagingType && subtype == kSataSubtype && n == 6) {
    return Format("Sata(0x%llX,0x%llX,0x%llX)", ReadLe16(p), ReadLe16(p + 2), ReadLe16(p + 4));
  }
  if (type == kMessagingType && subtype == kMacSubtype && n == kMacAddressBytes + 1) {
    std::string mac;
    for (size_t i = 0; i < kEthernetAddressBytes; ++i) mac += Format("%02llX", p[i]);
    return "MAC(" + mac + Format(",0x%llX)", p[kMacAddressBytes]);
  }
  if (type == kMessagingType && subtype == kIpv4Subtype && n == kIpv4FieldsSize) {
    // Remote address, protocol, address origin, local address, gateway, subnet mask.
    return "IPv4(" + Ipv4Text(p + 4) + Format(",0x%llX,", ReadLe16(p + 12)) + (p[14] != 0 ? "Static," : "DHCP,") +
           Ipv4Text(p) + "," + Ipv4Text(p + 15) + "," + Ipv4Text(p + 19) + ")";
  }
  if (type == kMediaType && subtype == kHardDriveSubtype && n == 38 && p[36] == kGptPartitionFormat &&
      p[37] == kGuidSignature) {
    EFI_GUID signature;
    std::memcpy(&signature, p + 20, sizeof signature);
    return Format("HD(%llu,GPT,", ReadLe32(p)) + GuidText(signature) +
           Format(",0x%llX,0x%llX)", ReadLe64(p + 4), ReadLe64(p + 12));
  }
  if (type == kMediaType && subtype == kFilePathSubtype && n % 2 == 0) {
    std::u16string path;
    for (size_t i = 0; i + 1 < n && ReadLe16(p + i) != 0; i += 2) path.push_back(static_cast<char16_t>(ReadLe16(p + i)));
    return NameText(path);
  }
  return "";
}

}  // namespace

// The length field counts the header as well: the two field bytes of a Pci node give length 6.
// Returning *this lets calls be chained.
DevicePath& DevicePath::Node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& fields) {
  bytes_.push_back(type);
  bytes_.push_back(subtype);
  Append16(bytes_, static_cast<uint16_t>(kNodeHeaderSize + fields.size()));
  bytes_.insert(bytes_.end(), fields.begin(), fields.end());
  return *this;
}

DevicePath& DevicePath::PciRoot(uint32_t uid) {
  std::vector<uint8_t> f;
  Append32(f, static_cast<uint32_t>(kPciHostBridge) << 16 | kPnpVendor);
  Append32(f, uid);
  return Node(kAcpiType, kAcpiSubtype, f);
}

// The id goes in the upper half: 0x0501 becomes 0x050141D0, stored as D0 41 01 05. With 0x0A03 the
// node is the same as that of PciRoot.
DevicePath& DevicePath::AcpiPnp(uint16_t pnpId, uint32_t uid) {
  std::vector<uint8_t> f;
  Append32(f, static_cast<uint32_t>(pnpId) << 16 | kPnpVendor);
  Append32(f, uid);
  return Node(kAcpiType, kAcpiSubtype, f);
}

DevicePath& DevicePath::AcpiAdr(uint32_t adr) {
  std::vector<uint8_t> f;
  Append32(f, adr);
  return Node(kAcpiType, kAcpiAdrSubtype, f);
}

DevicePath& DevicePath::Pci(uint8_t device, uint8_t function) { return Node(kHardwareType, kPciSubtype, {function, device}); }

DevicePath& DevicePath::Sata(uint16_t hbaPort, uint16_t portMultiplierPort, uint16_t lun) {
  std::vector<uint8_t> f;
  Append16(f, hbaPort);
  Append16(f, portMultiplierPort);
  Append16(f, lun);
  return Node(kMessagingType, kSataSubtype, f);
}

// The address is padded with zeros to 32 bytes so that the interface type lands at offset 32,
// where NodeText reads it.
DevicePath& DevicePath::Mac(const std::array<uint8_t, 6>& address, uint8_t interfaceType) {
  std::vector<uint8_t> f(kMacAddressBytes, 0);
  std::memcpy(f.data(), address.data(), address.size());
  f.push_back(interfaceType);
  return Node(kMessagingType, kMacSubtype, f);
}

DevicePath& DevicePath::Ipv4Dhcp() {
  // Local and remote address, local and remote port, protocol, StaticIpAddress = 0, gateway, mask.
  return Node(kMessagingType, kIpv4Subtype, std::vector<uint8_t>(kIpv4FieldsSize, 0));
}

// The signature follows both block numbers here, although the text form shows it before them.
// Together the fields take 38 bytes, the length NodeText tests for.
DevicePath& DevicePath::GptPartition(uint32_t partition, const EFI_GUID& signature, uint64_t startLba, uint64_t sizeLba) {
  std::vector<uint8_t> f;
  Append32(f, partition);
  Append64(f, startLba);
  Append64(f, sizeLba);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(&signature);
  f.insert(f.end(), s, s + sizeof signature);
  f.push_back(kGptPartitionFormat);
  f.push_back(kGuidSignature);
  return Node(kMediaType, kHardDriveSubtype, f);
}

DevicePath& DevicePath::FilePath(const std::u16string& path) {
  std::vector<uint8_t> f;
  AppendUtf16(f, path);
  return Node(kMediaType, kFilePathSubtype, f);
}

// Works on a copy, so bytes_ never holds an End node and more nodes can be added after a call.
std::vector<uint8_t> DevicePath::Bytes() const {
  std::vector<uint8_t> out = bytes_;
  out.insert(out.end(), {kEndType, kEndEntireSubtype, static_cast<uint8_t>(kNodeHeaderSize), 0});
  return out;
}

// The stored path length includes the End node: PciRoot and Pci take 12 + 6 bytes, and the End
// node makes it 22.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::u16string& description, const DevicePath& path) {
  const std::vector<uint8_t> pathBytes = path.Bytes();
  std::vector<uint8_t> out;
  Append32(out, attributes);
  Append16(out, static_cast<uint16_t>(pathBytes.size()));
  AppendUtf16(out, description);
  out.insert(out.end(), pathBytes.begin(), pathBytes.end());
  return out;
}

std::string DevicePathText(const uint8_t* bytes, size_t size) {
  std::string text;
  for (size_t at = 0; at < size;) {
    // Fewer than four bytes left count as length 0, which the next test reports as damaged. That
    // test also ensures that at advances by at least a header and never passes size.
    const size_t length = size - at >= kNodeHeaderSize ? ReadLe16(bytes + at + 2) : 0;
    if (length < kNodeHeaderSize || length > size - at) return text + (text.empty() ? "" : "/") + "<damaged>";
    const uint8_t type = bytes[at], subtype = bytes[at + 1];
    // Only the subtype that ends the entire path stops the walk; other end nodes are printed in
    // the Path form.
    if (type == kEndType && subtype == kEndEntireSubtype) break;
    std::string node = NodeText(type, subtype, bytes + at + kNodeHeaderSize, length - kNodeHeaderSize);
    if (node.empty()) {
      node = Format("Path(%llu,%llu,", type, subtype) +
             HexText(std::vector<uint8_t>(bytes + at + kNodeHeaderSize, bytes + at + length)) + ")";
    }
    text += (text.empty() ? "" : "/") + node;
    at += length;
  }
  return text;
}

std::string LoadOptionText(const std::vector<uint8_t>& data) {
  if (data.size() < kLoadOptionHeaderSize) return "";
  const uint32_t attributes = ReadLe32(data.data());
  const size_t pathLength = ReadLe16(data.data() + 4);
  std::u16string description;
  size_t at = kLoadOptionHeaderSize;
  for (; at + 1 < data.size() && ReadLe16(data.data() + at) != 0; at += 2) {
    description.push_back(static_cast<char16_t>(ReadLe16(data.data() + at)));
  }
  at += 2;  // the terminator
  if (at > data.size() || pathLength > data.size() - at) return "";
  return std::string((attributes & kLoadOptionActive) != 0 ? "active" : "inactive") + " \"" +
         NameText(description) + "\" " + DevicePathText(data.data() + at, pathLength);
}

}  // namespace smmvar
