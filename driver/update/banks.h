// Main and backup bank selection of the flash-backed NV store. Each bank starts with a firmware-volume
// header and an FFS file header whose State byte records the bank's state; the states decide which
// bank a start uses, and they only ever move by clearing bits.
#pragma once

#include "common/efi_types.h"

struct VarDriver;
struct VarStoreInfo;
struct StoreAccess;

// Bytes of each bank read to choose between them. The header layout (FV length, signature, header
// length, FFS file header with its State byte) is that of update/store_header.h.
inline constexpr UINT32 BANK_PROBE_SIZE = 256;

// Bank states: the inverted stored State byte; a stored 0xFF (erased) or an unreadable header is
// BANK_STATE_INVALID.
inline constexpr UINT8 BANK_STATE_INVALID = 32;
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;
inline constexpr UINT8 BANK_STATE_UNUSABLE_BITS = 0xE0;  // EFI_FILE_HEADER_INVALID and the two bits above

// Stored State bytes this driver produces.
inline constexpr UINT8 BANK_STORED_ERASED = 0xFF;
inline constexpr UINT8 BANK_STORED_UNDER_CONSTRUCTION = 0xFC;  // state 0x03
inline constexpr UINT8 BANK_STORED_DATA_VALID = 0xF8;          // state 0x07: not yet taken into use
inline constexpr UINT8 BANK_STORED_IN_USE = 0xF0;              // state 0x0F: the normal current bank
inline constexpr UINT8 BANK_STORED_DELETED = 0xE0;             // state 0x1F: superseded by a reclaim

// Stored bits cleared by the three state moves.
inline constexpr UINT8 BANK_MARK_IN_USE_BITS = 0x08;        // 0xF8 -> 0xF0
inline constexpr UINT8 BANK_MARK_DELETED_BITS = 0x1C;       // 0xFC -> 0xE0 (old bank superseded)
inline constexpr UINT8 BANK_MARK_NEW_IN_USE_BITS = 0x0C;    // 0xFC -> 0xF0 (new bank complete)

// The state of a bank from its stored State byte.
constexpr UINT8 BankStateOfStored(UINT8 stored) {
  return stored == BANK_STORED_ERASED ? BANK_STATE_INVALID : static_cast<UINT8>(~stored);
}

// A bank may be used when its contents are complete and no invalid bit is set.
constexpr bool BankStateUsable(UINT8 state) {
  return (state & EFI_FILE_DATA_VALID) != 0 && (state & BANK_STATE_UNUSABLE_BITS) == 0;
}

// True when the bank in state a is to be used rather than the bank in state b. A deleted bank loses,
// a bank not yet marked in use beats a marked one, and between equals the first (main) wins.
constexpr bool Prefer(UINT8 a, UINT8 b, bool* bUsable = nullptr) {
  bool aOk = BankStateUsable(a);
  bool bOk = BankStateUsable(b);
  if (bUsable != nullptr) *bUsable = bOk;
  if (!aOk || !bOk) return aOk;
  if ((b & EFI_FILE_DELETED) != 0) return true;
  if ((a & EFI_FILE_DELETED) != 0) return false;
  if ((a & EFI_FILE_MARKED_FOR_UPDATE) != 0) return (b & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return true;
}

// The state of the bank whose first bytes are at image (header length from that image); invalid
// when the header is not valid or its State byte lies beyond `available` bytes.
UINT8 BankState(const UINT8* image, UINTN available);

// The four bank slots of the flash store access (slots 4, 5, 7 and 8).
// Starts a new image: with two banks the other bank is erased and takes the headers in state
// "under construction", and the banks swap; with one bank the store is erased in place
// (StoreErasedInPlace). The headers are rebuilt first when the image holds none valid for its size.
EFI_STATUS FlashResetStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size);
// Ends a reset: on success the old bank is marked deleted, then the new one in use; on failure the
// banks swap back.
EFI_STATUS FlashFinishReset(VarDriver* d, const StoreAccess* self, UINT8 resetFailed, UINT8* image);
// Whether the flash still selects the bank the image was loaded from: EFI_SUCCESS, EFI_MEDIA_CHANGED
// (a bank not yet taken into use appeared), EFI_VOLUME_CORRUPTED or EFI_INVALID_PARAMETER.
EFI_STATUS FlashCheckBanks(VarDriver* d, const StoreAccess* self, UINT8* image);
// Chooses the current bank and reads it into the image: 0, STORE_RECREATED (no usable bank, an empty
// store was created), STORE_RELOADED (the bank was taken into use) or an error.
EFI_STATUS FlashLoadStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size, bool readOnly,
                          UINT32* firstRecordOffset);

// The check every write runs before it touches a store: 0 when the flash still matches the image;
// otherwise the store is reloaded and the variables of the old image merged back (STORE_RECREATED),
// or after a changed medium only the preserved variables and boot options (STORE_RELOADED); or an
// error.
EFI_STATUS CheckStore(VarDriver* d, VarStoreInfo* store);

// Loads the store again from the bank the flash selects, with no merge, and rebuilds what depends on
// the image (store descriptor, default views, name index).
EFI_STATUS ReloadStore(VarDriver* d, VarStoreInfo* store);
