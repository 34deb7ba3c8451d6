// State of the start-up inside VarDriver: what the store set-up took (so that teardown gives it
// back) and what it learnt from the NVRAM area HOB.
#pragma once

#include "common/efi_types.h"
#include "common/nvram_area.h"

struct EntryState {
  // The NVRAM area as the HOB described it; hasArea false when the set-up ran without one.
  bool hasArea;
  NvramAreaHobData area;
  UINT32* areaModeWord;  // the mode word inside the HOB, which the service writes back

  // SMRAM pages of the two store images, released by StoreTearDown.
  UINT8* nvImage;
  UINTN nvImagePages;
  UINT8* volatileImage;
  UINTN volatileImagePages;
  bool scratchArea;

  // The flash region that holds the banks (from the memory-space map; 0 and 0 when unknown or when
  // the banks do not lie inside one region). The flash-region check is armed by the driver entry.
  bool flashRegionCheckArmed;
  UINT64 flashRegionBase;
  UINT64 flashRegionLength;

  // Set by the NV store load when the store held no "StdDefaults".
  bool defaultsMissing;
};
