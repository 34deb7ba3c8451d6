// The byte ranges of the NV and volatile store images that changed since they were last taken: every
// write of a store image goes through its StoreAccess, whose operations note what they change here,
// so that the peer's copies can be brought up to date without copying whole images. An operation that
// changes an image as a whole (a reset, a reload from flash, a bank switch) marks the whole image.
#pragma once

#include "common/efi_types.h"

struct VarDriver;
struct VarStoreInfo;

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

// What is known of a store image's free space between two full checks of it. A full check
// (StoreFreeSpaceClean) proves every byte of [from, to) erased and no link of the store pointing at or
// past from; the notes above then keep the range true: a change that starts at from (the record the
// write path appends at the end) moves from past it, one that ends at to (the next GUID-table entry)
// moves to below it, and any other change inside the range, a failed flash operation or a change of
// the whole image forgets it, so that the next write checks the whole free space again. Links are
// programmed only to records already written, below from.
struct KnownCleanSpace {
  const UINT8* image;  // the image the range belongs to; null: nothing known
  UINT64 from;         // offsets from image
  UINT64 to;
};

// True when a record may be appended at the store's end in place (what StoreFreeSpaceClean answers),
// in constant time while the range known clean is exactly the store's free space; otherwise it runs
// the full check and, when it passes, remembers the free space as known clean.
bool StoreReadyForAppend(VarDriver* d, const VarStoreInfo* store);
// Forgets what is known of the free space of the image address lies in (after a failed flash
// operation, or a change the notes above do not see).
VOID ForgetKnownCleanSpace(VarDriver* d, const UINT8* address);
