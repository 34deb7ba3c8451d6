// The Secure Boot chapter of the demo: keys made with openssl, signature lists and signed updates made
// with efitools, and their enrolment on a booted platform whose firmware carries the Secure Boot setup
// defaults, from Setup Mode to User Mode, with a refused and an accepted update and a restart.
//
// Its pieces serve `smmvar demo` as well: the files, the enrolment writes and the mode state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/guid.h"
#include "smmvar/json_output.h"

struct VarDriver;

namespace smmvar {

inline constexpr uint32_t kSecureBootSigned = 0x27;        // NV, BS, RT, time-based authenticated
inline constexpr uint32_t kSecureBootSignedAppend = 0x67;  // the same with APPEND_WRITE

// The command-line tools the files are made with that are not on PATH (openssl, cert-to-efi-sig-list,
// sign-efi-sig-list); empty when all are there.
std::vector<std::string> MissingSecureBootTools();

// The .auth files of the enrolment, made in dir: PK and KEK signed by the Platform Key, db by the Key
// Exchange Key, a db append signed by KEK and one signed by a key nobody enrolled.
struct SecureBootFiles {
  std::filesystem::path pk, kek, db, dbAppend, strangerAppend;
};
// CommandError with the tool's own words when one fails.
SecureBootFiles MakeSecureBootFiles(const std::filesystem::path& dir);

// One signed write: the variable, its attributes, the file sent as its data and why it is sent.
struct SecureBootWrite {
  std::string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::filesystem::path file;
  std::string why;
};
// The enrolment in Setup Mode: KEK and db first, then PK, which leaves Setup Mode.
std::vector<SecureBootWrite> EnrolmentWrites(const SecureBootFiles& files);

// The mode variables as the booted service answers them; -1 for one it does not have.
struct SecureBootState {
  int deploymentMode = -1;  // "DeploymentModeNv"
  int setupMode = -1;
  int secureBoot = -1;
};
SecureBootState ReadSecureBootState(VarDriver* d);
const char* SecureBootModeName(int deploymentMode);
// "DeploymentModeNv 1 (Setup Mode), SetupMode 1, SecureBoot 0"
std::string SecureBootStateText(const SecureBootState& state);
// {"deploymentMode", "modeName", "setupMode", "secureBoot"}
Json SecureBootStateJson(const SecureBootState& state);

struct SecureBootChapterOptions {
  std::string keyDir;  // where keys and files go (kept); empty: a scratch folder removed afterwards
  std::string image;   // the NVRAM image to write the result to; empty: none
  bool json = false;   // print one JSON object per step instead of text
};

// Runs the chapter, printing each step; the steps as JSON. CommandError when a tool or the boot fails.
Json RunSecureBootChapter(const SecureBootChapterOptions& options);

}  // namespace smmvar
