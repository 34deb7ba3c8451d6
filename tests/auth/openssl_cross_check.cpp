/*
 * Decodes DER bytes a second time with OpenSSL and turns each disagreement with the parsed record
 * into a non-fatal gtest failure. CrossCheckWithOpenSsl drives the comparison from version to
 * extensions, and the helpers first bring OpenSSL's values into the record's own form: times as
 * 32-bit seconds, strings without zero bytes, names reduced to the attributes that are kept. The
 * buffer the record was parsed from must still be alive, because the record points into it.
 */
#include "openssl_cross_check.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>

namespace realdata {

namespace {

// Takes the free function as a template argument, so the deleter has no state and one template
// serves X509 and BIGNUM alike.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// A time OpenSSL cannot convert becomes 0xFFFFFFFF and one before 1970 becomes 0. tm_year counts
// from 1900, so 1969 arrives as 69 and gives 0.
uint32_t Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0xFFFFFFFF;
  if (tm.tm_year + 1900 < 1970) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(timegm(&tm)));
}

// Two-byte strings hold a zero before each Latin letter: 00 41 00 42 becomes "AB", which can then
// be compared with the record's C string.
std::string WithoutZeros(const ASN1_STRING* s) {
  std::string out;
  for (int i = 0; i < ASN1_STRING_length(s); ++i) {
    const unsigned char c = ASN1_STRING_get0_data(s)[i];
    if (c != 0) out.push_back(static_cast<char>(c));
  }
  return out;
}

// Kind 0 marks an attribute type that is not recognised; KeptAttributes drops it.
NameAttributeKind KindOf(int nid) {
  switch (nid) {
    case NID_domainComponent: return NAME_DOMAIN_COMPONENT;
    case NID_commonName: return NAME_COMMON_NAME;
    case NID_countryName: return NAME_COUNTRY;
    case NID_localityName: return NAME_LOCALITY;
    case NID_stateOrProvinceName: return NAME_STATE_OR_PROVINCE;
    case NID_organizationName: return NAME_ORGANISATION;
    case NID_organizationalUnitName: return NAME_ORGANISATIONAL_UNIT;
    default: return static_cast<NameAttributeKind>(0);
  }
}

// The recognised attributes in order, one per RDN (its first attribute), as the parser keeps them.
std::vector<std::pair<NameAttributeKind, std::string>> KeptAttributes(const X509_NAME* name) {
  std::vector<std::pair<NameAttributeKind, std::string>> out;
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    // OpenSSL gives the attributes of one RDN the same set number. lastSet moves before the kind
    // is known, so an RDN whose first attribute is unrecognised adds nothing, even if its second
    // one is recognised.
    if (set == lastSet) continue;
    lastSet = set;
    const NameAttributeKind kind = KindOf(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    if (kind != 0) out.emplace_back(kind, WithoutZeros(X509_NAME_ENTRY_get_data(e)));
  }
  return out;
}

void CompareName(const CertName& ours, const X509_NAME* theirs, const char* which, const char* what) {
  const auto expected = KeptAttributes(theirs);
  // The fatal check leaves only this function, before the loop could index attributes that one
  // side lacks; the caller goes on with the next field.
  ASSERT_EQ(ours.attributeCount, expected.size()) << what << " " << which;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ours.attributes[i].kind, expected[i].first) << what << " " << which << " #" << i;
    EXPECT_EQ(std::string(ours.attributes[i].value), expected[i].second) << what << " " << which << " #" << i;
  }
}

}  // namespace

bool CrossCheckWithOpenSsl(const std::vector<uint8_t>& der, const CertificateRecord& cert, const char* what) {
  // d2i_X509 advances the pointer it is given, so it gets a copy of its own.
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return false;
  EXPECT_EQ(static_cast<long>(cert.version), X509_get_version(x.get())) << what;

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  // Going through a BIGNUM drops leading zeros: the DER content 00 8F compares as 8F, so the
  // record must hold the serial number without its sign padding.
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  std::vector<uint8_t> serialBytes(BN_num_bytes(bn.get()));
  BN_bn2bin(bn.get(), serialBytes.data());
  EXPECT_EQ(std::vector<uint8_t>(cert.serialNumber, cert.serialNumber + cert.serialNumberLength), serialBytes) << what;

  EXPECT_EQ(cert.notBefore, Seconds(X509_get0_notBefore(x.get()))) << what;
  EXPECT_EQ(cert.notAfter, Seconds(X509_get0_notAfter(x.get()))) << what;
  CompareName(cert.issuer, X509_get_issuer_name(x.get()), "issuer", what);
  CompareName(cert.subject, X509_get_subject_name(x.get()), "subject", what);

  // OpenSSL's bit string data starts after the byte that counts unused bits, so the record's key
  // and signature must start there too.
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x.get());
  EXPECT_EQ(std::vector<uint8_t>(cert.publicKey, cert.publicKey + cert.publicKeyLength),
            std::vector<uint8_t>(key->data, key->data + key->length))
      << what;
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, x.get());
  EXPECT_EQ(std::vector<uint8_t>(cert.signatureValue, cert.signatureValue + cert.signatureValueLength),
            std::vector<uint8_t>(signature->data, signature->data + signature->length))
      << what;
  // d2i_X509 tolerates bytes after the certificate, so the full length is checked separately.
  EXPECT_EQ(cert.certificateLength, der.size()) << what;

  // The encoded version is zero-based: 2 means version 3, the one that may carry extensions.
  if (cert.version == 2) {
    int critical = 0;
    auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, &critical, nullptr));
    EXPECT_EQ((cert.extensionFlags & CERT_EXT_KEY_USAGE) != 0, ku != nullptr) << what;
    if (ku != nullptr) {
      // Bit 0 is the first bit of the string, the high bit of its first byte. A content byte A0
      // sets bits 0 and 2, so keyUsage must be 5. Bits past the end of the string read as 0.
      for (int bit = 0; bit < 16; ++bit) {
        EXPECT_EQ((cert.keyUsage >> bit) & 1, static_cast<uint32_t>(ASN1_BIT_STRING_get_bit(ku, bit))) << what << " bit " << bit;
      }
      ASN1_BIT_STRING_free(ku);
    }
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &critical, nullptr));
    EXPECT_EQ((cert.extensionFlags & CERT_EXT_BASIC_CONSTRAINTS) != 0, bc != nullptr) << what;
    if (bc != nullptr) {
      // The record keeps the DER byte for TRUE, 0xFF, rather than 1.
      EXPECT_EQ(cert.isCa, bc->ca ? 0xFFu : 0u) << what;
      EXPECT_EQ((cert.extensionFlags & CERT_EXT_PATH_LENGTH) != 0, bc->pathlen != nullptr) << what;
      if (bc->pathlen != nullptr) {
        EXPECT_EQ(static_cast<long>(cert.pathLengthConstraint), ASN1_INTEGER_get(bc->pathlen)) << what;
      }
      BASIC_CONSTRAINTS_free(bc);
    }
  }
  // True means only that OpenSSL could read the certificate; differences show up as test failures.
  return true;
}

}  // namespace realdata
