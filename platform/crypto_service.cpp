#include "platform/crypto_service.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "auth/signature_list_format.h"

namespace sim {
namespace {

// The free function is a template argument, so the deleter holds no state and an owning pointer
// stays as small as a raw one. unique_ptr does not run the deleter on null, so a failed OpenSSL
// allocation can be wrapped first and tested afterwards.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// OPENSSL_free is a macro and cannot be a template argument, so this function stands in for it.
void FreeBytes(unsigned char* p) { OPENSSL_free(p); }

using Pkcs7Ptr = Owned<PKCS7, PKCS7_free>;
using X509Ptr = Owned<X509, X509_free>;
using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdPtr = Owned<EVP_MD, EVP_MD_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using BnPtr = Owned<BIGNUM, BN_free>;
using ParamBldPtr = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using DerPtr = Owned<unsigned char, FreeBytes>;
using BioPtr = Owned<BIO, BIO_free_all>;

constexpr uint32_t kRsaExponent = 65537;
constexpr size_t kSha256Size = 32;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// OpenSSL's name of a hash algorithm GUID; null for any other.
const char* DigestNameOf(const EFI_GUID& algorithm) {
  if (SameGuid(algorithm, gHashAlgorithmSha256Guid)) return "SHA256";
  if (SameGuid(algorithm, gHashAlgorithmSha384Guid)) return "SHA384";
  if (SameGuid(algorithm, gHashAlgorithmSha512Guid)) return "SHA512";
  return nullptr;
}

// The DER length octets of n.
void AppendDerLength(std::vector<uint8_t>& out, size_t n) {
  // Short form: a length below 128 is its own single octet.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  // Long form: the big-endian octets of n follow one octet that holds 0x80 plus their count. For n
  // = 300 (0x12C) the loop collects 01 2C, and the output is 82 01 2C.
  std::vector<uint8_t> bytes;
  for (size_t v = n; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(0x80 | bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// ContentInfo { id-signedData, [0] EXPLICIT signedData } around a bare SignedData.
std::vector<uint8_t> WrapSignedData(const uint8_t* signedData, size_t length) {
  static constexpr uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  // Built from the inside out, because each header holds the length of what follows it. For a
  // SignedData of 300 bytes explicitTag becomes A0 82 01 2C, 4 bytes; the outer length is then 11
  // + 4 + 300 = 315, written as 30 82 01 3B, and the whole takes 319 bytes.
  std::vector<uint8_t> explicitTag = {0xA0};
  AppendDerLength(explicitTag, length);
  std::vector<uint8_t> out = {0x30};
  AppendDerLength(out, sizeof kSignedDataOid + explicitTag.size() + length);
  out.insert(out.end(), kSignedDataOid, kSignedDataOid + sizeof kSignedDataOid);
  out.insert(out.end(), explicitTag.begin(), explicitTag.end());
  out.insert(out.end(), signedData, signedData + length);
  return out;
}

// A ContentInfo of type signedData that takes exactly all the bytes.
Pkcs7Ptr ParseContentInfo(const uint8_t* bytes, size_t length) {
  // d2i_PKCS7 takes its length as a long, so a larger size_t must be turned away before the cast.
  if (length == 0 || length > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = bytes;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
  // d2i_PKCS7 moves p past what it consumed, so p short of the end means trailing bytes, which are
  // refused. The check of d.sign lets later code read p7->d.sign->cert without testing it again.
  if (p7 == nullptr || p != bytes + length || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return nullptr;
  return p7;
}

// The SignedData as a ContentInfo, or bare.
Pkcs7Ptr ParseSignedData(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return nullptr;
  // The two forms cannot be confused: a ContentInfo starts with an object identifier, a bare
  // SignedData with a version number. Bytes that fail as the first are wrapped and parsed once
  // more, so malformed input fails twice and ends as null.
  if (Pkcs7Ptr p7 = ParseContentInfo(bytes, length)) return p7;
  std::vector<uint8_t> wrapped = WrapSignedData(bytes, length);
  // The parsed structure holds its own copies, so the temporary wrapped buffer may go when this
  // returns.
  return ParseContentInfo(wrapped.data(), wrapped.size());
}

// The one SignerInfo.
PKCS7_SIGNER_INFO* SignerInfoOf(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  // With no signer there is nothing to verify, and with several it would be unclear whose
  // signature the answer is about, so both are refused. The returned pointer belongs to p7.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

// Reads the digest algorithm that the SignerInfo names, through borrowed pointers that must not be
// freed. The answer is NID_undef when the algorithm is absent or OpenSSL does not know it.
int DigestNidOf(PKCS7_SIGNER_INFO* si) {
  X509_ALGOR* digest = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &digest, nullptr);
  if (digest == nullptr) return NID_undef;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
  return oid != nullptr ? OBJ_obj2nid(oid) : NID_undef;
}

// This switch is also the list of accepted digests: both callers take 0 as a refusal, so a new
// algorithm must be added here before a signature with it can verify.
uint8_t DigestCodeOf(int nid) {
  switch (nid) {
    case NID_sha256: return PKCS7_DIGEST_SHA256;
    case NID_sha384: return PKCS7_DIGEST_SHA384;
    case NID_sha512: return PKCS7_DIGEST_SHA512;
    default: return 0;
  }
}

// The padding setting exists only for RSA keys and would fail on others, so another key type
// counts as success with nothing set.
bool SetPkcs1Padding(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
  return !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
}

// A signature made with key over the digest itself.
bool VerifyOverDigest(EVP_PKEY* key, const EVP_MD* md, const uint8_t* signature, size_t signatureLength,
                      const uint8_t* digest, size_t digestLength) {
  // EVP_PKEY_verify takes the digest as given and does not hash it again. Setting the signature
  // digest makes the PKCS#1 check cover the algorithm identifier inside the padding as well as the
  // digest bytes. OpenSSL answers 0 for a mismatch and can answer negative values for errors,
  // hence the comparison with 1.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) > 0 && SetPkcs1Padding(ctx.get(), key) &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
         EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest, digestLength) == 1;
}

// The RSA public exponent of the key; 0 for any other key.
BN_ULONG RsaExponent(EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
    return 0;
  }
  BnPtr e(raw);
  return BN_num_bits(e.get()) <= 32 ? BN_get_word(e.get()) : 0;
}

// The SignerInfo's signature over the digest of the detached content: over the digest itself, or
// over the signed attributes, whose message digest must equal it. Answers the signer's certificate.
// With a verifying key the signature is checked with that key (a stored key), never with the key of
// the certificate the SignedData carries.
X509* VerifySigner(PKCS7* p7, const uint8_t* digest, size_t digestLength, EVP_PKEY* verifyingKey = nullptr) {
  PKCS7_SIGNER_INFO* si = SignerInfoOf(p7);
  if (si == nullptr || si->enc_digest == nullptr || digest == nullptr) return nullptr;
  const char* mdName = OBJ_nid2sn(DigestNidOf(si));
  if (DigestCodeOf(DigestNidOf(si)) == 0 || mdName == nullptr) return nullptr;
  MdPtr md(EVP_MD_fetch(nullptr, mdName, nullptr));
  if (md == nullptr || static_cast<size_t>(EVP_MD_get_size(md.get())) != digestLength) return nullptr;
  X509* signer = PKCS7_cert_from_signer_info(p7, si);
  EVP_PKEY* key = verifyingKey;
  if (key == nullptr) key = signer != nullptr ? X509_get0_pubkey(signer) : nullptr;
  if (key == nullptr || signer == nullptr) return nullptr;
  const uint8_t* signature = si->enc_digest->data;
  const size_t signatureLength = static_cast<size_t>(si->enc_digest->length);

  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(si);
  if (attributes == nullptr || sk_X509_ATTRIBUTE_num(attributes) == 0) {
    return VerifyOverDigest(key, md.get(), signature, signatureLength, digest, digestLength) ? signer : nullptr;
  }
  ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(attributes);
  if (messageDigest == nullptr || static_cast<size_t>(messageDigest->length) != digestLength ||
      std::memcmp(messageDigest->data, digest, digestLength) != 0) {
    return nullptr;
  }
  unsigned char* der = nullptr;
  const int derLength =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &der, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  DerPtr owned(der);
  if (derLength <= 0) return nullptr;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (ctx == nullptr || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, mdName, nullptr, nullptr, key, nullptr) != 1 ||
      !SetPkcs1Padding(pctx, key)) {
    return nullptr;
  }
  return EVP_DigestVerify(ctx.get(), signature, signatureLength, der, static_cast<size_t>(derLength)) == 1 ? signer
                                                                                                          : nullptr;
}

// The signer chains to the trusted certificate through the SignedData's certificates.
bool ChainsTo(PKCS7* p7, X509* signer, const uint8_t* trusted, size_t trustedLength) {
  if (trusted == nullptr || trustedLength == 0 || trustedLength > static_cast<size_t>(LONG_MAX)) return false;
  const unsigned char* p = trusted;
  X509Ptr anchor(d2i_X509(nullptr, &p, static_cast<long>(trustedLength)));
  // The context is declared after the store it refers to, so it is destroyed first.
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The store takes its own reference to the anchor. The certificates from the SignedData are
  // passed as untrusted helpers: they may link the signer to the anchor but cannot end a chain
  // themselves.
  if (anchor == nullptr || store == nullptr || ctx == nullptr || X509_STORE_add_cert(store.get(), anchor.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) {
    return false;
  }
  // Without the partial-chain flag OpenSSL would insist on a self-signed root, and a trusted
  // intermediate or signer certificate would not be enough.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(ctx.get()) == 1;
}

// Runs an OpenSSL i2d function with a null output pointer, which makes it allocate the buffer; the
// bytes are copied out and the buffer freed. An empty vector means the encoding failed.
template <typename Encode, typename Object>
std::vector<uint8_t> Der(Encode encode, Object* object) {
  unsigned char* der = nullptr;
  const int length = encode(object, &der);
  DerPtr owned(der);
  if (length <= 0) return {};
  return std::vector<uint8_t>(der, der + length);
}

// Gives the modulus as big-endian bytes of fixed width. A key that is not RSA, or whose modulus
// has another byte length, gives an empty vector, which Pkcs7Operation reports as a security
// violation.
std::vector<uint8_t> Modulus(EVP_PKEY* key) {
  // With a null pointer passed in, OpenSSL allocates the number, so it is owned here.
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return {};
  BnPtr n(raw);
  if (static_cast<size_t>(BN_num_bytes(n.get())) != RSA2048_MODULUS_SIZE) return {};
  std::vector<uint8_t> out(RSA2048_MODULUS_SIZE);
  if (BN_bn2binpad(n.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) return {};
  return out;
}

// An RSA public key of the modulus and the exponent 65537.
PkeyPtr RsaPublicKey(const uint8_t* modulus, size_t length) {
  BnPtr n(BN_bin2bn(modulus, static_cast<int>(length), nullptr));
  BnPtr e(BN_new());
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (n == nullptr || e == nullptr || build == nullptr || BN_set_word(e.get(), kRsaExponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder only refers to n and e until this call copies them into the parameter array, so
  // both must stay alive up to here.
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// Hashes the parts in order as one stream. out must have room for the full digest of the named
// algorithm, since no size is passed.
bool Digest(const char* name, const std::vector<std::pair<const uint8_t*, size_t>>& parts, uint8_t* out) {
  MdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1) return false;
  for (const auto& [bytes, length] : parts) {
    // An empty part may have a null pointer and is skipped; a null pointer with a length fails the
    // whole digest.
    if (length != 0 && (bytes == nullptr || EVP_DigestUpdate(ctx.get(), bytes, length) != 1)) return false;
  }
  return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

}  // namespace

// Callers only get a pointer to the protocol, and Of() casts it back to the Table around it. That
// works because protocol is the first member, so it must stay first. The owner pointer is also why
// the service cannot be copied: a copy's table would lead back to the original.
CryptoService::CryptoService() {
  table_.protocol.VerifyRsaSignature = &VerifyRsaSignatureEntry;
  table_.protocol.Pkcs7Operation = &Pkcs7OperationEntry;
  table_.protocol.HashParts = &HashPartsEntry;
  table_.owner = this;
}

// Key -1 stands for any code. A second fault for the same key replaces the status of the first.
void CryptoService::FailOperation(CryptoOperation operation, EFI_STATUS status, std::optional<uint8_t> pkcs7Operation) {
  faults_[{operation, pkcs7Operation ? static_cast<int>(*pkcs7Operation) : -1}] = status;
}

// The exact code is looked up before -1, so a fault for one PKCS#7 code wins over a general one.
// The other two operations ask with code 0 and normally match through -1.
std::optional<EFI_STATUS> CryptoService::Fault(CryptoOperation operation, uint8_t pkcs7Operation) const {
  for (int code : {static_cast<int>(pkcs7Operation), -1}) {
    auto it = faults_.find({operation, code});
    if (it != faults_.end()) return it->second;
  }
  return std::nullopt;
}

// Hands the status back so that an entry function can log and return in one statement.
EFI_STATUS CryptoService::Log(CryptoOperation operation, uint8_t pkcs7Operation, EFI_STATUS status) {
  calls_.push_back({operation, pkcs7Operation, status});
  return status;
}

EFI_STATUS EFIAPI CryptoService::VerifyRsaSignatureEntry(CRYPTO_SERVICE_PROTOCOL* self, const CRYPTO_DESCRIPTOR* key,
                                                  const CRYPTO_DESCRIPTOR* hash, const UINT8* signature,
                                                  UINT64 signatureLength, UINT32 flags) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  CryptoService& service = Of(self);
  if (auto fault = service.Fault(CryptoOperation::VerifyRsaSignature, 0)) {
    return service.Log(CryptoOperation::VerifyRsaSignature, 0, *fault);
  }
  EFI_STATUS status = EFI_SECURITY_VIOLATION;
  if (key == nullptr || hash == nullptr || signature == nullptr || key->bytes == nullptr || hash->bytes == nullptr ||
      flags != RSA_FLAGS_PKCS1_V15 || !SameGuid(key->algorithm, gEfiCertRsa2048Guid) ||
      key->length != RSA2048_MODULUS_SIZE || !SameGuid(hash->algorithm, gHashAlgorithmSha256Guid) ||
      hash->length != kSha256Size || signatureLength != RSA2048_MODULUS_SIZE) {
    status = EFI_INVALID_PARAMETER;
  } else {
    PkeyPtr rsa = RsaPublicKey(key->bytes, key->length);
    MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (rsa != nullptr && md != nullptr &&
        VerifyOverDigest(rsa.get(), md.get(), signature, signatureLength, hash->bytes, hash->length)) {
      status = EFI_SUCCESS;
    }
  }
  return service.Log(CryptoOperation::VerifyRsaSignature, 0, status);
}

EFI_STATUS EFIAPI CryptoService::Pkcs7OperationEntry(CRYPTO_SERVICE_PROTOCOL* self, const UINT8* signedData,
                                              UINT64 signedDataLength, const UINT8* trusted, UINT64 trustedLength,
                                              UINT8** data, UINT64* dataLength, UINT8 operation, UINT32 flags) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  CryptoService& service = Of(self);
  EFI_STATUS status;
  if (auto fault = service.Fault(CryptoOperation::Pkcs7, operation)) {
    status = *fault;
  } else {
    status = service.Pkcs7Operation(signedData, signedDataLength, trusted, trustedLength, data, dataLength, operation,
                                    flags);
  }
  return service.Log(CryptoOperation::Pkcs7, operation, status);
}

EFI_STATUS CryptoService::Pkcs7Operation(const UINT8* signedData, UINT64 signedDataLength, const UINT8* trusted,
                                         UINT64 trustedLength, UINT8** data, UINT64* dataLength, UINT8 operation,
                                         UINT32 flags) {
  if (data == nullptr || dataLength == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 expectedFlags = operation == PKCS7_GET_DIGEST_ALGORITHM ? PKCS7_FLAGS_READ_ONLY : PKCS7_FLAGS_VERIFY_DIGEST;
  if (flags != expectedFlags) return EFI_INVALID_PARAMETER;
  Pkcs7Ptr p7 = ParseSignedData(signedData, static_cast<size_t>(signedDataLength));
  if (p7 == nullptr) return EFI_SECURITY_VIOLATION;

  if (operation == PKCS7_GET_DIGEST_ALGORITHM) {
    PKCS7_SIGNER_INFO* si = SignerInfoOf(p7.get());
    const uint8_t code = si != nullptr ? DigestCodeOf(DigestNidOf(si)) : 0;
    if (code == 0) return EFI_SECURITY_VIOLATION;
    (*data)[0] = code;
    return EFI_SUCCESS;
  }

  // The stored key a signer must be: an RSA-2048 modulus taken with the exponent 65537, or the key of
  // a trusted certificate. The signature is verified with it, and the signer's certificate must carry
  // exactly that key.
  PkeyPtr storedKey;
  X509Ptr storedCertificate;
  if (operation == PKCS7_VERIFY_GET_SIGNER_KEY && trusted != nullptr) {
    if (trustedLength != RSA2048_MODULUS_SIZE) return EFI_INVALID_PARAMETER;
    storedKey = RsaPublicKey(trusted, RSA2048_MODULUS_SIZE);
    if (storedKey == nullptr) return EFI_SECURITY_VIOLATION;
  } else if (operation == PKCS7_VERIFY_MATCH_CERTIFICATE && trusted != nullptr) {
    if (trustedLength == 0 || trustedLength > static_cast<UINT64>(LONG_MAX)) return EFI_SECURITY_VIOLATION;
    const unsigned char* p = trusted;
    storedCertificate.reset(d2i_X509(nullptr, &p, static_cast<long>(trustedLength)));
    EVP_PKEY* key = storedCertificate != nullptr ? X509_get0_pubkey(storedCertificate.get()) : nullptr;
    if (key == nullptr) return EFI_SECURITY_VIOLATION;
    storedKey.reset(EVP_PKEY_dup(key));
    if (storedKey == nullptr) return EFI_SECURITY_VIOLATION;
  }
  X509* signer = VerifySigner(p7.get(), *data, static_cast<size_t>(*dataLength), storedKey.get());
  if (signer == nullptr) return EFI_SECURITY_VIOLATION;
  if (storedKey != nullptr && EVP_PKEY_eq(X509_get0_pubkey(signer), storedKey.get()) != 1) return EFI_SECURITY_VIOLATION;
  switch (operation) {
    case PKCS7_VERIFY_WITH_CERTIFICATE:
      return ChainsTo(p7.get(), signer, trusted, static_cast<size_t>(trustedLength)) ? EFI_SUCCESS
                                                                                     : EFI_SECURITY_VIOLATION;
    case PKCS7_VERIFY_MATCH_CERTIFICATE:
      result_ = Der(i2d_X509, signer);
      break;
    case PKCS7_VERIFY_GET_SIGNER_DIGEST: {
      std::vector<uint8_t> key = Der(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(signer));
      result_.assign(SIGNER_DIGEST_SIZE, 0);
      if (key.empty() || !Digest("SHA256", {{key.data(), key.size()}}, result_.data())) result_.clear();
      break;
    }
    case PKCS7_VERIFY_GET_SIGNER_KEY:
      // An RSA-2048 key is a modulus with the exponent 65537: a signer with any other exponent is not
      // the key its modulus names.
      if (RsaExponent(X509_get0_pubkey(signer)) != kRsaExponent) return EFI_SECURITY_VIOLATION;
      result_ = Modulus(X509_get0_pubkey(signer));
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (result_.empty()) return EFI_SECURITY_VIOLATION;
  *data = result_.data();
  *dataLength = result_.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CryptoService::HashPartsEntry(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm, UINT64 count,
                                         const UINT8* const* parts, const UINT64* lengths, UINT8* output) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  CryptoService& service = Of(self);
  if (auto fault = service.Fault(CryptoOperation::HashParts, 0)) return service.Log(CryptoOperation::HashParts, 0, *fault);
  const char* name = algorithm != nullptr ? DigestNameOf(*algorithm) : nullptr;
  if (name == nullptr || output == nullptr || (count != 0 && (parts == nullptr || lengths == nullptr))) {
    return service.Log(CryptoOperation::HashParts, 0, EFI_INVALID_PARAMETER);
  }
  std::vector<std::pair<const uint8_t*, size_t>> pieces;
  for (UINT64 i = 0; i < count; ++i) pieces.emplace_back(parts[i], static_cast<size_t>(lengths[i]));
  const EFI_STATUS status = Digest(name, pieces, output) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  return service.Log(CryptoOperation::HashParts, 0, status);
}

namespace {

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* text = nullptr;
  // text points into the BIO's own memory and has no terminating zero to rely on, so it is copied
  // by length before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

std::string SerialText(const ASN1_INTEGER* serial) {
  BnPtr bn(serial != nullptr ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
  // BN_bn2hex writes whole bytes, so serial number 10 reads "0A". The string is allocated by
  // OpenSSL and has to be released after the copy.
  char* hex = bn != nullptr ? BN_bn2hex(bn.get()) : nullptr;
  if (hex == nullptr) return {};
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

}  // namespace

std::optional<SignedDataSummary> DescribeSignedData(const uint8_t* bytes, size_t length) {
  // Tries the wrapped form alone first, because ParseSignedData accepts both and does not tell
  // which one it found.
  Pkcs7Ptr p7 = ParseContentInfo(bytes, length);
  SignedDataSummary summary;
  summary.contentInfo = p7 != nullptr;
  if (p7 == nullptr) p7 = ParseSignedData(bytes, length);
  if (p7 == nullptr) return std::nullopt;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  summary.signers = infos != nullptr ? static_cast<size_t>(sk_PKCS7_SIGNER_INFO_num(infos)) : 0;
  summary.certificates = p7->d.sign->cert != nullptr ? static_cast<size_t>(sk_X509_num(p7->d.sign->cert)) : 0;
  // A SignedData without signers is still described, with its certificate count and the signer
  // fields left empty.
  if (summary.signers == 0) return summary;
  // Describes the first of possibly several signers, whereas verification refuses anything but
  // exactly one. A summary therefore does not mean that the service would accept the data.
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  const int nid = DigestNidOf(si);
  if (nid != NID_undef && OBJ_nid2sn(nid) != nullptr) summary.digest = OBJ_nid2sn(nid);
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(si);
  summary.signedAttributes = attributes != nullptr && sk_X509_ATTRIBUTE_num(attributes) > 0;
  if (si->issuer_and_serial != nullptr) {
    summary.issuer = NameText(si->issuer_and_serial->issuer);
    summary.serial = SerialText(si->issuer_and_serial->serial);
  }
  if (X509* signer = PKCS7_cert_from_signer_info(p7.get(), si)) summary.subject = NameText(X509_get_subject_name(signer));
  return summary;
}

std::string CertificateSubject(const uint8_t* der, size_t length) {
  if (der == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX)) return {};
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
  return cert != nullptr ? NameText(X509_get_subject_name(cert.get())) : std::string();
}

// Only the concatenation counts, not where the parts are divided: "ab" and "c" give the same
// digest as "abc".
std::vector<uint8_t> DigestOf(const EFI_GUID& algorithm, const std::vector<std::vector<uint8_t>>& parts) {
  const char* name = DigestNameOf(algorithm);
  if (name == nullptr) return {};
  std::vector<std::pair<const uint8_t*, size_t>> pieces;
  for (const auto& p : parts) pieces.emplace_back(p.data(), p.size());
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  MdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
  if (md == nullptr || !Digest(name, pieces, out.data())) return {};
  // The buffer starts at OpenSSL's largest digest size and is cut to the algorithm's own, for
  // SHA-256 from 64 bytes to 32.
  out.resize(static_cast<size_t>(EVP_MD_get_size(md.get())));
  return out;
}

}  // namespace sim
