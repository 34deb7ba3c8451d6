// The record the certificate parser fills in. Pointers lead into the caller's input, except the name
// strings, which are NUL-terminated copies in the certificate arena.
#pragma once

#include "auth/der_reader.h"
#include "common/efi_types.h"

// Numbering starts at 1, so a zero-filled attribute slot does not look like any kind.
enum NameAttributeKind : UINT32 {
  NAME_DOMAIN_COMPONENT = 1,
  NAME_COMMON_NAME = 2,
  NAME_COUNTRY = 3,
  NAME_LOCALITY = 4,
  NAME_STATE_OR_PROVINCE = 5,
  NAME_ORGANISATION = 6,
  NAME_ORGANISATIONAL_UNIT = 7,
};

inline constexpr UINTN CERT_NAME_MAX_ATTRIBUTES = 20;

struct CertNameAttribute {
  NameAttributeKind kind;
  CHAR8* value;
};

struct CertName {
  CertNameAttribute attributes[CERT_NAME_MAX_ATTRIBUTES];
  // Only the first attributeCount entries are filled, in the order they appear in the Name.
  UINT64 attributeCount;
  // Null when the Name has no e-mail address; with several, the last one read.
  CHAR8* emailAddress;
};

// These are the encoded numbers, one below the version they stand for.
inline constexpr UINT32 CERT_VERSION_1 = 0;
inline constexpr UINT32 CERT_VERSION_2 = 1;
inline constexpr UINT32 CERT_VERSION_3 = 2;

// Sizes the array in the record and is the limit ParseSerialNumber enforces, so both change
// together.
inline constexpr UINTN CERT_SERIAL_MAX_LENGTH = 20;

inline constexpr UINT32 CERT_EXT_BASIC_CONSTRAINTS = 0x1;
inline constexpr UINT32 CERT_EXT_PATH_LENGTH = 0x2;
inline constexpr UINT32 CERT_EXT_KEY_USAGE = 0x4;

struct CertificateRecord {
  UINT32 version;
  UINT8 serialNumber[CERT_SERIAL_MAX_LENGTH];
  UINT64 serialNumberLength;
  ObjectId tbsSignatureAlgorithm;
  CertName issuer;
  CertName subject;
  // Seconds since 1970; a date before that is stored as 0.
  UINT32 notBefore;
  UINT32 notAfter;
  ObjectId publicKeyAlgorithm;
  // Starts after the unused-bits byte of the BIT STRING, as signatureValue does.
  const UINT8* publicKey;
  UINT64 publicKeyLength;
  ObjectId signatureAlgorithm;
  const UINT8* signatureValue;
  UINT64 signatureValueLength;
  UINT32 extensionFlags;
  UINT32 isCa;
  UINT32 pathLengthConstraint;
  UINT32 keyUsage;
  const UINT8* certificateStart;
  UINT64 certificateLength;
  const UINT8* tbsStart;
  UINT64 tbsLength;
};
