// The workloads besides the plain writes: each is a fixed cycle of steps over one writing path,
// repeated until the run has options.calls steps; mixed interleaves them with plain writes.
#include "harness/torture_workloads.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "auth/secure_boot.h"
#include "common/setup_password.h"
#include "common/variable_guids.h"
#include "harness/key_workshop.h"
#include "harness/secure_boot_defaults.h"
#include "harness/store_builder.h"
#include "update/mor_lock.h"
#include "update/store_header.h"

namespace torture {

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kOwner = {0x70A7C0DE, 0x5EC0, 0x4B00, {0x8A, 0x11, 0x0B, 0x1E, 0xC7, 0x5E, 0xC0, 0x01}};
constexpr EFI_GUID kNewFirmware = {0x70A7F1AE, 0x0001, 0x4A0E, {0x93, 0x1D, 0x5E, 0x0B, 0x1E, 0x77, 0x0A, 0x11}};
constexpr EFI_GUID kEarlierPhase = {0x70A7E0A1, 0x1E55, 0x4C0D, {0xB1, 0x3E, 0x2A, 0x7F, 0x44, 0x09, 0x6C, 0x21}};
constexpr EFI_GUID kPlainVendor = {0x5A1C0F3E, 0x2B7D, 0x4C11, {0x9E, 0x21, 0x3D, 0x5F, 0x60, 0x71, 0x82, 0x93}};
constexpr UINT32 kNvBsRt = 0x07;
constexpr UINT32 kKeyAttributes = 0x27;     // NV, BS, RT, time-based authenticated
constexpr UINT32 kAppendAttributes = 0x67;  // ... and append

std::vector<UINT8> Utf16(const std::u16string& text) {
  std::vector<UINT8> out;
  for (char16_t c : text) {
    out.push_back(static_cast<UINT8>(c));
    out.push_back(static_cast<UINT8>(c >> 8));
  }
  return out;
}

std::u16string Digit(unsigned n) { return std::u16string(1, static_cast<char16_t>(u'0' + n % 10)); }

Call Write(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, std::vector<UINT8> data,
           EFI_STATUS expected = EFI_SUCCESS, bool viaBuffer = false) {
  Call c{CallKind::Write, name, guid, attributes, std::move(data)};
  c.expected = expected;
  c.viaBuffer = viaBuffer;
  return c;
}

// Some seeded bytes for step n.
std::vector<UINT8> Filler(uint64_t seed, unsigned n, size_t size) {
  std::mt19937_64 rng(seed * 1000003u + n);
  std::vector<UINT8> d(size);
  for (UINT8& b : d) b = static_cast<UINT8>(rng());
  return d;
}

// ---- secure-boot: enrolment, signed writes and appends, dbx, the Platform Key's delete ------------

// "2024-01-01 00:00:00" plus n seconds, as sign-efi-sig-list takes a time stamp.
std::string Timestamp(unsigned n) {
  const unsigned day = n / 86400, hour = n / 3600 % 24, minute = n / 60 % 60, second = n % 60;
  const unsigned month = day / 28 % 12, mday = day % 28;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 2024 + day / (28 * 12), month + 1, mday + 1,
                hour, minute, second);
  return text;
}

class SecureBootSteps {
 public:
  explicit SecureBootSteps(const fs::path& dir) : keys_(dir) {
    pk_ = keys_.SelfSigned("PK", "Torture Platform Key");
    kek_ = keys_.SelfSigned("KEK", "Torture Key Exchange Key");
    kek2_ = keys_.SelfSigned("KEK2", "Torture Second Key Exchange Key");
    db_ = keys_.SelfSigned("db", "Torture Signature Database Key");
    db2_ = keys_.SelfSigned("db2", "Torture Second Database Key");
    db3_ = keys_.SelfSigned("db3", "Torture Third Database Key");
    for (const harness::KeyPair* k : {&pk_, &kek_, &kek2_, &db_, &db2_, &db3_}) esl_[k->name] = keys_.Esl(*k, kOwner);
  }

  // Step n of the cycle: Setup Mode writes of KEK and db and an append to db, the Platform Key's
  // enrolment (User Mode), signed appends and writes by PK and KEK, a dbx update, and the Platform Key's
  // signed delete (Setup Mode again).
  Call Step(unsigned n) {
    switch (n % 9) {
      case 0: return Signed(u"KEK", gEfiGlobalVariableGuid, "KEK", kek_, n, false);
      case 1: return Signed(u"db", gEfiImageSecurityDatabaseGuid, "db", db_, n, false);
      case 2: return Signed(u"db", gEfiImageSecurityDatabaseGuid, "db2", db_, n, true);
      case 3: return Signed(u"PK", gEfiGlobalVariableGuid, "PK", pk_, n, false);
      case 4: return Signed(u"KEK", gEfiGlobalVariableGuid, "KEK2", pk_, n, true);
      case 5: return Signed(u"db", gEfiImageSecurityDatabaseGuid, "db3", kek_, n, false);
      case 6: return Signed(u"dbx", gEfiImageSecurityDatabaseGuid, "db2", kek_, n, false);
      case 7: return Signed(u"db", gEfiImageSecurityDatabaseGuid, "db", kek2_, n, true);
      default: {
        harness::SignOptions o;
        o.timestamp = Timestamp(n);
        o.output = "step" + std::to_string(n) + ".auth";
        const fs::path file = keys_.SignEmpty("PK", "empty" + std::to_string(n), pk_, o);
        return Write(u"PK", gEfiGlobalVariableGuid, kKeyAttributes, harness::KeyWorkshop::Read(file));
      }
    }
  }

 private:
  Call Signed(const std::u16string& name, const EFI_GUID& guid, const std::string& list, const harness::KeyPair& signer,
              unsigned n, bool append) {
    harness::SignOptions o;
    o.timestamp = Timestamp(n);
    o.append = append;
    o.output = "step" + std::to_string(n) + ".auth";
    std::string variable(name.begin(), name.end());
    const fs::path file = keys_.Sign(variable, esl_.at(list), signer, o);
    return Write(name, guid, append ? kAppendAttributes : kKeyAttributes, harness::KeyWorkshop::Read(file));
  }

  harness::KeyWorkshop keys_;
  harness::KeyPair pk_, kek_, kek2_, db_, db2_, db3_;
  std::map<std::string, fs::path> esl_;
};

// ---- mor: the lock's transitions, with and without a key -------------------------------------------

Call MorStep(unsigned n) {
  const std::vector<UINT8> key = {0x4B, 0x45, 0x59, static_cast<UINT8>(n), 0x31, 0x32, 0x33, 0x34};
  std::vector<UINT8> wrong = key;
  wrong[7] ^= 0xFF;
  auto control = [](UINT8 v, EFI_STATUS expected) {
    return Write(MorName, gMorGuid, MOR_ATTRIBUTES, {v}, expected, true);
  };
  auto lock = [](std::vector<UINT8> v, EFI_STATUS expected) {
    return Write(MorLockName, gMorLockGuid, MOR_ATTRIBUTES, std::move(v), expected, true);
  };
  Call step;
  switch (n % 5) {
    case 0:  // unlocked: the request changes
      step = control(MOR_CLEAR_MEMORY, EFI_SUCCESS);
      break;
    case 1:  // locked without key: the request stays until the next start
      step = lock({MOR_LOCK_WITHOUT_KEY}, EFI_SUCCESS);
      step.then = {control(0x00, EFI_ACCESS_DENIED), lock({MOR_LOCK_UNLOCKED}, EFI_ACCESS_DENIED)};
      break;
    case 2:  // locked with a key, unlocked by the same key, then changed
      step = lock(key, EFI_SUCCESS);
      step.then = {control(MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT, EFI_ACCESS_DENIED), lock(key, EFI_SUCCESS),
                   control(MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT, EFI_SUCCESS)};
      // The key is spent by its one attempt: an unlock the store cannot take locks for good.
      step.orElse = {Call{CallKind::Create, MorLockName, gMorLockGuid, MOR_ATTRIBUTES, {MOR_LOCK_WITHOUT_KEY}}};
      break;
    case 3:  // a wrong key locks it for good (until the next start)
      step = lock(key, EFI_SUCCESS);
      step.then = {lock(wrong, EFI_ACCESS_DENIED), lock(key, EFI_ACCESS_DENIED), control(0x00, EFI_ACCESS_DENIED)};
      break;
    default:
      step = control(0x00, EFI_SUCCESS);
      break;
  }
  return step;
}

// ---- nvram-update: the boot options survive a merge into a new NVRAM image that replaces the store,
// and a move of the store to the platform's other NVRAM region ---------------------------------------

// A new firmware's NVRAM image of storeSize bytes: its own variables behind the volume's headers.
std::vector<UINT8> NewFirmwareImage(unsigned n, uint32_t storeSize, uint64_t seed) {
  simtest::StoreBuilder image(storeSize);
  image.WithFvHeader();
  image.Add(u"NewFirmware" + Digit(n / 6 % 3), kNewFirmware, Filler(seed, n, 64 + n % 200));
  image.Add(u"NewSettings", kNewFirmware, Filler(seed, n + 1, 32));
  return image.Image();
}

Call NvramUpdateStep(unsigned n, uint32_t storeSize, uint64_t seed) {
  switch (n % 6) {
    case 0: return Write(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {0x01, 0x00, static_cast<UINT8>(n % 3), 0x00});
    case 1: return Write(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, Filler(seed, n, 40 + n % 60));
    case 2: return Write(u"Old" + Digit(n / 6 % 4), kPlainVendor, kNvBsRt, Filler(seed, n, 100 + n % 300));
    case 3: return Write(u"Boot0002", gEfiGlobalVariableGuid, kNvBsRt, Filler(seed, n, 30 + n % 20));
    case 4: return Call{CallKind::NvramMerge, u"merge", kNewFirmware, 0, NewFirmwareImage(n, storeSize, seed)};
    default: {
      // Every other switch moves into an empty volume, the others into one with a new firmware's variables.
      std::vector<UINT8> volume = n / 6 % 2 == 0 ? NewFirmwareImage(n, storeSize, seed) : [&] {
        simtest::StoreBuilder empty(storeSize);
        empty.WithFvHeader();
        return empty.Image();
      }();
      return Call{CallKind::NvramSwitch, u"switch", kNewFirmware, 0, std::move(volume)};
    }
  }
}

// ---- defaults: the start-up's rebuild from the defaults file ---------------------------------------

const std::u16string kSettingName = u"TortureSetting";
const std::vector<UINT8> kSettingDefault = {0x53, 0x45, 0x54, 0x00, 0x01, 0x02};

Call DefaultsStep(unsigned n, uint64_t seed) {
  switch (n % 4) {
    case 0: {  // a variable with a standard default, changed by the setup program
      std::vector<UINT8> data = kSettingDefault;
      data[3] = static_cast<UINT8>(1 + n % 200);
      return Write(kSettingName, kPlainVendor, kNvBsRt, data);
    }
    case 1: return Write(u"Kept" + Digit(n / 4 % 3), kPlainVendor, kNvBsRt, Filler(seed, n, 50 + n % 250));
    case 2: return Write(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {0x01, 0x00, static_cast<UINT8>(n % 5), 0x00});
    default: return Call{CallKind::StartUp, u"defaults", kPlainVendor, 0, {}};
  }
}

// ---- pre-smm-import: the earlier phases' variables --------------------------------------------------

Call ImportStep(unsigned n, uint64_t seed) {
  const std::u16string slot = Digit(n / 2 % 4);
  if (n % 2 == 1) return Call{CallKind::Delete, u"EarlyA" + slot, kEarlierPhase, 0, {}};
  Call c{CallKind::StartUp, u"import", kEarlierPhase, 0, {}};
  c.then.push_back(Call{CallKind::Create, u"EarlyA" + slot, kEarlierPhase, 0, Filler(seed, n, 20 + n % 100)});
  c.then.push_back(Call{CallKind::Create, u"EarlyB", kEarlierPhase, 0, Filler(seed, n + 7, 8 + n % 40)});
  return c;
}

// ---- password: the setup program's password store ----------------------------------------------------

std::u16string PasswordOf(unsigned k) { return u"Pw#" + Digit(k / 10) + Digit(k); }

Call Password(const std::u16string& which, const std::u16string& password, EFI_STATUS expected) {
  Call c{CallKind::Password, which, gSetupPasswordGuid, 0, Utf16(password)};
  c.expected = expected;
  return c;
}

// The administrator password in place before step n (steps not divisible by 3 set it), if any.
std::optional<unsigned> AdminBefore(unsigned n) {
  for (unsigned m = n; m-- > 1;)
    if (m % 3 != 0) return m;
  return std::nullopt;
}

Call PasswordStep(unsigned n) {
  if (n == 0) return Call{CallKind::Password, u"state", gSetupStateGuid, 0, {}};
  // Step n proves the administrator password in place, if there is one, then stores the administrator
  // password n or, every third step, the user password n.
  Call store = Password(n % 3 == 0 ? u"user" : u"admin", PasswordOf(n), STATUS_PASSWORD_HANDLED);
  const std::optional<unsigned> admin = AdminBefore(n);
  if (!admin) return store;
  Call step = Password(u"verify", PasswordOf(*admin), STATUS_PASSWORD_HANDLED);
  step.then.push_back(store);
  return step;
}

std::vector<Call> PlainSteps(const Options& options, uint32_t storeSize, unsigned count) {
  Options o = options;
  o.calls = count;
  o.storeSize = storeSize;
  return MakeWorkload(o);
}

// A folder of the run's own for keys and signed updates, removed when the run's workload is made.
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& given) {
    if (!given.empty()) {
      path_ = given;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "smmvar-torture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the keys");
    path_ = pattern;
    owned_ = true;
  }
  ~WorkFolder() {
    std::error_code ignored;
    if (owned_) fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

}  // namespace

std::vector<harness::DefaultVariable> FirmwareDefaults() {
  std::vector<harness::DefaultVariable> v = harness::SecureBootSetupDefaults();
  v.push_back({kSettingName, kPlainVendor, kNvBsRt, kSettingDefault});
  return v;
}

WorkloadPlatform PlatformFor(Workload workload) {
  WorkloadPlatform p;
  p.firmwareDefaults = workload == Workload::SecureBoot || workload == Workload::Defaults || workload == Workload::Mixed;
  p.bootTimeInstance = workload == Workload::Password || workload == Workload::Mixed;
  p.readyToLock = workload == Workload::Mor || workload == Workload::Mixed;
  p.nvramRegions = workload == Workload::NvramUpdate || workload == Workload::Mixed;
  return p;
}

std::vector<Call> MakeSpecialWorkload(const Options& o) {
  std::vector<Call> calls;
  std::unique_ptr<WorkFolder> folder;
  std::unique_ptr<SecureBootSteps> secureBoot;
  if (o.workload == Workload::SecureBoot || o.workload == Workload::Mixed) {
    folder = std::make_unique<WorkFolder>(o.workDir);
    secureBoot = std::make_unique<SecureBootSteps>(folder->Path());
  }
  switch (o.workload) {
    case Workload::Plain: return MakeWorkload(o);
    case Workload::SecureBoot:
      for (unsigned n = 0; n < o.calls; ++n) calls.push_back(secureBoot->Step(n));
      break;
    case Workload::Mor:
      for (unsigned n = 0; n < o.calls; ++n) calls.push_back(MorStep(n));
      break;
    case Workload::NvramUpdate:
      for (unsigned n = 0; n < o.calls; ++n) calls.push_back(NvramUpdateStep(n, o.storeSize, o.seed));
      break;
    case Workload::Defaults:
      for (unsigned n = 0; n < o.calls; ++n) calls.push_back(DefaultsStep(n, o.seed));
      break;
    case Workload::PreSmmImport:
      for (unsigned n = 0; n < o.calls; ++n) calls.push_back(ImportStep(n, o.seed));
      break;
    case Workload::Password:
      for (unsigned n = 0; n < o.calls; ++n) calls.push_back(PasswordStep(n));
      break;
    case Workload::Mixed: {
      // Every other step a plain write (over a quarter of the store), the others each path in turn.
      const std::vector<Call> plain = PlainSteps(o, std::max<uint32_t>(0x1000, o.storeSize / 4), o.calls);
      unsigned counters[6] = {};
      for (unsigned n = 0; n < o.calls; ++n) {
        if (n % 2 == 0) {
          calls.push_back(plain[n / 2]);
          continue;
        }
        const unsigned path = (n / 2) % 6;
        const unsigned k = counters[path]++;
        switch (path) {
          case 0: calls.push_back(secureBoot->Step(k)); break;
          case 1: calls.push_back(MorStep(k)); break;
          case 2: calls.push_back(NvramUpdateStep(k + 4, o.storeSize, o.seed)); break;  // merge and switch first
          case 3: calls.push_back(DefaultsStep(k, o.seed)); break;
          case 4: calls.push_back(ImportStep(k, o.seed)); break;
          default: {
            // An NVRAM merge drops the setup program's state, so a password may be gone when it is
            // proved: whatever the setup program is answered, the step goes on.
            Call step = PasswordStep(k);
            step.anyAnswer = true;
            for (Call& next : step.then) next.anyAnswer = true;
            calls.push_back(step);
            break;
          }
        }
      }
      break;
    }
  }
  return calls;
}

namespace {

std::optional<int> Flag(const State& s, const CHAR16* name, const EFI_GUID& guid) {
  auto it = s.find(KeyOf(name, guid));
  if (it == s.end() || it->second.data.empty()) return std::nullopt;
  return it->second.data[0];
}

bool Present(const State& s, const CHAR16* name, const EFI_GUID& guid) { return s.count(KeyOf(name, guid)) != 0; }

// NV variables only, without the harness's own probes.
State Persistent(const State& s) {
  State out;
  for (const auto& [key, var] : s)
    if ((var.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && var.name.rfind(u"Torture", 0) != 0) out[key] = var;
  return out;
}

bool SameContents(const State& a, const State& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, var] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second.data != var.data || it->second.attributes != var.attributes) return false;
  }
  return true;
}

std::optional<std::vector<UINT8>> Field(const State& s, size_t offset) {
  auto it = s.find(KeyOf(SetupStateName, gSetupStateGuid));
  if (it == s.end() || it->second.data.size() < offset + PASSWORD_FIELD_SIZE) return std::nullopt;
  return std::vector<UINT8>(it->second.data.begin() + static_cast<std::ptrdiff_t>(offset),
                            it->second.data.begin() + static_cast<std::ptrdiff_t>(offset + PASSWORD_FIELD_SIZE));
}

bool ReplacesStore(const Call& step) {
  return step.kind == CallKind::NvramMerge || step.kind == CallKind::NvramSwitch || (step.kind == CallKind::StartUp && step.name == u"defaults");
}

}  // namespace

std::vector<std::string> BrokenRules(const Call& step, const State& before, const State& after, const State& now,
                                     bool sameBoot, const std::set<VarKey>& startUpWritten) {
  std::vector<std::string> broken;
  // Secure Boot's modes: Setup Mode exactly while no Platform Key is enrolled; Secure Boot and Deployed
  // Mode only in User Mode; Audit Mode and Deployed Mode never together.
  if (!sameBoot) {
    const std::optional<int> setup = Flag(now, SetupModeName, gEfiGlobalVariableGuid);
    const bool pk = Present(now, u"PK", gEfiGlobalVariableGuid);
    if (setup) {
      const int secure = Flag(now, u"SecureBoot", gEfiGlobalVariableGuid).value_or(0);
      const int audit = Flag(now, u"AuditMode", gEfiGlobalVariableGuid).value_or(0);
      const int deployed = Flag(now, u"DeployedMode", gEfiGlobalVariableGuid).value_or(0);
      if (*setup != (pk ? 0 : 1))
        broken.push_back("SetupMode is " + std::to_string(*setup) + (pk ? " with" : " without") + " a Platform Key");
      if (*setup == 1 && (secure != 0 || deployed != 0))
        broken.push_back("SecureBoot or DeployedMode is set in Setup Mode");
      if (audit != 0 && deployed != 0) broken.push_back("AuditMode and DeployedMode are both set");
    }
  }
  // The password fields: each holds its old or its new password.
  for (size_t offset : {size_t{0}, PASSWORD_FIELD_SIZE}) {
    const auto was = Field(before, offset), will = Field(after, offset), is = Field(now, offset);
    if (is && is != was && is != will)
      broken.push_back(std::string(offset == 0 ? "the user" : "the administrator") +
                       " password is neither the old nor the new one");
  }
  // A step that replaces the store: the old store or the new one, never a mix.
  if (ReplacesStore(step)) {
    State b = Persistent(before), a = Persistent(after), n = Persistent(now);
    if (sameBoot)
      for (const VarKey& key : startUpWritten)
        for (State* s : {&b, &a, &n}) s->erase(key);
    if (!SameContents(n, b) && !SameContents(n, a)) {
      std::string which;
      for (const auto& [key, var] : n)
        if ((b.count(key) == 0 || b.at(key).data != var.data) != (a.count(key) == 0 || a.at(key).data != var.data))
          which += " " + KeyText(key);
      broken.push_back("the store is neither the old one nor the new one (variables of one of them:" + which + ")");
    }
  }
  return broken;
}

}  // namespace torture
