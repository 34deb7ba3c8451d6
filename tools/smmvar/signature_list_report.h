// Signature-list payloads as the esl and auth commands show them: each list's header fields and
// entry count, the driver's parser on the first certificate of X.509 lists, and whether the driver's
// ValidateSignatureLists takes the whole payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"
#include "smmvar/json_output.h"

struct VarDriver;

namespace smmvar {

struct ListReport {
  size_t offset;
  EFI_GUID type;
  uint32_t listSize, headerSize, signatureSize;
  std::optional<uint64_t> entries;  // none when the sizes give no count
  bool hasCertificate = false;
  bool certificateAccepted = false;
  std::string certificateRule;
  std::vector<std::string> subjects;  // of each X.509 entry, as OpenSSL reads it (empty when it cannot)
};

struct PayloadReport {
  std::string file;
  size_t size;
  std::vector<ListReport> lists;
  size_t trailing = 0;  // bytes after the last whole list
  EFI_STATUS status;
  UINTN count;
};

// The name of a signature type ("EFI_CERT_X509_GUID"), or "unknown type".
std::string SignatureTypeName(const EFI_GUID& type);

// Walks the lists of a payload (named `file` in the report) with d's certificate parser.
PayloadReport CheckSignatureLists(VarDriver* d, const std::string& file, const std::vector<uint8_t>& data);
// The report as text, each line starting with `indent`, and as JSON.
void PrintPayloadText(const PayloadReport& report, const std::string& indent = "  ");
Json PayloadJson(const PayloadReport& report);

}  // namespace smmvar
