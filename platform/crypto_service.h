// The platform's crypto service on OpenSSL 3: RSASSA-PKCS1-v1_5 verification of a SHA-256 digest with
// an RSA-2048 modulus, the PKCS#7 operations of signed variable writes, and hashing of data given in
// parts. The SignedData may be bare (as efitools writes it) or wrapped in a ContentInfo (as openssl
// cms and smime write it), with or without signed attributes, with SHA-256, SHA-384 or SHA-512; its
// content is always detached and known to the service only by its digest.
//
// What the service decides:
//   - a signature over the digest is valid when the one SignerInfo's signer certificate is in the
//     SignedData and its key verifies the signature (over the digest itself, or over the signed
//     attributes whose message digest equals it);
//   - a signer chains to a trusted certificate when OpenSSL builds a chain from the signer through the
//     SignedData's certificates to it (the trusted certificate may be an intermediate or the signer
//     itself); validity periods are not checked, since firmware has no trusted clock;
//   - the 32 bytes that name a signer are the SHA-256 of its SubjectPublicKeyInfo, so a certificate
//     renewed for the same key names the same signer;
//   - an RSA-2048 modulus is taken with the public exponent 65537: the signer key of operation 11 is
//     answered only for a signer whose exponent is 65537, and when the stored modulus is handed in as
//     the trusted key, the signature is verified with (that modulus, 65537) and the signer's
//     certificate must carry exactly that key;
//   - a trusted certificate handed to operation 8 is the key the signature is verified with, and the
//     signer's certificate must carry the same key.
// Malformed input of any kind is answered EFI_SECURITY_VIOLATION; wrong arguments EFI_INVALID_PARAMETER.
//
// Every call is logged, and any operation can be made to fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto_service.h"

namespace sim {

enum class CryptoOperation { VerifyRsaSignature, Pkcs7, HashParts };

struct CryptoCall {
  CryptoOperation operation;
  uint8_t pkcs7Operation;  // for Pkcs7: the operation code
  EFI_STATUS status;
};

class CryptoService {
 public:
  CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // The protocol interface to install; its functions find this object through it.
  CRYPTO_SERVICE_PROTOCOL* Protocol() { return &table_.protocol; }

  const std::vector<CryptoCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // From now on every call of the operation (for Pkcs7: of that code, or of any code when none is
  // given) answers status without doing anything.
  void FailOperation(CryptoOperation operation, EFI_STATUS status, std::optional<uint8_t> pkcs7Operation = {});
  void ClearFaults() { faults_.clear(); }

 private:
  struct Table {
    CRYPTO_SERVICE_PROTOCOL protocol;
    CryptoService* owner;
  };
  static CryptoService& Of(CRYPTO_SERVICE_PROTOCOL* self) { return *reinterpret_cast<Table*>(self)->owner; }
  static EFI_STATUS EFIAPI VerifyRsaSignatureEntry(CRYPTO_SERVICE_PROTOCOL* self, const CRYPTO_DESCRIPTOR* key,
                                            const CRYPTO_DESCRIPTOR* hash, const UINT8* signature,
                                            UINT64 signatureLength, UINT32 flags);
  static EFI_STATUS EFIAPI Pkcs7OperationEntry(CRYPTO_SERVICE_PROTOCOL* self, const UINT8* signedData,
                                        UINT64 signedDataLength, const UINT8* trusted, UINT64 trustedLength,
                                        UINT8** data, UINT64* dataLength, UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI HashPartsEntry(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm, UINT64 count,
                                   const UINT8* const* parts, const UINT64* lengths, UINT8* output);

  EFI_STATUS Pkcs7Operation(const UINT8* signedData, UINT64 signedDataLength, const UINT8* trusted,
                            UINT64 trustedLength, UINT8** data, UINT64* dataLength, UINT8 operation, UINT32 flags);
  std::optional<EFI_STATUS> Fault(CryptoOperation operation, uint8_t pkcs7Operation) const;
  EFI_STATUS Log(CryptoOperation operation, uint8_t pkcs7Operation, EFI_STATUS status);

  Table table_;
  std::vector<CryptoCall> calls_;
  std::map<std::pair<CryptoOperation, int>, EFI_STATUS> faults_;  // -1: any PKCS#7 code
  std::vector<uint8_t> result_;  // what a PKCS#7 operation hands out, valid until the next call
};

// What a SignedData says of itself, as the service reads it, for tools that show signed updates.
struct SignedDataSummary {
  bool contentInfo = false;     // wrapped in a ContentInfo; else a bare SignedData
  size_t signers = 0;           // SignerInfos
  size_t certificates = 0;      // certificates carried along
  std::string digest;           // the first signer's digest algorithm ("SHA256"), empty when unknown
  bool signedAttributes = false;
  std::string issuer;           // the first signer's issuer and serial number (hexadecimal)
  std::string serial;
  std::string subject;          // its certificate's subject, empty when the certificate is not carried
};
// Nothing when the bytes are not a SignedData (bare or in a ContentInfo) that takes all of them.
std::optional<SignedDataSummary> DescribeSignedData(const uint8_t* bytes, size_t length);
// The one-line subject of an X.509 certificate (DER); empty when it does not parse.
std::string CertificateSubject(const uint8_t* der, size_t length);

// The digest of the concatenated parts with the named algorithm (SHA-256, -384 or -512); empty for an
// unknown algorithm. For tests and tools.
std::vector<uint8_t> DigestOf(const EFI_GUID& algorithm, const std::vector<std::vector<uint8_t>>& parts);

}  // namespace sim
