// The authentication step of every SetVariable: whether a write that carries an authentication
// attribute, or touches a variable stored with one, may go on; the signature check through the
// platform's crypto service; the time-stamp and monotonic-count rules; the signature-list checks and
// the de-duplication of appends to the key databases; and the authentication state the record writer
// stores.
//
// Two descriptors, both from UEFI: EFI_VARIABLE_AUTHENTICATION_2 (a time stamp and a PKCS#7
// SignedData) for every new authenticated write, and EFI_VARIABLE_AUTHENTICATION (RSA-2048 with
// SHA-256 and a monotonic count), taken only to delete a variable already stored that way.
#pragma once

#include "common/efi_time.h"
#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;
struct NvarAuthInfo;

// WIN_CERTIFICATE_UEFI_GUID certificate types.
inline constexpr EFI_GUID gEfiCertTypePkcs7Guid = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
inline constexpr EFI_GUID gEfiCertTypeRsa2048Sha256Guid = {
    0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

// EFI_VARIABLE_AUTHENTICATION_2: TimeStamp, then WIN_CERTIFICATE_UEFI_GUID (dwLength, wRevision,
// wCertificateType, CertType, CertData); the payload follows at 16 + dwLength.
inline constexpr UINTN AUTH2_TIME_STAMP_OFFSET = 0;
inline constexpr UINTN AUTH2_LENGTH_OFFSET = 16;
inline constexpr UINTN AUTH2_REVISION_OFFSET = 20;
inline constexpr UINTN AUTH2_CERTIFICATE_TYPE_OFFSET = 22;
inline constexpr UINTN AUTH2_CERT_TYPE_OFFSET = 24;
inline constexpr UINTN AUTH2_CERT_DATA_OFFSET = 40;
inline constexpr UINTN AUTH2_MIN_SIZE = 40;
inline constexpr UINT32 AUTH2_MIN_LENGTH = 24;  // the WIN_CERTIFICATE_UEFI_GUID header

// EFI_VARIABLE_AUTHENTICATION: MonotonicCount, WIN_CERTIFICATE_UEFI_GUID header, CertType, then the
// EFI_CERT_BLOCK_RSA_2048_SHA256 (HashType, PublicKey, Signature); the payload follows at 560.
inline constexpr UINTN AUTH1_COUNT_OFFSET = 0;
inline constexpr UINTN AUTH1_CERTIFICATE_TYPE_OFFSET = 14;
inline constexpr UINTN AUTH1_CERT_TYPE_OFFSET = 16;
inline constexpr UINTN AUTH1_PUBLIC_KEY_OFFSET = 48;
inline constexpr UINTN AUTH1_SIGNATURE_OFFSET = 304;
inline constexpr UINTN AUTH1_SIZE = 560;

// Decides a write (see above). attributes is only read; data and dataSize may be moved past the
// descriptor, an append may be shrunk in place, and auth gets the stamp and key digest to store.
// EFI_SUCCESS: go on with data and dataSize as left. EFI_ALREADY_STARTED: the append brings nothing
// and the stamp does not move; nothing is to be written. Any other error refuses the write.
EFI_STATUS VerifyAuthenticatedWrite(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                                    const UINT32* attributes, VOID** data, UINTN* dataSize,
                                    const VOID* existingData, UINTN existingSize, NvarAuthInfo* auth);

// SMM LocateProtocol of the crypto service into the driver's service pointer (kept once found).
EFI_STATUS LocateCryptoService(VarDriver* d);

// Seconds since 1970-01-01 00:00:00; EFI_INVALID_PARAMETER and 0 for a date before 1970 or a field
// out of bounds. Nanosecond, TimeZone and Daylight do not take part.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME* time, UINT64* seconds);
