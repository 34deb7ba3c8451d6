// Shared by the fuzz targets: one driver instance on the simulated platform, and seed inputs written
// into the corpus directory so that mutation starts from well-formed certificates, lists and stores
// rather than from nothing.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "harness/der_builder.h"
#include "auth/signature_list_format.h"
#include "driver_state.h"
#include "platform/platform.h"
#include "entry/constructor_list.h"

namespace fuzzseed {

using dertest::Bytes;

inline VarDriver* Driver() {
  static sim::Platform* platform = nullptr;
  static VarDriver* driver = nullptr;
  if (driver == nullptr) {
    platform = new sim::Platform(sim::PlatformOptions{});
    driver = static_cast<VarDriver*>(platform->AllocateImageData(sizeof(VarDriver)));
    SmmGlueConstructor(driver, platform->ImageHandle(), platform->SystemTable());
  }
  return driver;
}

inline std::vector<Bytes> Certificates() {
  using namespace dertest;
  std::vector<Bytes> certs;
  CertParts v3;
  v3.tail = Cat({Ctx(1, {0x00, 0x01}), Ctx(2, {0x00, 0x02}),
                 Ctx(3, Seq({Seq({Oid("2.5.29.15"), Bool(0xFF), Octets(Bits({0x05, 0xA0}))}),
                             Seq({Oid("2.5.29.19"), Octets(Seq({Bool(0xFF), Int({0x02})}))}),
                             Seq({Oid("2.5.29.37"), Octets(Seq({Oid("1.3.6.1.5.5.7.3.3")}))})}))});
  v3.subject = Seq({Rdn("0.9.2342.19200300.100.1.25", "org"), Rdn("1.2.840.113549.1.9.1", "a@b.c"),
                    Set({Attribute("2.5.4.10", Text("O")), Attribute("2.5.4.11", Text("OU"))})});
  certs.push_back(v3.Build());
  CertParts v1;
  v1.version = {};
  v1.tail = {};
  v1.validity = Seq({Gen("19691231235959Z"), Gen("20500101000000.25Z")});
  certs.push_back(v1.Build());
  return certs;
}

inline Bytes List(const EFI_GUID& type, const std::vector<Bytes>& entries) {
  Bytes out(SIGNATURE_LIST_HEADER_LENGTH, 0);
  std::memcpy(out.data(), &type, sizeof(type));
  const uint32_t signatureSize = static_cast<uint32_t>(SIGNATURE_OWNER_LENGTH + entries[0].size());
  for (const Bytes& e : entries) {
    out.insert(out.end(), SIGNATURE_OWNER_LENGTH, 0x5A);
    out.insert(out.end(), e.begin(), e.end());
  }
  const uint32_t listSize = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) {
    out[SIGNATURE_LIST_SIZE_OFFSET + i] = static_cast<uint8_t>(listSize >> (8 * i));
    out[SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET + i] = static_cast<uint8_t>(signatureSize >> (8 * i));
  }
  return out;
}

// Writes each seed as seed<n> into the first corpus directory named on the command line, unless that
// directory holds it already (a kept corpus gets seeds added by later versions, and committed seeds
// copied in first do not keep the generated ones out).
inline void WriteSeeds(int argc, char** argv, const std::vector<Bytes>& seeds) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    DIR* dir = opendir(argv[i]);
    if (dir == nullptr) continue;
    closedir(dir);
    for (size_t n = 0; n < seeds.size(); ++n) {
      const std::string path = std::string(argv[i]) + "/seed" + std::to_string(n);
      struct stat existing;
      if (stat(path.c_str(), &existing) == 0) continue;
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(seeds[n].data(), 1, seeds[n].size(), f);
        std::fclose(f);
      }
    }
    return;
  }
}

// One seed per leading control value, each followed by the same image.
inline std::vector<Bytes> SeedsBehindControls(std::initializer_list<Bytes> controls, const std::vector<uint8_t>& image) {
  std::vector<Bytes> seeds;
  for (const Bytes& control : controls) {
    Bytes seed(control.size() + image.size());
    std::copy(control.begin(), control.end(), seed.begin());
    std::copy(image.begin(), image.end(), seed.begin() + static_cast<long>(control.size()));
    seeds.push_back(seed);
  }
  return seeds;
}

// Stops the run at a broken property, so that libFuzzer keeps the input.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Little-endian values taken from the front of the input; zero once it is used up.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() {
    const uint8_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint32_t Long() {
    const uint32_t low = Word();
    return low | static_cast<uint32_t>(Word()) << 16;
  }
};

}  // namespace fuzzseed
