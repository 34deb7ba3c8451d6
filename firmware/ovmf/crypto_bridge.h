// The crypto service inside the VM: a bridge to the host. The firmware target cannot link OpenSSL,
// so the three operations of CRYPTO_SERVICE_PROTOCOL are sent through a second shared-memory PCI
// device (ivshmem-plain at PCI device 0x11) to the host's smmvar vm, which runs them with the same
// crypto service the simulated platform uses and writes the answer back. This is ours, like the
// rest of the SMM environment; a firmware image would carry its own crypto library here.
//
// The exchange area (little-endian), shared by firmware/ovmf/crypto_bridge.cpp and
// tools/smmvar/vm_command.cpp:
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

inline constexpr UINT32 CRYPTO_BRIDGE_IDLE = 0;
inline constexpr UINT32 CRYPTO_BRIDGE_REQUEST = 1;  // the firmware has written a request
inline constexpr UINT32 CRYPTO_BRIDGE_DONE = 2;     // the host has written the answer

inline constexpr UINT32 CRYPTO_BRIDGE_RSA = 1;
inline constexpr UINT32 CRYPTO_BRIDGE_PKCS7 = 2;
inline constexpr UINT32 CRYPTO_BRIDGE_HASH = 3;

inline constexpr UINTN CRYPTO_BRIDGE_BLOBS = 4;

struct CryptoBridgeBlob {
  UINT64 offset;  // from the start of the area
  UINT64 length;
};

struct CryptoBridgeHeader {
  volatile UINT32 state;
  UINT32 operation;
  UINT64 status;                          // the answer's EFI_STATUS
  EFI_GUID guids[2];                      // RSA: key and hash algorithm; hash: the algorithm
  UINT64 scalars[4];                      // RSA: key length, hash length, flags; PKCS#7: operation, flags,
                                          // whether data came in
  CryptoBridgeBlob in[CRYPTO_BRIDGE_BLOBS];  // RSA: key, hash, signature; PKCS#7: signed data, trusted,
                                             // data; hash: the parts joined
  CryptoBridgeBlob out;                   // PKCS#7: the result; hash: the digest
};

inline constexpr UINT64 CRYPTO_BRIDGE_DATA_OFFSET = 4096;  // blobs start here
