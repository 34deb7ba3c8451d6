// Boot-services events and the firmware events the variable service listens to, the runtime variable services of the boot phase (the peer's hand-over) and
// the DXE services' GCD memory space map (the flash part among it).
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/variable_interfaces.h"
#include "platform/flash_part.h"
#include "platform/platform_internal.h"

namespace sim {

using detail::SameGuid;

namespace {

// Bounds the scan for a terminator in names passed in by callers.
constexpr size_t kMaxVariableNameUnits = 4096;

// Counts units up to the terminator or the limit; a longer name is cut to its first 4096 units.
// The name must not be null, which the callers check.
size_t NameUnits(const CHAR16* name) {
  size_t n = 0;
  while (n < kMaxVariableNameUnits && name[n] != 0) ++n;
  return n;
}

}  // namespace

// ---- Events ----------------------------------------------------------------------------------------

EFI_STATUS Platform::BsCreateEventEx(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, const VOID* context,
                                     const EFI_GUID* eventGroup, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // Other event types may come without a function, which is why the signalling loops test for
  // null.
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && notify == nullptr) return EFI_INVALID_PARAMETER;
  EventEntry entry{eventGroup != nullptr ? *eventGroup : EFI_GUID{}, eventGroup != nullptr, notify, context,
                   std::make_unique<int>(0)};
  *event = entry.token.get();
  // Moving the entry moves only the pointer to the token, so the address already given to the
  // caller stays valid.
  events_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BsCloseEvent(EFI_EVENT event) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->token.get() == event) {
      // A closed event is no longer registered for any protocol.
      std::erase_if(protocolEvents_, [&](const ProtocolEventEntry& r) { return r.event == event; });
      events_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Platform::BsRegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  // Only an event that was created and not yet closed can be registered.
  const bool known = std::any_of(events_.begin(), events_.end(), [&](const EventEntry& e) { return e.token.get() == event; });
  if (!known) return EFI_INVALID_PARAMETER;
  // Entries are not merged: registering the same event twice for a protocol notifies it twice per
  // install.
  protocolEvents_.push_back({*protocol, event, std::make_unique<int>(0)});
  *registration = protocolEvents_.back().token.get();
  return EFI_SUCCESS;
}

// Works in two passes because a handler may create or close events and so change both lists. The
// due events are collected first and each is looked up again before its call, so one closed
// meanwhile is skipped.
void Platform::SignalProtocolEvents(const EFI_GUID& protocol) {
  std::vector<EFI_EVENT> due;
  for (const auto& r : protocolEvents_) {
    if (SameGuid(r.protocol, protocol)) due.push_back(r.event);
  }
  for (EFI_EVENT event : due) {
    auto it = std::find_if(events_.begin(), events_.end(), [&](const EventEntry& e) { return e.token.get() == event; });
    if (it != events_.end() && it->notify != nullptr) it->notify(event, const_cast<void*>(it->context));
  }
}

// Uses the same two passes as SignalProtocolEvents, for the same reason. Events created without a
// group are left out by the hasGroup flag.
void Platform::SignalEventGroup(const EFI_GUID& group) {
  std::vector<void*> due;
  for (const auto& e : events_) {
    if (e.hasGroup && SameGuid(e.group, group)) due.push_back(e.token.get());
  }
  for (void* token : due) {
    auto it = std::find_if(events_.begin(), events_.end(), [&](const EventEntry& e) { return e.token.get() == token; });
    if (it != events_.end() && it->notify != nullptr) it->notify(token, const_cast<void*>(it->context));
  }
}

// The signal is a protocol install, which runs the SMM notifications for that GUID. The token's
// address merely serves as a non-null interface. Each call gets a new handle, so a repeated signal
// is not refused as a duplicate.
EFI_STATUS Platform::SignalSmmReadyToLock() {
  return InstallSmmProtocol(gEfiSmmReadyToLockProtocolGuid, &eventProtocolToken_);
}

void Platform::SignalReadyToBoot() { InstallSmmProtocol(gEfiSmmReadyToBootProtocolGuid, &eventProtocolToken_); }

void Platform::SignalExitBootServices() {
  SignalEventGroup(gEfiEventExitBootServicesGuid);
  InstallSmmProtocol(gEfiSmmExitBootServicesProtocolGuid, &eventProtocolToken_);
  bootServicesEnded_ = true;
}

// ---- Runtime variables (boot-phase hand-over) ------------------------------------------------------

void Platform::SetFirmwareVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                   std::vector<uint8_t> data) {
  // Replaces an existing variable in place, so there is one entry per name and GUID and its
  // position in the enumeration is kept.
  for (auto& v : variables_) {
    if (v.name == name && SameGuid(v.guid, guid)) {
      v.attributes = attributes;
      v.data = std::move(data);
      return;
    }
  }
  variables_.push_back({name, guid, attributes, std::move(data)});
}

void Platform::RemoveFirmwareVariable(const std::u16string& name, const EFI_GUID& guid) {
  variables_.erase(std::remove_if(variables_.begin(), variables_.end(),
                                  [&](const VariableEntry& v) { return v.name == name && SameGuid(v.guid, guid); }),
                   variables_.end());
}

// A call with size 0 can ask for the length: for a 12-byte variable it stores 12 and returns
// EFI_BUFFER_TOO_SMALL, leaving attributes and data untouched.
EFI_STATUS Platform::RtGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string wanted(name, NameUnits(name));
  for (const auto& v : variables_) {
    if (v.name != wanted || !SameGuid(v.guid, *guid)) continue;
    if (*dataSize < v.data.size()) {
      *dataSize = v.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // Reached only when the size suffices; a null buffer is then acceptable only for an empty
    // variable.
    if (data == nullptr && !v.data.empty()) return EFI_INVALID_PARAMETER;
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *dataSize = v.data.size();
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Keeps no state between calls: the caller's name and GUID are the cursor, and an empty name
// starts from the first variable. If the current variable was removed in between, the cursor is no
// longer found and the call returns EFI_INVALID_PARAMETER.
EFI_STATUS Platform::RtGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t next = 0;
  if (name[0] != 0) {
    const std::u16string current(name, NameUnits(name));
    auto it = std::find_if(variables_.begin(), variables_.end(), [&](const VariableEntry& v) {
      return v.name == current && SameGuid(v.guid, *guid);
    });
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(it - variables_.begin()) + 1;
  }
  if (next >= variables_.size()) return EFI_NOT_FOUND;
  const VariableEntry& v = variables_[next];
  // In bytes and with the terminator: a name of 4 units needs 10.
  const size_t needed = (v.name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Name and GUID are both replaced, since the next call searches for the pair. The size shrinks
  // to the bytes used, so a caller must restore its capacity before calling again.
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::RtSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string key(name, NameUnits(name));
  // Empty data or zero attributes mean deletion.
  if (dataSize == 0 || attributes == 0) {
    const size_t before = variables_.size();
    RemoveFirmwareVariable(key, *guid);
    // RemoveFirmwareVariable returns nothing, so the change in count shows whether the variable
    // existed.
    return variables_.size() != before ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  SetFirmwareVariable(key, *guid, attributes, std::vector<uint8_t>(bytes, bytes + dataSize));
  return EFI_SUCCESS;
}

// ---- DXE services ----------------------------------------------------------------------------------

void Platform::AddMemorySpace(uint64_t base, uint64_t length, uint32_t gcdType, uint64_t attributes,
                              uint64_t capabilities) {
  // Works with the last byte so that a space may end exactly at the top of the address space: base
  // 0xFFFFFFFFFFFFF000 with length 0x1000 is accepted, with 0x1001 it wraps and is refused.
  if (length == 0 || base + (length - 1) < base) throw std::invalid_argument("memory space empty or wrapping");
  for (const auto& m : memorySpaces_) {
    // Both ends are inclusive, so neighbours may touch: a space ending at 0x1FFF does not collide
    // with one starting at 0x2000.
    if (base <= m.base + (m.length - 1) && m.base <= base + (length - 1)) {
      throw std::invalid_argument("memory space overlaps one already described");
    }
  }
  memorySpaces_.push_back({base, length, capabilities, attributes, gcdType});
}

// The runtime attribute is listed as a capability only; the space starts out with just the
// uncached one set.
void Platform::AddFlashMemorySpace(const FlashPart& part) {
  AddMemorySpace(part.Base(), part.Size(), EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC,
                 EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
}

EFI_STATUS Platform::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& m : memorySpaces_) {
    // Subtracting the base avoids computing an end that could wrap. AddMemorySpace refuses
    // overlaps, so at most one of the spaces it added can match.
    if (address >= m.base && address - m.base < m.length) {
      *out = {m.base, m.length, m.capabilities, m.attributes, m.type, nullptr, nullptr};
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace sim
