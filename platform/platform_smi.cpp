// SMI dispatch: handler registration and SmiManage.
#include "platform/platform.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/platform_internal.h"

namespace sim {

using detail::SameGuid;

// Entries are kept in registration order, which is also the order SmiManage calls them in. A null
// handlerType makes a root handler; its GUID stays zeroed and only the root flag tells it apart.
EFI_STATUS Platform::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                        EFI_HANDLE* dispatchHandle) {
  if (handler == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  // A status set here is returned before anything is stored, so dispatchHandle is left untouched.
  if (smiRegisterFailure_.has_value()) return *smiRegisterFailure_;
  // The handle is the address of a heap int the entry owns, so it stays the same when the vector
  // grows or shifts its entries.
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
  // A handler may register or unregister handlers while it runs, which would invalidate iterators
  // into smiHandlers_, so the matches are copied first. Handlers added meanwhile wait for the next
  // SmiManage call.
  std::vector<std::pair<void*, EFI_SMM_HANDLER_ENTRY_POINT2>> due;
  for (const auto& h : smiHandlers_) {
    const bool matches = handlerType == nullptr ? h.root : (!h.root && SameGuid(h.type, *handlerType));
    if (matches) due.emplace_back(h.token.get(), h.handler);
  }
  bool quiesced = false;
  bool pending = false;
  for (const auto& entry : due) {
    void* token = entry.first;
    const EFI_SMM_HANDLER_ENTRY_POINT2 handler = entry.second;
    // An earlier handler in this run may have unregistered this one, so its token is looked up
    // again before the call.
    const bool present = std::any_of(smiHandlers_.begin(), smiHandlers_.end(),
                                     [&](const SmiEntry& h) { return h.token.get() == token; });
    if (!present) continue;
    const EFI_STATUS status = handler(token, context, commBuffer, commBufferSize);
    // Keeps the raw status, which the return value can hide: a lone quiesced warning is returned
    // as EFI_SUCCESS.
    lastSmiHandlerStatus_ = status;
    // These two statuses end the run at once; after any other status the next handler still gets
    // its turn.
    if (status == EFI_SUCCESS) return EFI_SUCCESS;
    if (status == EFI_INTERRUPT_PENDING) return EFI_INTERRUPT_PENDING;
    if (status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) quiesced = true;
    if (status == EFI_WARN_INTERRUPT_SOURCE_PENDING) pending = true;
  }
  // Quiesced outranks pending whatever the order, so pending followed by quiesced gives
  // EFI_SUCCESS. EFI_NOT_FOUND covers both no match and handlers that returned only other
  // statuses.
  if (quiesced) return EFI_SUCCESS;
  if (pending) return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::DispatchSmi(const EFI_GUID& handlerType, void* commBuffer, size_t* commBufferSize) {
  UINTN size = commBufferSize != nullptr ? *commBufferSize : 0;
  const EFI_STATUS status = SmiManage(&handlerType, nullptr, commBuffer, commBufferSize != nullptr ? &size : nullptr);
  // The size is written back even when the dispatch fails.
  if (commBufferSize != nullptr) *commBufferSize = size;
  return status;
}

EFI_STATUS Platform::DispatchSmi(const EFI_GUID& handlerType, void* commBuffer, size_t commBufferSize) {
  return DispatchSmi(handlerType, commBuffer, &commBufferSize);
}

EFI_STATUS Platform::Communicate(void* commBuffer, size_t* commSize) {
  if (commBuffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* bytes = static_cast<uint8_t*>(commBuffer);
  EFI_SMM_COMMUNICATE_HEADER header;
  std::memcpy(&header, bytes, sizeof header);  // the header may lie at any alignment
  // The first test keeps the subtraction from wrapping, and comparing against the remainder avoids
  // a sum that could overflow.
  if (commSize != nullptr && (*commSize < sizeof header || header.MessageLength > *commSize - sizeof header)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN size = header.MessageLength;
  const EFI_STATUS status = SmiManage(&header.HeaderGuid, nullptr, bytes + sizeof header, &size);
  // Only the length field is rewritten, with the size the handlers left, whatever the status.
  std::memcpy(bytes + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength), &size, sizeof size);
  if (commSize != nullptr) *commSize = sizeof header + size;
  return status;
}

// Root handlers are left out here but included in the overload without arguments.
size_t Platform::SmiHandlerCount(const EFI_GUID& handlerType) const {
  return static_cast<size_t>(std::count_if(smiHandlers_.begin(), smiHandlers_.end(), [&](const SmiEntry& h) {
    return !h.root && SameGuid(h.type, handlerType);
  }));
}

size_t Platform::SmiHandlerCount() const { return smiHandlers_.size(); }

}  // namespace sim
