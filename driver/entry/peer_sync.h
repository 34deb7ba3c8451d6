// The peer (the non-SMM half of the variable driver): its hand-over, taking over its store images at
// start, and keeping its copies of the stores in step after every write.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// True when [address, address + size) is a range of peer memory the service may read or write: not
// empty, not wrapping, and accepted by the buffer-validation service (which refuses SMRAM). Without
// that service no peer range is accepted.
bool PeerRangeValid(VarDriver* d, UINT64 address, UINT64 size);

// Reads "NvramMailBox" through the given runtime services (the non-SMM variable service) into the
// entry state. A record of any size but its own is refused with EFI_INVALID_PARAMETER.
EFI_STATUS ReadHandOver(VarDriver* d);
// Reads the peer's context and descriptors named by the hand-over, checks every range they name and
// keeps the peer's image addresses and sizes. EFI_SECURITY_VIOLATION for a range the service may not
// touch. Nothing of the stores changes.
EFI_STATUS ReadPeerStores(VarDriver* d);
// Rewrites the NV store from the peer's NV image when the image has the NV store's size and first-record
// offset and, copied into SMRAM, reads as a clean store; otherwise the store is left as it was.
EFI_STATUS RewriteNvStoreFromPeer(VarDriver* d);
// Copies the peer's volatile image (and, in memory-only mode, its NV image) over the service's stores.
// EFI_INVALID_PARAMETER when the sizes differ.
EFI_STATUS AdoptPeerImages(VarDriver* d);

// True once the boot has ended (the peer's end-of-boot request, or exit boot services): the peer's
// images are then the OS's memory and are never written again.
bool PeerMirrorEnded(VarDriver* d);
// Brings the peer's images up to date: the first time in full, from then on the ranges that changed
// since the last refresh; the password fields of "ORVPMXSetup" and "SaveORVPMXSetup" read zero in the
// copies. Sets the refresh bits of SyncFlags for the images asked for and those that changed. Stops
// the mirroring for good when the sizes or the first-record offsets no longer match, or the boot has ended.
VOID SyncToPeer(VarDriver* d, bool nvChanged, bool volatileChanged);
// SetVariableEntry, then the peer's copies of the changed stores.
EFI_STATUS SetVariableAndSync(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              VOID* data);
