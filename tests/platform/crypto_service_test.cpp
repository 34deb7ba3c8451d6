// The crypto service's answers to its arguments: multi-part hashing, wrong arguments and malformed
// signatures, the call log and injected faults. Signatures made by real keys are tried in the
// enrolment tests.
#include <gtest/gtest.h>

#include <vector>

#include "auth/signature_list_format.h"
#include "common/crypto_service.h"
#include "platform/crypto_service.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per step, so "ba78" gives 0xBA, 0x78. The loop stops at the first zero in
// either position, so an empty string gives no bytes and a single leftover digit is dropped.
Bytes FromHex(const char* hex) {
  Bytes out;
  for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

TEST(CryptoService, HashesItsPartsAsOneMessage) {
  sim::CryptoService service;
  CRYPTO_SERVICE_PROTOCOL* c = service.Protocol();
  const uint8_t a[] = {'a'}, bc[] = {'b', 'c'};
  // The null middle part has length 0, so it must be accepted and add nothing: the message hashed
  // is "abc".
  const UINT8* parts[] = {a, nullptr, bc};
  const UINT64 lengths[] = {1, 0, 2};
  uint8_t out[64] = {};
  ASSERT_EQ(c->HashParts(c, &gHashAlgorithmSha256Guid, 3, parts, lengths, out), EFI_SUCCESS);
  // This digest is spelled out, so the check does not lean on the simulator's own hashing, unlike
  // the SHA-512 check below, which uses sim::DigestOf.
  EXPECT_EQ(Bytes(out, out + 32), FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  ASSERT_EQ(c->HashParts(c, &gHashAlgorithmSha512Guid, 3, parts, lengths, out), EFI_SUCCESS);
  EXPECT_EQ(Bytes(out, out + 64), sim::DigestOf(gHashAlgorithmSha512Guid, {{'a', 'b', 'c'}}));
  // The GUID names a certificate type, not a hash algorithm, so the otherwise good arguments are
  // refused.
  EXPECT_EQ(c->HashParts(c, &gEfiCertX509Guid, 3, parts, lengths, out), EFI_INVALID_PARAMETER);
}

TEST(CryptoService, RefusesWrongArgumentsAndMalformedSignedData) {
  sim::CryptoService service;
  CRYPTO_SERVICE_PROTOCOL* c = service.Protocol();
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but no PKCS#7 signed data. The refusal
  // therefore cannot come from broken lengths.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  uint8_t digest[32] = {};
  UINT8* io = digest;
  UINT64 length = sizeof digest;
  EXPECT_EQ(c->Pkcs7Operation(c, garbage.data(), garbage.size(), nullptr, 0, &io, &length,
                              PKCS7_VERIFY_GET_SIGNER_DIGEST, PKCS7_FLAGS_VERIFY_DIGEST),
            EFI_SECURITY_VIOLATION);
  // Differs from the call above in its flag alone, which does not suit this operation, so the
  // arguments are refused instead of the signature.
  EXPECT_EQ(c->Pkcs7Operation(c, garbage.data(), garbage.size(), nullptr, 0, &io, &length,
                              PKCS7_VERIFY_GET_SIGNER_DIGEST, PKCS7_FLAGS_READ_ONLY),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->Pkcs7Operation(c, garbage.data(), garbage.size(), nullptr, 0, nullptr, &length,
                              PKCS7_GET_DIGEST_ALGORITHM, PKCS7_FLAGS_READ_ONLY),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(io, digest) << "a refused call hands nothing out";

  const Bytes modulus(256, 0xC5), signature(256, 0x11);
  CRYPTO_DESCRIPTOR key = {gEfiCertRsa2048Guid, 256, 0, modulus.data()};
  CRYPTO_DESCRIPTOR hash = {gHashAlgorithmSha256Guid, 32, 0, digest};
  EXPECT_EQ(c->VerifyRsaSignature(c, &key, &hash, signature.data(), 256, RSA_FLAGS_PKCS1_V15), EFI_SECURITY_VIOLATION);
  // 128 bytes cannot be the modulus of a key declared as RSA-2048, which takes 256. The same
  // signature now gives an argument error, not a failed verification.
  key.length = 128;
  EXPECT_EQ(c->VerifyRsaSignature(c, &key, &hash, signature.data(), 256, RSA_FLAGS_PKCS1_V15), EFI_INVALID_PARAMETER);

  // Three PKCS#7 calls and two RSA calls: refused calls are logged too. The ASSERT keeps the
  // indexing up to Calls()[4] in range.
  ASSERT_EQ(service.Calls().size(), 5u);
  EXPECT_EQ(service.Calls()[0].operation, sim::CryptoOperation::Pkcs7);
  EXPECT_EQ(service.Calls()[0].pkcs7Operation, PKCS7_VERIFY_GET_SIGNER_DIGEST);
  EXPECT_EQ(service.Calls()[4].operation, sim::CryptoOperation::VerifyRsaSignature);
}

TEST(CryptoService, InjectedFaultsAnswerInsteadOfTheService) {
  sim::CryptoService service;
  CRYPTO_SERVICE_PROTOCOL* c = service.Protocol();
  const uint8_t abc[] = {'a', 'b', 'c'};
  const UINT8* parts[] = {abc};
  const UINT64 lengths[] = {3};
  uint8_t out[32];
  service.FailOperation(sim::CryptoOperation::HashParts, EFI_DEVICE_ERROR);
  EXPECT_EQ(c->HashParts(c, &gHashAlgorithmSha256Guid, 1, parts, lengths, out), EFI_DEVICE_ERROR);
  // The arguments stay the same, so the success that follows shows that the error came from the
  // injected fault.
  service.ClearFaults();
  EXPECT_EQ(c->HashParts(c, &gHashAlgorithmSha256Guid, 1, parts, lengths, out), EFI_SUCCESS);
}

TEST(CryptoService, PlatformInstallsItAtPowerOnOrWhenAsked) {
  sim::Platform early;
  EXPECT_TRUE(early.CryptoServiceInstalled());
  EXPECT_EQ(early.FindSmmProtocol(gCryptoServiceProtocolGuid), early.Crypto().Protocol());
  sim::PlatformOptions options;
  options.cryptoService = false;
  sim::Platform late(options);
  EXPECT_FALSE(late.CryptoServiceInstalled());
  EXPECT_EQ(late.InstallCryptoService(), EFI_SUCCESS);
  // A second installation is reported as an error, and the service stays installed.
  EXPECT_EQ(late.InstallCryptoService(), EFI_ALREADY_STARTED);
  EXPECT_TRUE(late.CryptoServiceInstalled());
}

}  // namespace
