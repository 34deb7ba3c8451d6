// EFI_SIGNATURE_LIST, the format of the key databases (PK, KEK, db, dbx, dbt, dbr), and the
// signature types a key-database write may carry.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

// List header: SignatureType (GUID), SignatureListSize, SignatureHeaderSize, SignatureSize.
inline constexpr UINTN SIGNATURE_LIST_TYPE_OFFSET = 0;
inline constexpr UINTN SIGNATURE_LIST_SIZE_OFFSET = 16;
inline constexpr UINTN SIGNATURE_LIST_HEADER_SIZE_OFFSET = 20;
inline constexpr UINTN SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET = 24;
inline constexpr UINTN SIGNATURE_LIST_HEADER_LENGTH = 28;
// Each entry: SignatureOwner (GUID), then SignatureData.
inline constexpr UINTN SIGNATURE_OWNER_LENGTH = 16;
// The smallest list a key-database write accepts: a header and one owner plus one data byte.
inline constexpr UINT32 SIGNATURE_LIST_MIN_SIZE = SIGNATURE_LIST_HEADER_LENGTH + SIGNATURE_OWNER_LENGTH + 1;
// The largest key-database payload and the largest single list.
inline constexpr UINTN SIGNATURE_PAYLOAD_MAX_SIZE = 0x30000;

inline constexpr EFI_GUID gEfiCertX509Sha256Guid = {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID gEfiCertX509Sha384Guid = {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID gEfiCertX509Sha512Guid = {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr EFI_GUID gEfiCertSha256Guid = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID gEfiCertX509Guid = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID gEfiCertRsa2048Guid = {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
inline constexpr EFI_GUID gEfiCertRsa2048Sha256Guid = {0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}};
inline constexpr EFI_GUID gEfiCertRsa2048Sha1Guid = {0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}};
inline constexpr EFI_GUID gEfiCertExternalManagementGuid = {0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}};

// The signature types a key-database write may carry, in table order; any other type is refused.
inline constexpr const EFI_GUID* AcceptedSignatureTypes[] = {
    &gEfiCertX509Sha256Guid, &gEfiCertX509Sha384Guid, &gEfiCertX509Sha512Guid,
    &gEfiCertSha256Guid,     &gEfiCertX509Guid,       &gEfiCertRsa2048Guid,
    &gEfiCertRsa2048Sha256Guid, &gEfiCertRsa2048Sha1Guid, &gEfiCertExternalManagementGuid,
};
inline constexpr UINTN ACCEPTED_SIGNATURE_TYPE_COUNT = sizeof(AcceptedSignatureTypes) / sizeof(AcceptedSignatureTypes[0]);

// True when the type is one of AcceptedSignatureTypes.
bool IsAcceptedSignatureType(const EFI_GUID* type);
