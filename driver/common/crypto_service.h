// The platform's crypto service: an SMM protocol that verifies RSA and PKCS#7 signatures and hashes
// data given in parts. The driver does no cryptography of its own; it hands the service pointers into
// the request and relies only on the results described here.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

inline constexpr EFI_GUID gCryptoServiceProtocolGuid = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};

// Hash algorithms the service is asked for.
inline constexpr EFI_GUID gHashAlgorithmSha256Guid = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID gHashAlgorithmSha384Guid = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID gHashAlgorithmSha512Guid = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// A key or a digest handed to VerifyRsaSignature: the algorithm, the length and the bytes.
struct CRYPTO_DESCRIPTOR {
  EFI_GUID algorithm;
  UINT32 length;
  UINT32 reserved;
  const UINT8* bytes;
};
static_assert(sizeof(CRYPTO_DESCRIPTOR) == 32);

// Pkcs7Operation codes.
inline constexpr UINT8 PKCS7_VERIFY_WITH_CERTIFICATE = 1;   // the signer chains to the trusted certificate
inline constexpr UINT8 PKCS7_GET_DIGEST_ALGORITHM = 6;      // *data[0] := the PKCS7_DIGEST_* code
// 8 and 11 take the stored key as the trusted argument (a certificate, or a 256-byte RSA-2048 modulus
// whose exponent is 65537): the signature is verified with that key and the signer must carry it.
inline constexpr UINT8 PKCS7_VERIFY_MATCH_CERTIFICATE = 8;  // data := the signer's certificate
inline constexpr UINT8 PKCS7_VERIFY_GET_SIGNER_DIGEST = 9;  // data := 32 bytes naming the signer
inline constexpr UINT8 PKCS7_VERIFY_GET_SIGNER_KEY = 11;    // data := the signer's RSA-2048 modulus

// Flags: the SignedData is only read (digest algorithm), or verified over the digest of its
// detached content that the data pointer and length describe. RSA: PKCS#1 v1.5.
inline constexpr UINT32 PKCS7_FLAGS_READ_ONLY = 1;
inline constexpr UINT32 PKCS7_FLAGS_VERIFY_DIGEST = 2;
inline constexpr UINT32 RSA_FLAGS_PKCS1_V15 = 1;

// Digest algorithm codes of PKCS7_GET_DIGEST_ALGORITHM.
inline constexpr UINT8 PKCS7_DIGEST_SHA256 = 1;
inline constexpr UINT8 PKCS7_DIGEST_SHA384 = 2;
inline constexpr UINT8 PKCS7_DIGEST_SHA512 = 3;

inline constexpr UINTN SIGNER_DIGEST_SIZE = 32;
inline constexpr UINTN RSA2048_MODULUS_SIZE = 256;
inline constexpr UINTN MAX_DIGEST_SIZE = 64;

struct CRYPTO_SERVICE_PROTOCOL;

// Slot 0: RSASSA-PKCS1-v1_5 verification of a digest with a public modulus.
typedef EFI_STATUS (EFIAPI* CRYPTO_VERIFY_RSA_SIGNATURE)(CRYPTO_SERVICE_PROTOCOL* self, const CRYPTO_DESCRIPTOR* key,
                                                  const CRYPTO_DESCRIPTOR* hash, const UINT8* signature,
                                                  UINT64 signatureLength, UINT32 flags);
// Slot 1: one operation on a DER PKCS#7 SignedData. data and dataLength are in/out: the digest going
// in, the result (in memory of the service, valid until its next call) coming out.
typedef EFI_STATUS (EFIAPI* CRYPTO_PKCS7_OPERATION)(CRYPTO_SERVICE_PROTOCOL* self, const UINT8* signedData,
                                             UINT64 signedDataLength, const UINT8* trusted, UINT64 trustedLength,
                                             UINT8** data, UINT64* dataLength, UINT8 operation, UINT32 flags);
// Slot 2: the digest of the concatenation of count parts, written to output (32, 48 or 64 bytes).
typedef EFI_STATUS (EFIAPI* CRYPTO_HASH_PARTS)(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm, UINT64 count,
                                        const UINT8* const* parts, const UINT64* lengths, UINT8* output);

struct CRYPTO_SERVICE_PROTOCOL {
  CRYPTO_VERIFY_RSA_SIGNATURE VerifyRsaSignature;
  CRYPTO_PKCS7_OPERATION Pkcs7Operation;
  CRYPTO_HASH_PARTS HashParts;
};
