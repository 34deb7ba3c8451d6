#include "forged_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "auth/authenticated_write.h"
#include "auth/signature_list_format.h"
#include "common/crypto_service.h"
#include "common/efi_time.h"
#include "platform/crypto_service.h"

namespace sbtest {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("forging the signer failed: ") + what);
}

EVP_PKEY* PublicKey(const std::vector<uint8_t>& modulus, uint32_t exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  Check(n && e && build && BN_set_word(e, exponent) == 1 && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1,
        "key parameters");
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  Check(params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1,
        "public key");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return key;
}

template <typename T, typename F>
std::vector<uint8_t> Der(T* object, F encode) {
  unsigned char* der = nullptr;
  const int length = encode(object, &der);
  Check(length > 0, "DER encoding");
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

void PutLe(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& b, const void* p, size_t n) {
  const uint8_t* bytes = static_cast<const uint8_t*>(p);
  b.insert(b.end(), bytes, bytes + n);
}

}  // namespace

ForgedSigner ForgeSigner(const std::vector<uint8_t>& modulus, uint32_t exponent, const std::string& commonName) {
  EVP_PKEY* key = PublicKey(modulus, exponent);
  // The certificate's own signature is made with a throw-away key: nobody checks it.
  EVP_PKEY* throwAway = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_NAME* name = X509_NAME_new();
  Check(throwAway && cert && name &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
            X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x5EED) == 1 &&
            X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365) &&
            X509_set_pubkey(cert, key) == 1 && X509_sign(cert, throwAway, EVP_sha256()) > 0,
        "certificate");
  ForgedSigner signer;
  signer.certificate = Der(cert, i2d_X509);
  X509_NAME_free(name);
  X509_free(cert);
  EVP_PKEY_free(throwAway);
  EVP_PKEY_free(key);
  return signer;
}

std::vector<uint8_t> ForgedSigner::Sign(const std::vector<uint8_t>& digest) const {
  Check(digest.size() == 32, "digest size");
  const unsigned char* p = certificate.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
  const int size = key != nullptr ? EVP_PKEY_get_size(key) : 0;
  // EMSA-PKCS1-v1_5: 00 01 FF.. 00 DigestInfo(SHA-256, digest). With the exponent 1 it is its own signature.
  static const uint8_t kDigestInfo[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Check(size >= 64, "key size");
  std::vector<uint8_t> encoded(static_cast<size_t>(size), 0xFF);
  encoded[0] = 0x00;
  encoded[1] = 0x01;
  const size_t tail = sizeof kDigestInfo + digest.size();
  encoded[encoded.size() - tail - 1] = 0x00;
  std::memcpy(encoded.data() + encoded.size() - tail, kDigestInfo, sizeof kDigestInfo);
  std::memcpy(encoded.data() + encoded.size() - digest.size(), digest.data(), digest.size());

  PKCS7* p7 = PKCS7_new();
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  Check(p7 && si && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 && PKCS7_SIGNER_INFO_set(si, cert, key, EVP_sha256()) == 1 &&
            PKCS7_add_signer(p7, si) == 1 && PKCS7_add_certificate(p7, cert) == 1 &&
            PKCS7_content_new(p7, NID_pkcs7_data) == 1 && PKCS7_set_detached(p7, 1) == 1 &&
            ASN1_STRING_set(si->enc_digest, encoded.data(), static_cast<int>(encoded.size())) == 1,
        "SignedData");
  std::vector<uint8_t> out = Der(p7, i2d_PKCS7);
  PKCS7_free(p7);
  EVP_PKEY_free(key);
  X509_free(cert);
  return out;
}

std::vector<uint8_t> ForgedWrite(const ForgedSigner& signer, const std::u16string& name, const EFI_GUID& guid,
                                 uint32_t attributes, uint16_t year, const std::vector<uint8_t>& payload) {
  EFI_TIME stamp{};
  stamp.Year = year;
  stamp.Month = 1;
  stamp.Day = 1;
  std::vector<uint8_t> nameBytes(reinterpret_cast<const uint8_t*>(name.data()),
                                 reinterpret_cast<const uint8_t*>(name.data() + name.size()));
  std::vector<uint8_t> guidBytes(reinterpret_cast<const uint8_t*>(&guid), reinterpret_cast<const uint8_t*>(&guid + 1));
  std::vector<uint8_t> attributeBytes;
  PutLe(attributeBytes, attributes, 4);
  std::vector<uint8_t> stampBytes(reinterpret_cast<const uint8_t*>(&stamp), reinterpret_cast<const uint8_t*>(&stamp + 1));
  const std::vector<uint8_t> digest =
      sim::DigestOf(gHashAlgorithmSha256Guid, {nameBytes, guidBytes, attributeBytes, stampBytes, payload});
  const std::vector<uint8_t> signedData = signer.Sign(digest);
  std::vector<uint8_t> out = stampBytes;
  PutLe(out, AUTH2_MIN_LENGTH + signedData.size(), 4);  // dwLength
  PutLe(out, 0x0200, 2);                                // wRevision
  PutLe(out, WIN_CERT_TYPE_EFI_GUID, 2);
  PutBytes(out, &gEfiCertTypePkcs7Guid, sizeof(EFI_GUID));
  out.insert(out.end(), signedData.begin(), signedData.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace sbtest
