#include "smmvar/certificate_input.h"

#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver_state.h"
#include "platform/platform.h"
#include "entry/constructor_list.h"
#include "smmvar/command.h"

namespace smmvar {

namespace {
constexpr char kPemMarker[] = "-----BEGIN ";
constexpr size_t kMaxInputFileSize = 64u << 20;
}

ParserInstance::ParserInstance() : platform_(std::make_unique<sim::Platform>(sim::PlatformOptions{})) {
  driver_ = static_cast<VarDriver*>(platform_->AllocateImageData(sizeof(VarDriver)));
  if (driver_ == nullptr || SmmGlueConstructor(driver_, platform_->ImageHandle(), platform_->SystemTable()) != 0) {
    throw CommandError{"cannot set up the driver instance"};
  }
}

ParserInstance::~ParserInstance() {
  SmmGlueTeardown(driver_);
  platform_->FreeImageData(driver_);
}

std::vector<uint8_t> ReadInputFile(const std::string& path) {
  // C stdio: a directory or a failing device gives an error code here, where a stream would throw.
  errno = 0;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) throw CommandError{"cannot read '" + path + "': " + std::strerror(errno != 0 ? errno : EIO)};
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    // Far more than any key database; an endless input (/dev/zero) stops here.
    if (bytes.size() > kMaxInputFileSize) {
      std::fclose(in);
      throw CommandError{"'" + path + "' is larger than " + std::to_string(kMaxInputFileSize) + " bytes"};
    }
  }
  const int error = std::ferror(in) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(in);
  if (error != 0) throw CommandError{"cannot read '" + path + "': " + std::strerror(error)};
  return bytes;
}

std::vector<std::vector<uint8_t>> CertificatesInFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadInputFile(path);
  const std::string text(bytes.begin(), bytes.end());
  if (text.find(kPemMarker) == std::string::npos) return {bytes};
  std::vector<std::vector<uint8_t>> certs;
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
