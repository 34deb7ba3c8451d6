// A firmware volume as the boot phase exposes it: EFI_FIRMWARE_VOLUME2_PROTOCOL on a boot-services
// handle of its own, holding files made of typed sections. ReadSection serves them; with *Buffer null
// it takes the buffer from the platform's boot-services pool (a counted allocation the caller frees).
// Volumes are made by Platform::AddFirmwareVolume and live as long as the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/pi_tables.h"

namespace sim {

class Platform;

class FirmwareVolume {
 public:
  explicit FirmwareVolume(Platform& platform);
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  // Appends a section to a file, creating the file with its first section.
  FirmwareVolume& AddSection(const EFI_GUID& file, EFI_SECTION_TYPE type, std::vector<uint8_t> bytes);
  // A file whose only section is one raw section.
  FirmwareVolume& AddRawFile(const EFI_GUID& file, std::vector<uint8_t> bytes);

  // From now on every ReadSection answers `status` and hands out nothing; nullopt: serve again.
  void FailReadSection(std::optional<EFI_STATUS> status) { readSectionFailure_ = status; }
  size_t ReadSectionCalls() const { return readSectionCalls_; }

  EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol() { return &protocol_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  friend class Platform;  // installs the protocol and hands the volume its handle

  struct Section {
    EFI_SECTION_TYPE type;
    std::vector<uint8_t> bytes;
  };
  struct File {
    EFI_GUID name;
    std::vector<Section> sections;
  };
  struct ProtocolWithOwner {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    FirmwareVolume* owner;
  };

  static FirmwareVolume* Owner(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self);
  static EFI_STATUS EFIAPI ReadSectionEntry(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* nameGuid,
                                     EFI_SECTION_TYPE sectionType, UINTN sectionInstance, VOID** buffer,
                                     UINTN* bufferSize, UINT32* authenticationStatus);
  EFI_STATUS ReadSection(const EFI_GUID& name, EFI_SECTION_TYPE type, UINTN instance, VOID** buffer,
                         UINTN* bufferSize, UINT32* authenticationStatus);
  const Section* FindSection(const EFI_GUID& name, EFI_SECTION_TYPE type, UINTN instance) const;

  Platform& platform_;
  ProtocolWithOwner protocol_ = {};
  EFI_HANDLE handle_ = nullptr;
  std::vector<File> files_;
  std::optional<EFI_STATUS> readSectionFailure_;
  size_t readSectionCalls_ = 0;
};

}  // namespace sim
