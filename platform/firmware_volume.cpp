#include "platform/firmware_volume.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace sim {

using detail::SameGuid;

namespace {

// The volume serves sections only; the other operations are not part of what the platform models.
EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, VOID**, UINTN*, EFI_FV_FILETYPE*,
                    EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA*) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                       EFI_FV_FILE_ATTRIBUTES*, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

FirmwareVolume::FirmwareVolume(Platform& platform) : platform_(platform) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL& p = protocol_.protocol;
  p.GetVolumeAttributes = &GetVolumeAttributes;
  p.SetVolumeAttributes = &SetVolumeAttributes;
  p.ReadFile = &ReadFile;
  p.ReadSection = &ReadSectionEntry;
  p.WriteFile = &WriteFile;
  p.GetNextFile = &GetNextFile;
  p.KeySize = 0;
  p.ParentHandle = nullptr;
  p.GetInfo = &GetInfo;
  p.SetInfo = &SetInfo;
  // The table points back at this object, so a volume has to stay at one address while callers
  // hold the protocol.
  protocol_.owner = this;
}

FirmwareVolume& FirmwareVolume::AddSection(const EFI_GUID& file, EFI_SECTION_TYPE type, std::vector<uint8_t> bytes) {
  for (File& f : files_) {
    if (SameGuid(f.name, file)) {
      f.sections.push_back({type, std::move(bytes)});
      return *this;
    }
  }
  // The new file goes in empty and the bytes are moved in afterwards, because an initializer list
  // would copy them.
  files_.push_back({file, {}});
  files_.back().sections.push_back({type, std::move(bytes)});
  return *this;
}

// A name that is already present gains one more raw section; its earlier ones stay.
FirmwareVolume& FirmwareVolume::AddRawFile(const EFI_GUID& file, std::vector<uint8_t> bytes) {
  return AddSection(file, EFI_SECTION_RAW, std::move(bytes));
}

// The cast holds because protocol is the first member of ProtocolWithOwner, so both share one
// address. It needs the table embedded in a volume: a bare copy of the protocol struct has no
// owner behind it.
FirmwareVolume* FirmwareVolume::Owner(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self) {
  return self != nullptr ? reinterpret_cast<const ProtocolWithOwner*>(self)->owner : nullptr;
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSectionEntry(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* nameGuid,
                                            EFI_SECTION_TYPE sectionType, UINTN sectionInstance, VOID** buffer,
                                            UINTN* bufferSize, UINT32* authenticationStatus) {
  FirmwareVolume* volume = Owner(self);
  if (volume == nullptr || nameGuid == nullptr || buffer == nullptr || bufferSize == nullptr ||
      authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return volume->ReadSection(*nameGuid, sectionType, sectionInstance, buffer, bufferSize, authenticationStatus);
}

// Instances count from 0 among the matching sections only. In a file with raw, PE32, raw, asking
// for raw instance 1 gives the third section, while EFI_SECTION_ALL instance 1 gives the PE32 one.
const FirmwareVolume::Section* FirmwareVolume::FindSection(const EFI_GUID& name, EFI_SECTION_TYPE type,
                                                           UINTN instance) const {
  for (const File& f : files_) {
    if (!SameGuid(f.name, name)) continue;
    for (const Section& s : f.sections) {
      if (type != EFI_SECTION_ALL && s.type != type) continue;
      if (instance-- == 0) return &s;
    }
    // AddSection keeps one entry per name, so no later file can match.
    return nullptr;
  }
  return nullptr;
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID& name, EFI_SECTION_TYPE type, UINTN instance, VOID** buffer,
                                       UINTN* bufferSize, UINT32* authenticationStatus) {
  // Counted first, so injected failures and missing sections are included; calls refused in
  // ReadSectionEntry are not.
  ++readSectionCalls_;
  if (readSectionFailure_) return *readSectionFailure_;
  const Section* section = FindSection(name, type, instance);
  if (section == nullptr) return EFI_NOT_FOUND;
  const size_t size = section->bytes.size();
  *authenticationStatus = 0;
  if (*buffer == nullptr) {
    VOID* fresh = nullptr;
    if (EFI_ERROR(platform_.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, size, &fresh))) {
      return EFI_OUT_OF_RESOURCES;
    }
    // An empty vector may return a null data pointer, which memcpy must not get even for zero
    // bytes.
    if (size != 0) std::memcpy(fresh, section->bytes.data(), size);
    *buffer = fresh;
    *bufferSize = size;
    return EFI_SUCCESS;
  }
  // A caller's buffer that is too small gets the section truncated and the size it needs.
  const size_t copied = std::min<size_t>(*bufferSize, size);
  if (copied != 0) std::memcpy(*buffer, section->bytes.data(), copied);
  // Must be taken before *bufferSize is overwritten. A 16-byte buffer for a 40-byte section gets
  // 16 bytes, a size of 40 and the warning, which EFI_ERROR does not treat as an error.
  const bool truncated = *bufferSize < size;
  *bufferSize = size;
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace sim
