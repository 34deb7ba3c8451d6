// Shared by the cert and esl commands: a driver instance on the simulated platform (the certificate
// parser works in its arena), the bound of their input files and PEM-to-DER conversion with OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct VarDriver;
namespace sim {
class Platform;
}

namespace smmvar {

// A driver instance whose glue is set up, torn down with the object.
class ParserInstance {
 public:
  ParserInstance();
  ~ParserInstance();
  ParserInstance(const ParserInstance&) = delete;
  ParserInstance& operator=(const ParserInstance&) = delete;
  VarDriver* d() { return driver_; }

 private:
  std::unique_ptr<sim::Platform> platform_;
  VarDriver* driver_ = nullptr;
};

// Bound of a certificate or signature-list file: far more than any key database.
inline constexpr uint64_t kMaxInputFileSize = 64ull << 20;

// The DER certificates in a file: the whole file when it is not PEM, otherwise every CERTIFICATE
// block. Throws CommandError for PEM without a certificate block.
std::vector<std::vector<uint8_t>> CertificatesInFile(const std::string& path);

// "0x" and 16 hexadecimal digits.
std::string StatusHex(uint64_t status);

}  // namespace smmvar
