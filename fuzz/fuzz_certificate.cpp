// ParseCertificate on arbitrary bytes: it must never read past its input and never fail to stay
// inside the arena.
#include <cstdint>
#include <cstring>
#include <memory>

#include "auth/certificate_parser.h"
#include "base/cert_arena.h"
#include "fuzz_certificate_seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::Driver();
  fuzzseed::WriteSeeds(*argc, *argv, fuzzseed::Certificates());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VarDriver* d = fuzzseed::Driver();
  // An exactly-sized copy, so that AddressSanitizer reports the first byte read past the input.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
  if (size) std::memcpy(input.get(), data, size);
  ArenaReset(d);
  const CertificateRecord* cert = ParseCertificate(d, input.get(), size);
  if (cert != nullptr) {
    // Every pointer of an accepted record lies inside the input.
    const uint8_t* end = input.get() + size;
    if (cert->certificateLength > size || cert->publicKey + cert->publicKeyLength > end ||
        cert->signatureValue + cert->signatureValueLength > end || cert->tbsStart + cert->tbsLength > end ||
        cert->serialNumberLength > CERT_SERIAL_MAX_LENGTH || cert->issuer.attributeCount > CERT_NAME_MAX_ATTRIBUTES ||
        cert->subject.attributeCount > CERT_NAME_MAX_ATTRIBUTES) {
      __builtin_trap();
    }
    for (UINT64 i = 0; i < cert->subject.attributeCount; ++i) {
      if (std::strlen(cert->subject.attributes[i].value) > size) __builtin_trap();
    }
  }
  ArenaReset(d);
  return 0;
}
