#include "smmvar/secure_boot_chapter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "common/variable_guids.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/key_workshop.h"
#include "harness/secure_boot_defaults.h"
#include "platform/status_name.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/image_file.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

namespace fs = std::filesystem;

// 256 KiB; it sizes both the formatted flash and the layout that the two boots use.
constexpr uint64_t kStoreSize = 0x40000;
// The owner of the chapter's signature-list entries.
constexpr EFI_GUID kOwner = {0x6D656D6F, 0x5342, 0x4B45, {0x59, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr const char* kTools[] = {"openssl", "cert-to-efi-sig-list", "sign-efi-sig-list"};

// An unset PATH is read as an empty one, so the loop body never runs and the answer is false.
// Empty entries, as in "/bin::/usr/bin", are skipped.
bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((fs::path(folder) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A one-byte mode variable; -1 when the service does not have it.
int Flag(VarDriver* d, std::u16string name, const EFI_GUID& guid) {
  name.push_back(u'\0');
  uint8_t value = 0;
  // In: the room at value, one byte. Out: the size of the data. A two-byte variable therefore does
  // not fit, the call fails and the result is -1, the same as for an absent one.
  UINTN size = sizeof value;
  UINT32 attributes = 0;
  const EFI_STATUS s = GetVariable(d, name.data(), &guid, &attributes, &size, &value);
  return s == EFI_SUCCESS && size == 1 ? value : -1;
}

class Chapter {
 public:
  explicit Chapter(const SecureBootChapterOptions& options) : options_(options) {}

  // Turns runtime errors from the steps, std::filesystem ones included, into the CommandError that
  // callers expect.
  Json Run() {
    const bool scratch = options_.keyDir.empty();
    // The process ID keeps runs that overlap in time out of each other's scratch folder.
    const fs::path dir = scratch ? fs::temp_directory_path() / ("smmvar-secure-boot-" + std::to_string(::getpid()))
                                 : fs::path(options_.keyDir);
    // Removes the scratch folder on every way out of Run, a throw from Steps included. With a
    // caller's keyDir the path stays empty and the destructor does nothing, so that folder is
    // kept. The error_code overload keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
      }
    } cleanup{scratch ? dir : fs::path()};
    try {
      return Steps(dir);
    } catch (const std::runtime_error& e) {
      throw CommandError{e.what()};
    }
  }

 private:
  Json Steps(const fs::path& dir) {
    Say("Secure Boot: keys and certificates made with openssl, signature lists with cert-to-efi-sig-list,\n"
        "signed updates with sign-efi-sig-list, in " + dir.string());
    const SecureBootFiles files = MakeSecureBootFiles(dir);

    harness::BootOptions boot;
    boot.layout.storeSize = kStoreSize;
    // The same options go to both boots, so the restart gets the same firmware defaults as the
    // first start.
    boot.beforeBoot = [](sim::Platform& p) { harness::AddFirmwareDefaults(p, harness::SecureBootSetupDefaults()); };
    Boot(boot, harness::FormattedFlash(boot.layout));
    State("a fresh NVRAM image, firmware with the Secure Boot setup defaults");

    for (const SecureBootWrite& w : EnrolmentWrites(files)) Write(w);
    State("after the enrolment");
    // Write records a refusal and does not throw, so the run goes on to the append below. That one
    // is signed by the KEK enrolled above.
    Write({"db", gEfiImageSecurityDatabaseGuid, kSecureBootSignedAppend, files.strangerAppend,
           "signed by a key nobody enrolled"});
    Write({"db", gEfiImageSecurityDatabaseGuid, kSecureBootSignedAppend, files.dbAppend, "an append signed by KEK"});

    auto contents = platform_->part().Contents();
    // The bytes have to be copied before the restart, because Boot destroys the platform they come
    // from before it builds the next one.
    const std::vector<uint8_t> flash(contents.begin(), contents.end());
    Boot(boot, flash);
    State("after a restart, as the boot flow publishes it");
    if (!options_.image.empty()) {
      // This is the copy taken before the restart, so whatever the second boot changes in its
      // flash is not in the image.
      ReplaceFile(options_.image, flash.data(), flash.size(), "image '" + options_.image + "'");
      Say("  the image is in " + options_.image);
    }
    return steps_;
  }

  void Boot(const harness::BootOptions& options, std::vector<uint8_t> flash) {
    // The old platform goes first; the assignment alone would build the new one while the old one
    // still exists.
    platform_.reset();
    platform_ = std::make_unique<harness::BootedPlatform>(std::move(flash), options);
    const EFI_STATUS s = platform_->Boot();
    if (EFI_ERROR(s)) throw CommandError{"the platform does not boot: " + sim::StatusName(s)};
  }

  void State(const std::string& when) {
    const SecureBootState state = ReadSecureBootState(platform_->d());
    Json step = {{"step", "state"}, {"when", when}};
    // Merges the mode fields into the step. Their keys must stay different from "step" and "when",
    // or they would overwrite them.
    step.update(SecureBootStateJson(state));
    steps_.push_back(step);
    Say("  " + when + ": " + SecureBootStateText(state));
  }

  // Needs a booted platform. A failing status is a result to show, not an error: it goes into the
  // step and the text line.
  void Write(const SecureBootWrite& w) {
    const std::vector<uint8_t> data = harness::KeyWorkshop::Read(w.file);
    // Widens the name one char at a time, which is right only for ASCII names such as "KEK".
    const EFI_STATUS s = platform_->Set(std::u16string(w.name.begin(), w.name.end()), w.guid, w.attributes, data);
    char attrs[16];
    // Text shows attributes in hex and JSON as a number: 0x27 here is 39 there. The longest 32-bit
    // value takes 11 bytes with its terminator, so 16 are enough.
    std::snprintf(attrs, sizeof attrs, "0x%02x", w.attributes);
    steps_.push_back({{"step", "set"},
                      {"name", w.name},
                      {"guid", GuidText(w.guid)},
                      {"attributes", w.attributes},
                      {"file", w.file.filename().string()},
                      {"why", w.why},
                      {"status", StatusText(s)}});
    Say("  set " + w.name + " --attrs " + attrs + " --file " + w.file.filename().string() + " (" + w.why + "): " +
        StatusText(s));
  }

  // Silent in JSON mode, so that the text lines do not mix with the array SecureBoot prints at the
  // end.
  void Say(const std::string& line) {
    if (!options_.json) std::printf("%s\n", line.c_str());
  }

  SecureBootChapterOptions options_;
  // Null until the first Boot; State and Write use it without a check.
  std::unique_ptr<harness::BootedPlatform> platform_;
  // In the order the steps happened; a complete run leaves eight entries, five writes and three
  // states.
  Json steps_ = Json::array();
};

constexpr char kUsage[] =
    "usage: smmvar secure-boot [--keys DIR] [--image FILE [--format]] [--json]\n"
    "\n"
    "The demo's Secure Boot chapter. Makes a Platform Key, a Key Exchange Key and db keys with openssl,\n"
    "their signature lists with cert-to-efi-sig-list and signed updates with sign-efi-sig-list (KEK\n"
    "signed by PK, db by KEK), boots a fresh NVRAM image on firmware that carries the Secure Boot\n"
    "setup defaults (Setup Mode), enrols KEK, db and then PK, and shows the mode change, a refused\n"
    "update signed by a key nobody enrolled, an accepted append signed by KEK, and the state after a\n"
    "restart. Every write goes through the service's SetVariable as 'smmvar set --file' does it.\n"
    "  --keys DIR    keep the keys, lists and .auth files in DIR (default: a scratch folder)\n"
    "  --image FILE  write the NVRAM image to FILE afterwards (no other command may write FILE meanwhile;\n"
    "                an existing FILE that is not an NVAR store or erased is refused unless --format)\n"
    "  --format      let --image replace a file that is not an NVAR store\n"
    "  --json        the steps as a JSON array instead of text\n";

int SecureBoot(const std::vector<std::string>& argv) {
  Args a(argv, {"keys", "image"}, {"json", kFormatOption});
  a.Positional(0);
  SecureBootChapterOptions options;
  options.keyDir = a.Value("keys").value_or("");
  options.image = a.Value("image").value_or("");
  options.json = a.Flag("json");
  std::optional<ImageLock> lock;
  if (!options.image.empty()) {
    lock.emplace(ImageLock::Acquire(options.image));
    RefuseForeignOutput(options.image, a.Flag(kFormatOption), "--image");
  }
  Json steps = RunSecureBootChapter(options);
  if (options.json) PrintJson(steps);
  return kExitOk;
}

}  // namespace

std::vector<std::string> MissingSecureBootTools() {
  std::vector<std::string> missing;
  for (const char* tool : kTools) {
    if (!OnPath(tool)) missing.push_back(tool);
  }
  return missing;
}

// Each Sign call takes the target variable, the list to store and the key that signs it. Errors
// are translated here as well as in Run, because this function can be called without a Chapter.
SecureBootFiles MakeSecureBootFiles(const fs::path& dir) {
  try {
    harness::KeyWorkshop keys(dir);
    const harness::KeyPair pk = keys.SelfSigned("PK", "Demo Platform Key");
    const harness::KeyPair kek = keys.SelfSigned("KEK", "Demo Key Exchange Key");
    const harness::KeyPair db = keys.SelfSigned("db", "Demo Signature Database Key");
    const harness::KeyPair db2 = keys.SelfSigned("db2", "Demo Second Database Key");
    const harness::KeyPair stranger = keys.SelfSigned("stranger", "Demo Key Nobody Enrolled");
    // The usual recipe: PK and KEK signed by the Platform Key, db by the Key Exchange Key.
    auto at = [](const std::string& output, bool append = false) {
      harness::SignOptions o;
      // Appends are stamped a month after the plain writes, so they are later than the db contents
      // they extend.
      o.timestamp = append ? "2024-02-01 00:00:00" : "2024-01-01 00:00:00";
      o.append = append;
      o.output = output;
      return o;
    };
    SecureBootFiles files;
    files.pk = keys.Sign("PK", keys.Esl(pk, kOwner), pk, at("PK.auth"));
    files.kek = keys.Sign("KEK", keys.Esl(kek, kOwner), pk, at("KEK.auth"));
    files.db = keys.Sign("db", keys.Esl(db, kOwner), kek, at("db.auth"));
    // The list holds the second db key, but the signer is KEK, which is what allows it to change
    // db.
    files.dbAppend = keys.Sign("db", keys.Esl(db2, kOwner), kek, at("db2-append.auth", true));
    // The stranger signs its own list, so the signature matches its certificate and only the
    // missing enrolment speaks against it.
    files.strangerAppend = keys.Sign("db", keys.Esl(stranger, kOwner), stranger, at("stranger-append.auth", true));
    return files;
  } catch (const std::runtime_error& e) {
    throw CommandError{e.what()};
  }
}

// Callers send these in vector order. KEK comes before db so that the key that signed db is
// already enrolled when db arrives.
std::vector<SecureBootWrite> EnrolmentWrites(const SecureBootFiles& files) {
  return {
      {"KEK", gEfiGlobalVariableGuid, kSecureBootSigned, files.kek, "signed by PK; Setup Mode takes it unchecked"},
      {"db", gEfiImageSecurityDatabaseGuid, kSecureBootSigned, files.db, "signed by KEK"},
      {"PK", gEfiGlobalVariableGuid, kSecureBootSigned, files.pk, "signed by PK itself: enrolling it leaves Setup Mode"},
  };
}

SecureBootState ReadSecureBootState(VarDriver* d) {
  // Filled by position: all three fields are ints, so reordering SecureBootState without changing
  // this line would compile and swap the values.
  return {Flag(d, DeploymentModeNvName, gDeploymentModeNvGuid), Flag(d, SetupModeName, gEfiGlobalVariableGuid),
          Flag(d, SecureBootName, gEfiGlobalVariableGuid)};
}

const char* SecureBootModeName(int mode) {
  switch (mode) {
    case SECURE_BOOT_USER_MODE: return "User Mode";
    case SECURE_BOOT_SETUP_MODE: return "Setup Mode";
    case SECURE_BOOT_AUDIT_MODE: return "Audit Mode";
    case SECURE_BOOT_DEPLOYED_MODE: return "Deployed Mode";
    // Also covers the -1 of a variable that could not be read.
    default: return "none";
  }
}

std::string SecureBootStateText(const SecureBootState& s) {
  return "DeploymentModeNv " + std::to_string(s.deploymentMode) + " (" + SecureBootModeName(s.deploymentMode) +
         "), SetupMode " + std::to_string(s.setupMode) + ", SecureBoot " + std::to_string(s.secureBoot);
}

Json SecureBootStateJson(const SecureBootState& s) {
  return {{"deploymentMode", s.deploymentMode},
          {"modeName", SecureBootModeName(s.deploymentMode)},
          {"setupMode", s.setupMode},
          {"secureBoot", s.secureBoot}};
}

Json RunSecureBootChapter(const SecureBootChapterOptions& options) { return Chapter(options).Run(); }

Command SecureBootCommand() {
  return {"secure-boot", nullptr, "the demo's Secure Boot chapter: enrol keys made with openssl and efitools",
          kUsage, SecureBoot};
}

}  // namespace smmvar
