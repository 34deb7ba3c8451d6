/*
 * Runs the hooks around SetVariableCore by one convention: EFI_UNSUPPORTED means that a hook does
 * not claim the request, while another status from a pre-write hook, success or error, becomes the
 * result and keeps the core from running. The Super I/O sequences and the post-write hooks run for
 * refused requests too.
 */
#include "update/set_variable_entry.h"

#include "driver_state.h"

#include "auth/board_hooks.h"
#include "auth/secure_boot.h"
#include "update/set_variable_core.h"
#include "update/set_variable_request.h"
#include "update/super_io_sequence.h"

namespace {

// The setup lock sits above this layer; the driver entry hands it over.
EFI_STATUS SetupLockSlot(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  // A missing lock hook answers like one that declines, so the chain goes on.
  SetVariableHook lock = d->update.setupLockHook;
  return lock != nullptr ? lock(d, name, guid, attributes, dataSize, data) : EFI_UNSUPPORTED;
}

}  // namespace

// Order matters: the first hook to claim a request hides it from those after it.
const SetVariableHook PreWriteHooks[] = {
    SetupLockSlot,  // 1. SetupLockHook (setup lock and password protection)
    SecureBootSetupGuard,
    KeyVariableWriteHook,
    ReadOnlyVariableGuard,
    BootFlowWriteFilter,
    nullptr,
};

const PostSetVariableHook PostWriteHooks[] = {
    SettingOverrideWriteHook,
    nullptr,
};

EFI_STATUS SetVariableEntryWithHooks(VarDriver* d, const SetVariableHook* preHooks,
                                     const PostSetVariableHook* postHooks, CHAR16* name, EFI_GUID* guid,
                                     UINT32 attributes, UINTN dataSize, VOID* data) {
  SuperIoPreWriteSequence(d);
  EFI_STATUS status = CheckSetVariableRequest(d, name, guid, attributes, dataSize, data);
  if (!EFI_ERROR(status)) {
    status = EFI_UNSUPPORTED;
    for (const SetVariableHook* hook = preHooks; *hook != nullptr && status == EFI_UNSUPPORTED; ++hook) {
      status = (*hook)(d, name, guid, attributes, dataSize, data);
    }
    if (status == EFI_UNSUPPORTED) status = SetVariableCore(d, name, guid, attributes, dataSize, data);
  }
  // These hooks see the final status and can end their chain, but their own answers never reach
  // the caller.
  for (const PostSetVariableHook* hook = postHooks; *hook != nullptr; ++hook) {
    if ((*hook)(d, name, guid, attributes, dataSize, data, status) != EFI_UNSUPPORTED) break;
  }
  IoDelayAfterWrite(d);
  SuperIoPostWriteSequence(d);
  return status;
}

EFI_STATUS SetVariableEntry(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                            VOID* data) {
  return SetVariableEntryWithHooks(d, PreWriteHooks, PostWriteHooks, name, guid, attributes, dataSize, data);
}
