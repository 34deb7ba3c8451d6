// Certificates and key databases that no one here wrote, read from installed Debian packages: the
// mozilla certificates of ca-certificates and the Secure Boot variables of ovmf's variable images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/guid.h"

namespace realdata {

using Bytes = std::vector<uint8_t>;

// Installs the packages this data comes from when they are missing (scripts/deps.sh, as root).
void EnsurePackages();

// Files that `dpkg -L package` lists whose path contains every one of the given parts.
std::vector<std::string> PackageFiles(const std::string& package, const std::vector<std::string>& parts);

Bytes ReadFile(const std::string& path);

// The DER bytes of every CERTIFICATE block of a PEM file, exactly as encoded (no re-encoding).
std::vector<Bytes> PemCertificates(const std::string& path);

// One live variable of an authenticated variable store of an OVMF variable image.
struct StoredVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes data;
};

// The live (state "added") variables of the store in an OVMF_VARS image: a firmware volume whose
// header is followed by the authenticated variable store.
std::vector<StoredVariable> OvmfVariables(const Bytes& image);

// Runs a shell command; answers its exit status and puts its standard output into *out when given.
int Run(const std::string& command, std::string* out = nullptr);

}  // namespace realdata
