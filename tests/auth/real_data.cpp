/*
 * Runs shell commands to locate files of installed Debian packages and parses those files into
 * certificates and stored variables for the tests. PackageFiles makes sure the packages are
 * present, then filters the listing that Run captures. A path found that way goes to
 * PemCertificates, or to ReadFile, whose bytes OvmfVariables walks. The once flag in
 * EnsurePackages is the one piece of state kept between calls. ReadFile throws when it cannot open
 * a file, while the two parsers answer an empty vector for input they cannot open or recognise.
 */
#include "real_data.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <stdexcept>

namespace realdata {

namespace {

// Firmware volume header: HeaderLength at 0x30. Variable store header: Signature GUID, Size,
// Format, State, reserved (28 bytes). Authenticated variable header: 60 bytes.
constexpr size_t kFvHeaderLengthOffset = 0x30;
constexpr size_t kStoreHeaderLength = 28;
constexpr EFI_GUID kAuthenticatedStoreGuid = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr size_t kVariableHeaderLength = 60;
constexpr uint16_t kVariableStartId = 0x55AA;
constexpr uint8_t kVariableAdded = 0x3F;
constexpr size_t kStateOffset = 2;
constexpr size_t kAttributesOffset = 4;
constexpr size_t kNameSizeOffset = 36;
constexpr size_t kDataSizeOffset = 40;
constexpr size_t kVendorGuidOffset = 44;

// The top byte is widened to unsigned before the shift: as a promoted int, a value of 0x80 or more
// shifted by 24 would not fit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Answers -1 both when the pipe cannot be opened and when the shell ends without a normal exit,
// for example by a signal. The output is drained even when the caller does not want it, so the
// child never blocks on a full pipe before pclose waits for it.
int Run(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void EnsurePackages() {
  static std::once_flag once;
  // Runs at most once per process, however many fixtures ask. The outcome of the install script is
  // not looked at.
  std::call_once(once, [] {
    std::string status;
    Run("dpkg-query -W -f='${Status}\\n' ovmf efitools ca-certificates 2>/dev/null", &status);
    size_t installed = 0;
    // Counts one match per installed package; stepping one past each match keeps find from
    // returning the same one again. Three matches mean that nothing needs installing.
    for (size_t at = 0; (at = status.find("install ok installed", at)) != std::string::npos; ++at) ++installed;
    if (installed == 3) return;
    Run(std::string(SMMVAR_SOURCE_DIR) + "/scripts/deps.sh >&2");
  });
}

std::vector<std::string> PackageFiles(const std::string& package, const std::vector<std::string>& parts) {
  EnsurePackages();
  std::string listing;
  Run("dpkg -L " + package + " 2>/dev/null", &listing);
  std::vector<std::string> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    // Parts are plain substrings in any order, and an empty list of parts accepts every line.
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) files.push_back(line);
  }
  return files;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Bytes> PemCertificates(const std::string& path) {
  std::vector<Bytes> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) return out;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Each successful read allocates three new buffers, so they are freed in every round, also for
  // blocks that are skipped. The loop ends at the end of the file or at the first block that
  // cannot be read.
  while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    if (std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "TRUSTED CERTIFICATE") == 0) {
      out.emplace_back(data, data + length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

std::vector<StoredVariable> OvmfVariables(const Bytes& image) {
  std::vector<StoredVariable> vars;
  // The two extra bytes cover the 16-bit header length read next.
  if (image.size() < kFvHeaderLengthOffset + 2) return vars;
  const size_t store = Le16(image.data() + kFvHeaderLengthOffset);
  if (store + kStoreHeaderLength > image.size() ||
      std::memcmp(image.data() + store, &kAuthenticatedStoreGuid, sizeof(EFI_GUID)) != 0) {
    return vars;
  }
  // The size field follows the 16-byte GUID. A store that claims more than the image holds is cut
  // to the image's end.
  const size_t storeEnd = std::min(image.size(), store + Le32(image.data() + store + 16));
  size_t at = store + kStoreHeaderLength;
  while (at + kVariableHeaderLength <= storeEnd && Le16(image.data() + at) == kVariableStartId) {
    const uint8_t* h = image.data() + at;
    const uint32_t nameSize = Le32(h + kNameSizeOffset);
    const uint32_t dataSize = Le32(h + kDataSizeOffset);
    const size_t nameAt = at + kVariableHeaderLength;
    const size_t dataAt = nameAt + nameSize;
    // Checked before the name or data is touched; a record running past the store ends the walk
    // and keeps what was found so far.
    if (dataAt + dataSize > storeEnd) break;
    // Records in another state are not reported, but their sizes still lead to the next header.
    if (h[kStateOffset] == kVariableAdded) {
      StoredVariable v;
      // Writing i + 1 < nameSize keeps a size of 0 from wrapping. "PK" with its terminator has
      // size 6: i is 0, 2 and 4, and the zero at 4 ends the name.
      for (size_t i = 0; i + 1 < nameSize; i += 2) {
        const char16_t c = static_cast<char16_t>(Le16(image.data() + nameAt + i));
        if (c == 0) break;
        v.name.push_back(c);
      }
      std::memcpy(&v.guid, h + kVendorGuidOffset, sizeof(EFI_GUID));
      v.attributes = Le32(h + kAttributesOffset);
      v.data.assign(image.begin() + dataAt, image.begin() + dataAt + dataSize);
      vars.push_back(std::move(v));
    }
    // Headers start at multiples of 4 from the image's start: data ending at 0x65 puts the next
    // one at 0x68.
    at = (dataAt + dataSize + 3) & ~static_cast<size_t>(3);
  }
  return vars;
}

}  // namespace realdata
