// State of the setup lock inside VarDriver: the lock as this instance last saw or set it, the failed
// verifications, the published tables and events, and what the driver entry hands over.
#pragma once

#include "common/efi_types.h"
#include "common/pi_tables.h"
#include "common/setup_password.h"

struct VarDriver;

struct SetupLockState {
  bool attached;             // the driver entry has handed over what the lock needs
  bool settingsLoaded;
  SetupPasswordSettings settings;
  UINT8 SetupLockSwitch;     // "Setup" byte 3208; 0xFF: not read yet
  UINT8 LockFilterSwitch;    // 0 switches the write filter off; published in place by its table
  bool SetupLockSuspended;   // set through SetupLockControl
  bool NvLocked;             // the SMM instance's lock state (the boot-time instance's: as last answered)
  bool startStateTaken;      // the SMM instance took its start state from the password store
  bool RuntimeLockDone;
  bool EventsRegistered;
  bool ControlTablePublished;
  bool SwitchTablePublished;
  UINT16 FailedPasswordCount;
  UINT64 MailboxValue;
  // True while the boot-time instance's own lock or unlock request is under way.
  bool ownMailboxWrite;
  UINT64 controlCell;        // the gSetupLockControlGuid table: the address of SetupLockControl
  EFI_RUNTIME_SERVICES* runtimeServices;  // the instance's runtime services (lock and unlock writes)
  EFI_EVENT events[3];
  VOID* registrations[3];
};
