#include "platform/nvram_update_client.h"

#include <cstring>

#include "common/pi_tables.h"
#include "platform/platform.h"

namespace sim {

// The protocol's two slots, in their order; each takes the protocol first.
struct NvramUpdateClient::Protocol {
  EFI_STATUS(EFIAPI* MergeIntoImage)(Protocol* self, VOID* image, UINT64 size, BOOLEAN replace);
  EFI_STATUS(EFIAPI* SwitchNvramRegion)(Protocol* self, UINT64 mainBank, UINT64 backupBank, UINT64 size);
};

// Turns a failed lookup into null, which the callers report as EFI_NOT_FOUND.
NvramUpdateClient::Protocol* NvramUpdateClient::Locate() const {
  void* iface = nullptr;
  if (EFI_ERROR(platform_.Smst()->SmmLocateProtocol(&kNvramUpdateProtocolName, nullptr, &iface))) return nullptr;
  return static_cast<Protocol*>(iface);
}

bool NvramUpdateClient::Located() const { return Locate() != nullptr; }

EFI_STATUS NvramUpdateClient::MergeAt(void* image, uint64_t size, bool replace) {
  Protocol* protocol = Locate();
  if (protocol == nullptr) return EFI_NOT_FOUND;
  return protocol->MergeIntoImage(protocol, image, size, replace ? 1 : 0);
}

EFI_STATUS NvramUpdateClient::Merge(std::vector<uint8_t>& image, bool replace) {
  // Checked before allocating, so a missing protocol is reported ahead of a pool shortage.
  if (Locate() == nullptr) return EFI_NOT_FOUND;
  EFI_SMM_SYSTEM_TABLE2* smst = platform_.Smst();
  void* buffer = nullptr;
  // An empty image still gets a one-byte allocation, while the size passed to the protocol stays
  // 0.
  if (EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, image.empty() ? 1 : image.size(), &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!image.empty()) std::memcpy(buffer, image.data(), image.size());
  EFI_STATUS s = MergeAt(buffer, image.size(), replace);
  // Copied back whatever the status, and before the buffer is freed. The vector keeps its length.
  if (!image.empty()) std::memcpy(image.data(), buffer, image.size());
  smst->SmmFreePool(buffer);
  return s;
}

EFI_STATUS NvramUpdateClient::Switch(uint64_t mainBank, uint64_t backupBank, uint64_t size) {
  Protocol* protocol = Locate();
  if (protocol == nullptr) return EFI_NOT_FOUND;
  return protocol->SwitchNvramRegion(protocol, mainBank, backupBank, size);
}

}  // namespace sim
