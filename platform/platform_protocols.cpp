// The SMM and boot-services protocol databases (with the boot-services handle services), the SMM
// protocol notifications and the firmware volumes.
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/firmware_volume.h"
#include "platform/platform_internal.h"

namespace sim {

using detail::SameGuid;

// Without a handle from the caller, the null local one makes the install create a new handle, so
// the same GUID can be installed again this way.
EFI_STATUS Platform::InstallSmmProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE* handle) {
  EFI_HANDLE local = nullptr;
  return SmmInstallProtocolInterface(handle != nullptr ? handle : &local, &guid, EFI_NATIVE_INTERFACE, iface);
}

// Matches GUID and interface on whichever handle carries them, and removes the first match only.
EFI_STATUS Platform::UninstallSmmProtocol(const EFI_GUID& guid, void* iface) {
  for (auto it = smmProtocols_.begin(); it != smmProtocols_.end(); ++it) {
    if (SameGuid(it->guid, guid) && it->iface == iface) {
      smmProtocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The earliest installed entry wins. Null can mean either no entry or an entry with a null
// interface.
void* Platform::FindSmmProtocol(const EFI_GUID& guid) const {
  for (const auto& p : smmProtocols_) {
    if (SameGuid(p.guid, guid)) return p.iface;
  }
  return nullptr;
}

EFI_HANDLE Platform::FindSmmProtocolHandle(const EFI_GUID& guid) const {
  for (const auto& p : smmProtocols_) {
    if (SameGuid(p.guid, guid)) return p.handle;
  }
  return nullptr;
}

size_t Platform::SmmProtocolNotifyCount() const { return notifies_.size(); }

// Adds the entry and then runs the matching notifications synchronously, so their callbacks have
// finished when this returns.
EFI_STATUS Platform::SmmInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                 EFI_INTERFACE_TYPE type, VOID* iface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  if (*handle == nullptr) {
    // A handle is the address of a heap integer, so it stays the same when handles_ grows. Both
    // protocol databases draw their handles from this list.
    handles_.push_back(std::make_unique<int>(0));
    *handle = handles_.back().get();
  }
  for (const auto& p : smmProtocols_) {
    // One handle carries a GUID at most once, but different handles may share it.
    if (p.handle == *handle && SameGuid(p.guid, *protocol)) return EFI_INVALID_PARAMETER;
  }
  // Added before the notifications run, so that a callback can already locate the protocol.
  smmProtocols_.push_back({*protocol, iface, *handle});
  // Notifications may register or cancel others; run the ones present now that are still present.
  std::vector<std::pair<const void*, EFI_SMM_NOTIFY_FN>> due;
  for (const auto& n : notifies_) {
    if (SameGuid(n.guid, *protocol)) due.emplace_back(n.token.get(), n.function);
  }
  // Copied because a callback could change the variable that handle points to.
  const EFI_HANDLE installed = *handle;
  for (const auto& entry : due) {
    const void* token = entry.first;
    const EFI_SMM_NOTIFY_FN function = entry.second;
    const bool present = std::any_of(notifies_.begin(), notifies_.end(),
                                     [&](const NotifyEntry& n) { return n.token.get() == token; });
    // The callback's status is ignored; a failing one neither stops the others nor undoes the
    // install.
    if (present) function(protocol, iface, installed);
  }
  return EFI_SUCCESS;
}

// Handle, GUID and interface must all match. Notifications are not run on removal.
EFI_STATUS Platform::SmmUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* iface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = smmProtocols_.begin(); it != smmProtocols_.end(); ++it) {
    if (it->handle == handle && SameGuid(it->guid, *protocol) && it->iface == iface) {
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
    // A null result is ambiguous, so the list is searched again: a protocol installed with a null
    // interface counts as found.
    const bool installed = std::any_of(smmProtocols_.begin(), smmProtocols_.end(),
                                       [&](const ProtocolEntry& p) { return SameGuid(p.guid, *protocol); });
    return installed ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// A null function cancels a registration, and *registration is then an input holding the token.
// Otherwise it is an output that receives a new token.
EFI_STATUS Platform::SmmRegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                               VOID** registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    for (auto it = notifies_.begin(); it != notifies_.end(); ++it) {
      if (it->token.get() == *registration && SameGuid(it->guid, *protocol)) {
        notifies_.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // The token's heap address identifies the entry even after the vector moves its elements.
  // Protocols installed earlier do not trigger the new notification.
  notifies_.push_back({*protocol, function, std::make_unique<int>(0)});
  *registration = notifies_.back().token.get();
  return EFI_SUCCESS;
}

EFI_STATUS Platform::InstallBootProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE* handle) {
  EFI_HANDLE local = nullptr;
  return BsInstallProtocolInterface(handle != nullptr ? handle : &local, &guid, EFI_NATIVE_INTERFACE, iface);
}

// Goes by GUID alone: if several handles carry it, only the earliest entry is removed.
EFI_STATUS Platform::UninstallBootProtocol(const EFI_GUID& guid) {
  for (auto it = bootProtocols_.begin(); it != bootProtocols_.end(); ++it) {
    if (SameGuid(it->guid, guid)) {
      bootProtocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void* Platform::FindBootProtocol(const EFI_GUID& guid) const {
  for (const auto& p : bootProtocols_) {
    if (SameGuid(p.guid, guid)) return p.iface;
  }
  return nullptr;
}

// Walks the entries itself instead of using FindBootProtocol, so a protocol with a null interface
// is still reported as found.
EFI_STATUS Platform::BsLocateProtocol(const EFI_GUID* protocol, VOID*, VOID** iface) {
  if (protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& p : bootProtocols_) {
    if (SameGuid(p.guid, *protocol)) {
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
  for (const auto& p : bootProtocols_) {
    if (p.handle == *handle && SameGuid(p.guid, *protocol)) return EFI_INVALID_PARAMETER;
  }
  bootProtocols_.push_back({*protocol, iface, *handle});
  // Comes after the entry is stored, so that a notified handler can find the protocol.
  SignalProtocolEvents(*protocol);
  return EFI_SUCCESS;
}

// Tells two failures apart: a handle with other protocols but not this one gives EFI_UNSUPPORTED,
// while a handle with no entry at all gives EFI_INVALID_PARAMETER.
EFI_STATUS Platform::BsHandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** iface) {
  if (handle == nullptr || protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  bool known = false;
  for (const auto& p : bootProtocols_) {
    if (p.handle != handle) continue;
    known = true;
    if (SameGuid(p.guid, *protocol)) {
      *iface = p.iface;
      return EFI_SUCCESS;
    }
  }
  return known ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

// Collects the handles first and allocates only when there are some. The array comes from
// BsAllocatePool, so the caller must release it with BsFreePool and it counts as live boot memory
// until then.
EFI_STATUS Platform::BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID*,
                                          UINTN* noHandles, EFI_HANDLE** buffer) {
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (searchType == ByRegisterNotify) return EFI_UNSUPPORTED;  // boot-services notifications are not modeled
  // A GUID is required for ByProtocol only; AllHandles ignores it.
  if (searchType != AllHandles && (searchType != ByProtocol || protocol == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  for (const auto& p : bootProtocols_) {
    if (searchType == ByProtocol && !SameGuid(p.guid, *protocol)) continue;
    // The list has one entry per protocol, so a handle with three protocols would otherwise appear
    // three times under AllHandles. Handles keep the order of their first matching entry.
    if (std::find(found.begin(), found.end(), p.handle) == found.end()) found.push_back(p.handle);
  }
  *noHandles = 0;
  *buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* pool = nullptr;
  const EFI_STATUS status = BsAllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &pool);
  // The outputs were already set to zero and null, so a failed allocation leaves nothing for the
  // caller to free.
  if (EFI_ERROR(status)) return status;
  std::memcpy(pool, found.data(), found.size() * sizeof(EFI_HANDLE));
  *noHandles = found.size();
  *buffer = static_cast<EFI_HANDLE*>(pool);
  return EFI_SUCCESS;
}

// Each volume is held by pointer, so the returned reference stays valid when more volumes are
// added.
FirmwareVolume& Platform::AddFirmwareVolume() {
  firmwareVolumes_.push_back(std::make_unique<FirmwareVolume>(*this));
  FirmwareVolume& volume = *firmwareVolumes_.back();
  // Starting from null makes the install create a fresh handle, so each volume gets its own.
  EFI_HANDLE handle = nullptr;
  InstallBootProtocol(gEfiFirmwareVolume2ProtocolGuid, volume.Protocol(), &handle);
  volume.handle_ = handle;
  return volume;
}

}  // namespace sim
