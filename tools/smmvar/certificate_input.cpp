/*
 * Prepares what the certificate commands feed to the driver's parser: a driver instance living in
 * a simulated platform, and certificates as DER bytes. The instance is allocated from the platform
 * and so has to be released before it. Input without a PEM marker passes through unchanged; PEM is
 * split into its certificate blocks by OpenSSL.
 */
#include "smmvar/certificate_input.h"

#include <openssl/pem.h>

#include <cstring>

#include "driver_state.h"
#include "platform/platform.h"
#include "entry/constructor_list.h"
#include "smmvar/command.h"
#include "smmvar/file_input.h"

namespace smmvar {

namespace {
constexpr char kPemMarker[] = "-----BEGIN ";
}

ParserInstance::ParserInstance() : platform_(std::make_unique<sim::Platform>(sim::PlatformOptions{})) {
  driver_ = static_cast<VarDriver*>(platform_->AllocateImageData(sizeof(VarDriver)));
  if (driver_ == nullptr || SmmGlueConstructor(driver_, platform_->ImageHandle(), platform_->SystemTable()) != 0) {
    throw CommandError{"cannot set up the driver instance"};
  }
}

// The order matters: the teardown still uses the driver's memory, and freeing that memory needs
// the platform, which is destroyed after this body.
ParserInstance::~ParserInstance() {
  SmmGlueTeardown(driver_);
  platform_->FreeImageData(driver_);
}

std::vector<std::vector<uint8_t>> CertificatesInFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadBoundedFile(path, kMaxInputFileSize);
  const std::string text(bytes.begin(), bytes.end());
  if (text.find(kPemMarker) == std::string::npos) return {bytes};
  std::vector<std::vector<uint8_t>> certs;
  // The BIO reads from bytes without copying, so bytes must outlive it. The 64 MiB file bound
  // keeps the cast to int in range.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
    if (std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "TRUSTED CERTIFICATE") == 0 ||
        std::strcmp(name, "X509 CERTIFICATE") == 0) {
      certs.emplace_back(data, data + length);
    }
    // PEM_read_bio allocates all three anew for each block, skipped ones included, so they are
    // freed on every round.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  if (certs.empty()) throw CommandError{path + ": PEM file without a CERTIFICATE block"};
  return certs;
}

std::string StatusHex(uint64_t status) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%016llX", static_cast<unsigned long long>(status));
  return buf;
}

}  // namespace smmvar
