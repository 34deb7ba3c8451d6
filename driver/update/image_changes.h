// The byte ranges of the NV and volatile store images that changed since they were last taken: every
// write of a store image goes through its StoreAccess, whose operations note what they change here,
// so that the peer's copies can be brought up to date without copying whole images. An operation that
// changes an image as a whole (a reset, a reload from flash, a bank switch) marks the whole image.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

inline constexpr UINT32 IMAGE_CHANGE_RANGES = 8;

enum : UINT8 {
  IMAGE_NV = 0,
  IMAGE_VOLATILE = 1,
  IMAGE_KINDS = 2,
};

// [start, end): offsets from the image's first byte.
struct ImageRange {
  UINT32 start;
  UINT32 end;
};

// Disjoint, non-adjacent ranges, sorted by start; whole: the image changed as a whole (or in more
// places than the ranges hold).
struct ImageChanges {
  bool whole;
  UINT32 count;
  ImageRange ranges[IMAGE_CHANGE_RANGES];
};

// Notes that [address, address + size) of a store image changed; addresses outside the NV and
// volatile images (scratch stores, flash) are not noted.
VOID NoteImageChange(VarDriver* d, const UINT8* address, UINTN size);
// Notes that the image that starts at image changed as a whole.
VOID NoteWholeImageChange(VarDriver* d, const UINT8* image);
// Hands the changes of one image over to the caller and forgets them.
VOID TakeImageChanges(VarDriver* d, UINT8 kind, ImageChanges* out);
