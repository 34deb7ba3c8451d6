// State of this subsystem inside VarDriver: the platform handles the constructor list keeps, the
// certificate arena, the status-code services and the exit-boot-services notification.
#pragma once

#include "common/efi_types.h"
#include "common/pi_tables.h"

struct SmmState {
  // Platform handles kept by the constructor list.
  EFI_HANDLE imageHandle;
  EFI_SYSTEM_TABLE* systemTable;
  EFI_BOOT_SERVICES* bootServices;
  EFI_SMM_BASE2_PROTOCOL* smmBase;
  EFI_SMM_SYSTEM_TABLE2* smst;
  EFI_SMRAM_DESCRIPTOR* smramMap;  // SMM pool block
  UINTN smramMapCount;
  DXE_SERVICES* dxeServices;
  VOID* hobList;  // looked up on first use
  BUFFER_VALIDATION_PROTOCOL* bufferValidation;  // null when the platform has none

  // Certificate arena: one SMM pool block whose header is kept inside the block; null when absent.
  UINT8* certArena;

  // Status codes. libraryInSmm is set once by SmmLibrarySetUp; the SMM protocol is searched only
  // while the set-up window is open.
  BOOLEAN libraryInSmm;
  BOOLEAN statusCodeWindowOpen;
  EFI_SMM_STATUS_CODE_PROTOCOL* smmStatusCode;
  EFI_STATUS_CODE_PROTOCOL* statusCode;

  // Exit boot services: set by the notification the constructor list registers; read by the
  // end-of-boot read-only check of the variable-check layer.
  BOOLEAN BootEndSeen;
  VOID* exitBootServicesRegistration;  // SMM protocol notification, in SMM
  EFI_EVENT exitBootServicesEvent;     // event-group member, outside SMM

  // Set by the peer's end-of-boot request (communication handler); read by the flash layer,
  // SetVariable and GetVariable.
  bool AtRuntime;

  // Index of this instance in the instance-slot table (see instance_slots.h).
  UINTN instanceSlot;
  BOOLEAN hasInstanceSlot;
};
