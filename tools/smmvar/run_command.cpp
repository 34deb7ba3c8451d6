// smmvar run: boots the firmware on an image once and runs a script of calls against the booted
// service, each as the OS (through the communication buffer), as the firmware (its events) or as
// another SMM driver makes it, one output line per call; then saves the image.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/policy_entry.h"
#include "platform/firmware_volume.h"
#include "platform/peer_client.h"
#include "platform/setup_program.h"
#include "platform/status_name.h"
#include "smm/variable_comm_handler.h"
#include "smm/variable_policy.h"
#include "update/flash_status_codes.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/boot_switches.h"
#include "smmvar/firmware_options.h"
#include "smmvar/pre_smm_inputs.h"
#include "smmvar/image_file.h"
#include "smmvar/json_output.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_text.h"
#include "update/default_stores.h"

namespace smmvar {
namespace {

// The extra SMRAM region `smi --at smram|straddle` places buffers in.
constexpr size_t kTestSmramRegion = 1u << 20;
// 1048576 - 128 = 1048448 bytes. ParseCall refuses longer HEX, which keeps the buffer 128 bytes
// smaller than the region it may be placed in.
constexpr size_t kLargestSmiBuffer = kTestSmramRegion - 128;
// In bytes, so a name of up to 511 UTF-16 units and its terminator fit. The usage text quotes the
// number.
constexpr uint64_t kDefaultNameArea = 1024;
// The size field of a policy entry has 16 bits; ParsePolicy refuses an entry that would need more.
constexpr size_t kEntryLargest = 0xFFFF;

const char* const kPolicyRegisterForm =
    "policy-register NAMESPACE NAME|- MINSIZE MAXSIZE MUST CANT TYPE [STATEGUID STATENAME VALUE]";

// The lock types by the words the script and the dump use.
struct LockTypeWord {
  // One table serves both directions: ParseLockType looks up the word, LockTypeText the number.
  // With each word and each type listed once, a policy registered as "state" is dumped as "state"
  // again. A new word also has to go into the usage text and into the error message of
  // ParseLockType.
  const char* word;
  uint8_t type;
};
constexpr LockTypeWord kLockTypes[] = {
    {"none", VARIABLE_POLICY_TYPE_NO_LOCK},
    {"now", VARIABLE_POLICY_TYPE_LOCK_NOW},
    {"create", VARIABLE_POLICY_TYPE_LOCK_ON_CREATE},
    {"state", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE},
};

const std::string kUsage = std::string(
    "usage: smmvar run --image FILE [--banks 1|2] [--store-size N] [--format] [--mode M] [--defaults FILE]\n"
    "                  [--json]\n"
    "                  [--pei-var GUID:NAME:HEX]... [--store-hob FILE] [--cmos I=V,...] [--no-crypto]\n"
    "                  [--ready-to-boot] [--setup-defaults] [--override ITEM=HEX]... [SCRIPT]\n"
    "\n"
    "Boots the firmware on the image once (a missing FILE is created as for set) and runs the calls of\n"
    "SCRIPT, or of standard input, one per line; blank lines and lines starting with '#' are skipped.\n"
    "Then the image is saved. The OS's requests go through the communication buffer as the OS sends them.\n"
    "The image is held and checked as by smmvar set (another writer is refused with \"in use\"; an image\n"
    "that is not an NVAR store needs --format). Names take \\uXXXX and \\\\ as in smmvar set.\n"
    "\n"
    "calls:\n"
    "  get GUID NAME [SIZE]          GetVariable with a data buffer of SIZE bytes (default: large enough)\n"
    "  next [SIZE [GUID NAME]]       GetNextVariableName with a name buffer of SIZE bytes (default 1024)\n"
    "                                after GUID NAME (none: the empty name, which starts the enumeration)\n"
    "  set GUID NAME ATTRS [HEX]     SetVariable (no HEX: no data)\n"
    "  set-file GUID NAME ATTRS FILE SetVariable with the bytes of FILE\n"
    "  query ATTRS                   QueryVariableInfo\n"
    "  lock GUID NAME                the request to lock the variable\n"
    "  property-set GUID NAME REVISION PROPERTY ATTRS MINSIZE MAXSIZE\n"
    "  property-get GUID NAME        the variable-check property requests\n"
    "  enter-runtime                 the end of the boot phase\n"
    "  enforce-setup-lock            the start of the setup-lock enforcement\n"
    "  smi [--at smram|straddle|unaligned] [HEX]\n"
    "                                HEX as the handler's buffer (the bytes after the communicate\n"
    "                                header), placed inside SMRAM, 8 bytes below an SMRAM edge so that it\n"
    "                                crosses it, or 4 bytes past an 8-aligned address\n"
    "  policy [HEX]                  HEX as the buffer of the variable-policy handler (\"VCPC\" requests)\n"
    "  policy-register NAMESPACE NAME|- MINSIZE MAXSIZE MUST CANT TYPE [STATEGUID STATENAME VALUE]\n"
    "                                registers a variable policy for NAME ('#' stands for any hex digit)\n"
    "                                or, with '-', the whole NAMESPACE: data of MINSIZE to MAXSIZE bytes\n"
    "                                (0xFFFFFFFF: no upper bound), the attribute bits of MUST set and of\n"
    "                                CANT clear; TYPE none, now (no writes), create (no writes once the\n"
    "                                variable exists) or state (no writes while STATEGUID STATENAME holds\n"
    "                                the byte VALUE); policies are checked from ready-to-lock on, and the\n"
    "                                locks do not stop a trusted set\n"
    "  policy-dump                   every registered policy, all pages of the dump joined\n"
    "  policy-lock                   locks the policy interface: no more registrations\n"
    "  policy-enabled                whether the policy engine enforces its policies\n"
    "  signal ready-to-lock|ready-to-boot|exit-boot-services\n"
    "                                the firmware event\n"
    "  signal setup-lock|setup-unlock-if-no-password|setup-unlock\n"
    "                                the setup program installs the protocol whose event locks the\n"
    "                                setup, unlocks it when no password is set, or unlocks it\n"
    "  password verify|verify-any|store-admin|store-user TEXT\n"
    "  password verify-none          the setup program's password requests (\"$SETUPPASSWD\",\n"
    "                                \"$SETUPPASSWDANY\", \"$SETADMINPASSWD\", \"$SETUSERPASSWD\" with TEXT\n"
    "                                and its NUL in UTF-16; verify-none sends the entry that stands for\n"
    "                                no password); a handled request answers 0x800000000000005F; the\n"
    "                                setup program creates \"ORVPMXSetup\" first when it is missing\n"
    "  lock-state                    the setup lock as \"NvLockMailbox\" holds it (locked=true|false)\n"
    "  peer-image nv|volatile        the peer's copy of the store image as the service left it there, and\n"
    "                                the memory type it lies in (EFI_NOT_FOUND: the service has no peer)\n"
    "  trusted set GUID NAME ATTRS [HEX]\n"
    "                                SetVariable through the SMM variable protocol, as another SMM driver\n"
    "  reboot                        restart the platform from the flash as it is\n"
    "Numbers are decimal or 0x-prefixed hexadecimal; HEX may hold ':' and '-' between digits.\n"
    "\n"
    "Output: one line per call, \"LINE: CALL: STATUS\" and the reply's fields as key=value; with --json\n"
    "one JSON object per line with the keys \"line\", \"call\", \"status\" (the UEFI name, such as\n"
    "\"EFI_BUFFER_TOO_SMALL\"; a value without a name as 0x-hex) and, as the call has them,\n"
    "\"attributes\", \"dataSize\" and \"data\" (get: with EFI_SUCCESS or EFI_BUFFER_TOO_SMALL, data with\n"
    "EFI_SUCCESS), \"nameSize\", \"guid\" and \"name\" (next, likewise; \"nameEscaped\": true when the\n"
    "name is not valid UTF-16 and shows its unpaired surrogates as \\uXXXX), \"maximumVariableStorageSize\",\n"
    "\"remainingVariableStorageSize\" and \"maximumVariableSize\" (query; also as \"maximumStorageSize\" and\n"
    "\"remainingStorageSize\", the names of query --json), \"property\" (property-get) and\n"
    "\"reply\" (smi and policy: the whole buffer afterwards, in hex), \"enabled\" (policy-enabled),\n"
    "\"dropped\" (a write that made room by leaving variables out of the rebuilt store, which only a\n"
    "write of a preserved variable may do: one object per variable with \"guid\" and \"name\"),\n"
    "\"overrideCalls\" (with --override, when the call reached the setting-override service: one object\n"
    "per service call with \"operation\" (GetOverride or CheckWrite), \"item\" (0x-hex), \"field\"\n"
    "(CheckWrite: the bytes it was shown, hex) and \"status\"), \"locked\" (lock-state), \"data\" and\n"
    "\"memoryType\" (peer-image: the copy in hex and the EFI_MEMORY_TYPE name, e.g. EfiBootServicesData) and\n"
    "\"entries\" (policy-dump: one object per policy with \"namespace\", \"name\" (none for a whole\n"
    "namespace), \"minSize\", \"maxSize\", \"mustHaveAttributes\", \"cantHaveAttributes\", \"lockType\" and\n"
    "for TYPE state \"stateNamespace\", \"stateName\", \"stateValue\"; in text entries=COUNT, then\n"
    "entries[I].KEY=VALUE). The status of smi is the word at the buffer's first 8-aligned byte (the\n"
    "function code itself when the handler left the buffer as it was); the status of the policy calls is\n"
    "the buffer's Result field, or the handler's own answer when it refused the buffer as a whole, or\n"
    "EFI_NOT_FOUND when no handler took it.\n"
    "\n"
    "A call the service refuses is a result: the exit status is 0 when every line ran, 2 (with the line\n"
    "number) when a line cannot be parsed, in which case nothing runs, and 1 when the platform cannot\n"
    "boot.\n"
    "\n"
    "options:\n") + kImageOptionsUsage + kFormatUsage + kFirmwareOptionsUsage + kPreSmmOptionsUsage + kBootSwitchesUsage +
    "  --json            JSON lines\n"
    "The HOBs of earlier boot phases and the switches apply to every boot, a `reboot` included.\n";

enum class CallKind {
  Get, Next, Set, Query, Lock, PropertySet, PropertyGet, EnterRuntime, EnforceSetupLock, Smi, Policy,
  PolicyRegister, PolicyDump, PolicyLock, PolicyEnabled, Signal, TrustedSet, Reboot, Password, LockState,
  PeerImage,
};

// The setup program's password requests by their script words.
enum class PasswordCall { Verify, VerifyAny, VerifyNone, StoreAdmin, StoreUser };
struct PasswordWord {
  const char* word;
  PasswordCall call;
};
constexpr PasswordWord kPasswordCalls[] = {
    {"verify", PasswordCall::Verify},          {"verify-any", PasswordCall::VerifyAny},
    {"verify-none", PasswordCall::VerifyNone}, {"store-admin", PasswordCall::StoreAdmin},
    {"store-user", PasswordCall::StoreUser},
};

struct ScriptCall {
  size_t line = 0;
  CallKind kind = CallKind::Get;
  std::string word;  // the call as the output names it
  EFI_GUID guid{};
  std::u16string name;
  uint32_t attributes = 0;
  std::optional<uint64_t> size;
  std::vector<uint8_t> bytes;  // data of a write, buffer of smi and policy
  VAR_CHECK_VARIABLE_PROPERTY property{};
  sim::CommPlacement placement = sim::CommPlacement::Normal;
  std::string event;  // also the image of peer-image
  harness::PolicyFields policy;
  PasswordCall password = PasswordCall::Verify;
};

// Calls that need the setup program and the boot-time instance whose events it signals.
bool NeedsSetupProgram(const ScriptCall& c) {
  // Run asks this about the whole script before the first boot, since the boot-time instance is a
  // boot option and cannot be added when the call is reached. The events ready-to-lock,
  // ready-to-boot and exit-boot-services have no setup protocol and do not ask for it.
  return c.kind == CallKind::Password || c.kind == CallKind::LockState ||
         (c.kind == CallKind::Signal && sim::SetupProtocolByName(c.event).has_value());
}

// The words of one script line, read by the call's parser; every failure says what was wrong.
class LineWords {
 public:
  explicit LineWords(std::vector<std::string> words) : words_(std::move(words)) {}
  // Counts the call word too: "get GUID NAME" has a count of 3, with the GUID at index 1.
  size_t Count() const { return words_.size(); }
  // at() throws std::out_of_range on a bad index, which ParseScript does not turn into a message
  // with a line number, so the parsers check the count before they read a word.
  const std::string& operator[](size_t i) const { return words_.at(i); }
  void Expect(size_t least, size_t most, const char* form) const {
    if (words_.size() < least || words_.size() > most) throw UsageError{std::string("expected '") + form + "'"};
  }
  // largest is itself allowed. Callers pass the maximum of the field they fill, so the narrowing
  // casts that follow lose no bits: with 0xFFFF, the number 65535 is accepted and 65536 is
  // refused.
  uint64_t Number(size_t i, const char* what, uint64_t largest) const {
    const uint64_t n = ParseNumber(words_.at(i), what);
    if (n > largest) throw UsageError{std::string(what) + " " + words_.at(i) + " is larger than " + std::to_string(largest)};
    return n;
  }

 private:
  std::vector<std::string> words_;
};

// Reads the words at and at + 1, so the caller must have checked that both are there.
void ParseVariable(const LineWords& w, size_t at, ScriptCall* c) {
  c->guid = ParseGuidArgument(w[at]);
  c->name = Utf16FromUtf8(w[at + 1], "NAME");
}

uint8_t ParseLockType(const std::string& word) {
  for (const LockTypeWord& t : kLockTypes) {
    if (word == t.word) return t.type;
  }
  throw UsageError{"TYPE: '" + word + "' is none of none, now, create, state"};
}

// The number comes from the service's dump and may be one the table does not have; it is then
// printed in decimal, so that the dump can still be shown.
std::string LockTypeText(uint8_t type) {
  for (const LockTypeWord& t : kLockTypes) {
    if (type == t.type) return t.word;
  }
  return std::to_string(type);
}

// policy-register: the entry's fields, refused when its bytes could not say their own size.
harness::PolicyFields ParsePolicy(const LineWords& w) {
  // The call word and seven fields make 8 words, and the three state fields bring it to 11. Counts
  // of 9 and 10 would be a state group cut short.
  if (w.Count() != 8 && w.Count() != 11) throw UsageError{std::string("expected '") + kPolicyRegisterForm + "'"};
  harness::PolicyFields f;
  f.nameSpace = ParseGuidArgument(w[1]);
  // Left without a value, f.name stands for the whole namespace. The dash is taken for this, so a
  // variable whose name is just "-" cannot be given.
  if (w[2] != "-") f.name = Utf16FromUtf8(w[2], "NAME");
  // Each number is checked against its own field's width and no more. How the fields go together,
  // such as MINSIZE above MAXSIZE, is left to the handler, whose refusal is a result of the
  // script.
  f.minSize = static_cast<uint32_t>(w.Number(3, "MINSIZE", 0xFFFFFFFFull));
  f.maxSize = static_cast<uint32_t>(w.Number(4, "MAXSIZE", 0xFFFFFFFFull));
  f.mustHave = static_cast<uint32_t>(w.Number(5, "MUST", 0xFFFFFFFFull));
  f.cantHave = static_cast<uint32_t>(w.Number(6, "CANT", 0xFFFFFFFFull));
  f.lockType = ParseLockType(w[7]);
  const bool onState = f.lockType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE;
  // The two checks tie the word count to TYPE in both directions, so words 8 to 10 can be read
  // below, and state fields given with another type are not dropped silently.
  if (onState && w.Count() != 11) throw UsageError{"TYPE state needs STATEGUID STATENAME VALUE"};
  if (!onState && w.Count() == 11) throw UsageError{"STATEGUID STATENAME VALUE go with TYPE state only"};
  if (onState) {
    f.stateNameSpace = ParseGuidArgument(w[8]);
    f.stateName = Utf16FromUtf8(w[9], "STATENAME");
    f.stateValue = static_cast<uint8_t>(w.Number(10, "VALUE", 0xFF));
  }
  // Names count as UTF-16 units of 2 bytes with a terminator: NAME "Boot####" adds 2 * (8 + 1) =
  // 18 bytes, and a state name of 4 letters adds 10 on top of the fixed part in front of it.
  // Without a name or a state those terms are 0.
  const size_t size = kPolicyHeadSize + (onState ? kLockStateNameOffset + 2 * (f.stateName.size() + 1) : 0) +
                      (f.name ? 2 * (f.name->size() + 1) : 0);
  // Checked while parsing, so an oversized entry stops the script with its line number before the
  // boot, and no entry is sent with a size that has wrapped around.
  if (size > kEntryLargest) {
    throw UsageError{"the policy entry would be " + std::to_string(size) + " bytes, more than its 16-bit size holds"};
  }
  return f;
}

ScriptCall ParseCall(const LineWords& w) {
  ScriptCall c;
  c.word = w[0];
  const std::string& call = w[0];
  if (call == "get") {
    w.Expect(3, 4, "get GUID NAME [SIZE]");
    c.kind = CallKind::Get;
    ParseVariable(w, 1, &c);
    if (w.Count() == 4) c.size = w.Number(3, "SIZE", kMaxStoreSize);
  } else if (call == "next") {
    w.Expect(1, 4, "next [SIZE [GUID NAME]]");
    if (w.Count() == 3) throw UsageError{"expected 'next [SIZE [GUID NAME]]': a GUID needs its NAME"};
    c.kind = CallKind::Next;
    if (w.Count() >= 2) c.size = w.Number(1, "SIZE", kMaxStoreSize);
    if (w.Count() == 4) ParseVariable(w, 2, &c);
  } else if (call == "set" || call == "set-file") {
    const bool file = call == "set-file";
    if (file) {
      w.Expect(5, 5, "set-file GUID NAME ATTRS FILE");
    } else {
      w.Expect(4, 5, "set GUID NAME ATTRS [HEX]");
    }
    c.kind = CallKind::Set;
    ParseVariable(w, 1, &c);
    c.attributes = static_cast<uint32_t>(w.Number(3, "ATTRS", 0xFFFFFFFFull));
    if (w.Count() == 5) {
      try {
        c.bytes = file ? ReadInputFile(w[4], "FILE") : ParseHexArgument(w[4], "HEX");
      } catch (const CommandError& e) {
        throw UsageError{e.message};
      }
    }
  } else if (call == "query") {
    w.Expect(2, 2, "query ATTRS");
    c.kind = CallKind::Query;
    c.attributes = static_cast<uint32_t>(w.Number(1, "ATTRS", 0xFFFFFFFFull));
  } else if (call == "lock" || call == "property-get") {
    w.Expect(3, 3, call == "lock" ? "lock GUID NAME" : "property-get GUID NAME");
    c.kind = call == "lock" ? CallKind::Lock : CallKind::PropertyGet;
    ParseVariable(w, 1, &c);
  } else if (call == "property-set") {
    w.Expect(8, 8, "property-set GUID NAME REVISION PROPERTY ATTRS MINSIZE MAXSIZE");
    c.kind = CallKind::PropertySet;
    ParseVariable(w, 1, &c);
    c.property.Revision = static_cast<UINT16>(w.Number(3, "REVISION", 0xFFFF));
    c.property.Property = static_cast<UINT16>(w.Number(4, "PROPERTY", 0xFFFF));
    c.property.Attributes = static_cast<UINT32>(w.Number(5, "ATTRS", 0xFFFFFFFFull));
    c.property.MinSize = w.Number(6, "MINSIZE", ~0ull);
    c.property.MaxSize = w.Number(7, "MAXSIZE", ~0ull);
  } else if (call == "enter-runtime" || call == "enforce-setup-lock" || call == "reboot") {
    w.Expect(1, 1, call.c_str());
    c.kind = call == "reboot" ? CallKind::Reboot
             : call == "enter-runtime" ? CallKind::EnterRuntime : CallKind::EnforceSetupLock;
  } else if (call == "smi") {
    size_t at = 1;
    if (w.Count() > 1 && w[1] == "--at") {
      if (w.Count() < 3) throw UsageError{"expected 'smi --at smram|straddle|unaligned [HEX]'"};
      const std::string& where = w[2];
      if (where == "smram") {
        c.placement = sim::CommPlacement::InSmram;
      } else if (where == "straddle") {
        c.placement = sim::CommPlacement::Straddle;
      } else if (where == "unaligned") {
        c.placement = sim::CommPlacement::Unaligned;
      } else {
        throw UsageError{"smi --at: '" + where + "' is none of smram, straddle, unaligned"};
      }
      at = 3;
    }
    if (w.Count() > at + 1) throw UsageError{"expected 'smi [--at smram|straddle|unaligned] [HEX]'"};
    c.kind = CallKind::Smi;
    if (w.Count() == at + 1) c.bytes = ParseHexArgument(w[at], "HEX");
    if (c.bytes.size() > kLargestSmiBuffer) {
      throw UsageError{"HEX: more than " + std::to_string(kLargestSmiBuffer) + " bytes"};
    }
  } else if (call == "policy") {
    w.Expect(1, 2, "policy [HEX]");
    c.kind = CallKind::Policy;
    if (w.Count() == 2) c.bytes = ParseHexArgument(w[1], "HEX");
  } else if (call == "policy-register") {
    c.kind = CallKind::PolicyRegister;
    c.policy = ParsePolicy(w);
  } else if (call == "policy-dump" || call == "policy-lock" || call == "policy-enabled") {
    w.Expect(1, 1, call.c_str());
    c.kind = call == "policy-dump" ? CallKind::PolicyDump
             : call == "policy-lock" ? CallKind::PolicyLock : CallKind::PolicyEnabled;
  } else if (call == "signal") {
    w.Expect(2, 2, "signal ready-to-lock|ready-to-boot|exit-boot-services|setup-lock|setup-unlock-if-no-password|setup-unlock");
    static const std::set<std::string> kEvents = {"ready-to-lock", "ready-to-boot", "exit-boot-services"};
    if (kEvents.count(w[1]) == 0 && !sim::SetupProtocolByName(w[1])) {
      throw UsageError{"signal: '" + w[1] +
                       "' is none of ready-to-lock, ready-to-boot, exit-boot-services, setup-lock, "
                       "setup-unlock-if-no-password, setup-unlock"};
    }
    c.kind = CallKind::Signal;
    c.event = w[1];
  } else if (call == "trusted") {
    if (w.Count() < 2 || w[1] != "set") throw UsageError{"expected 'trusted set GUID NAME ATTRS [HEX]'"};
    w.Expect(5, 6, "trusted set GUID NAME ATTRS [HEX]");
    c.kind = CallKind::TrustedSet;
    c.word = "trusted set";
    ParseVariable(w, 2, &c);
    c.attributes = static_cast<uint32_t>(w.Number(4, "ATTRS", 0xFFFFFFFFull));
    if (w.Count() == 6) c.bytes = ParseHexArgument(w[5], "HEX");
  } else if (call == "password") {
    const char* form = "password verify|verify-any|store-admin|store-user TEXT, or password verify-none";
    if (w.Count() < 2) throw UsageError{std::string("expected '") + form + "'"};
    const PasswordWord* found = nullptr;
    for (const PasswordWord& p : kPasswordCalls) {
      if (w[1] == p.word) found = &p;
    }
    if (found == nullptr) {
      throw UsageError{"password: '" + w[1] + "' is none of verify, verify-any, verify-none, store-admin, store-user"};
    }
    const bool none = found->call == PasswordCall::VerifyNone;
    w.Expect(none ? 2 : 3, none ? 2 : 3, form);
    c.kind = CallKind::Password;
    c.password = found->call;
    c.word = "password " + w[1];
    if (!none) c.name = Utf16FromUtf8(w[2], "TEXT", false);
  } else if (call == "lock-state") {
    w.Expect(1, 1, "lock-state");
    c.kind = CallKind::LockState;
  } else if (call == "peer-image") {
    w.Expect(2, 2, "peer-image nv|volatile");
    if (w[1] != "nv" && w[1] != "volatile") throw UsageError{"peer-image: '" + w[1] + "' is none of nv, volatile"};
    c.kind = CallKind::PeerImage;
    c.event = w[1];
  } else {
    throw UsageError{"no call '" + call + "'"};
  }
  return c;
}

// Every call of the script; UsageError naming the line of the first that cannot be parsed.
std::vector<ScriptCall> ParseScript(std::istream& in) {
  std::vector<ScriptCall> calls;
  std::string text;
  // The counter advances for skipped lines too, so the numbers in messages and output are those an
  // editor shows.
  for (size_t line = 1; std::getline(in, text); ++line) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::istringstream split(text);
    std::vector<std::string> words;
    // Words are split at whitespace and there is no quoting, so a NAME, TEXT or FILE with a space
    // in it cannot be written in a script. No word is ever empty, which is what allows words[0][0]
    // in the next test. A '#' after leading blanks also starts a comment line.
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty() || words[0][0] == '#') continue;
    try {
      ScriptCall call = ParseCall(LineWords(std::move(words)));
      call.line = line;
      calls.push_back(std::move(call));
    } catch (const UsageError& e) {
      throw UsageError{"line " + std::to_string(line) + ": " + e.message};
    }
  }
  return calls;
}

// The booted platform the calls run on, rebooted from its own flash on request.
class Session {
 public:
  // Keeps a reference to the image, which must outlive the session, and copies of the adjustment
  // and the switches, because each Boot applies them again. Nothing is booted yet: Boot has to be
  // called before Flash or tool, which dereference tool_.
  Session(ImageFile& image, std::function<void(harness::BootOptions&)> adjust, BootSwitches switches)
      : image_(image), adjust_(std::move(adjust)), switches_(std::move(switches)) {}

  void Boot() {
    tool_ = std::make_unique<ToolPlatform>(image_.Bank().size);
    // What start-up did to the image the command was given (a reboot's recovery is the script's).
    if (!booted_) tool_->ReportStartUp();
    tool_->LoadFlashStores(image_, 0, adjust_, switches_);
    if (!booted_) PrintStartUpReport(*tool_);
    booted_ = true;
  }
  void Reboot() {
    image_.Bytes() = tool_->FlashContents();
    tool_.reset();
    Boot();
  }
  std::vector<uint8_t> Flash() const { return tool_->FlashContents(); }
  ToolPlatform& tool() { return *tool_; }

 private:
  ImageFile& image_;
  std::function<void(harness::BootOptions&)> adjust_;
  BootSwitches switches_;
  std::unique_ptr<ToolPlatform> tool_;
  bool booted_ = false;
};

// The member is called "attributes" in line with the other results, and TextLine goes by that
// ending to print it in hexadecimal.
Json PropertyJson(const VAR_CHECK_VARIABLE_PROPERTY& p) {
  return Json{{"revision", p.Revision}, {"property", p.Property}, {"attributes", p.Attributes},
              {"minSize", p.MinSize}, {"maxSize", p.MaxSize}};
}

// SetVariable as another SMM driver calls it: the SMM variable protocol, with name and data in SMRAM.
EFI_STATUS TrustedSet(sim::Platform& platform, const ScriptCall& c) {
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  VOID* iface = nullptr;
  // Without the SMM variable protocol there is nobody to call; the script gets EFI_NOT_FOUND as
  // the call's status and goes on.
  if (EFI_ERROR(smst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, nullptr, &iface)) || iface == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::u16string name = c.name;
  name.push_back(u'\0');
  // Both pointers start as null, so the cleanup at the end frees what was allocated, also when the
  // second allocation fails.
  VOID* nameCopy = nullptr;
  VOID* dataCopy = nullptr;
  EFI_STATUS s = smst->SmmAllocatePool(EfiRuntimeServicesData, name.size() * sizeof(CHAR16), &nameCopy);
  // Skipped when there is no data: dataCopy stays null and SetVariable gets a size of 0 with a
  // null pointer.
  if (!EFI_ERROR(s) && !c.bytes.empty()) s = smst->SmmAllocatePool(EfiRuntimeServicesData, c.bytes.size(), &dataCopy);
  if (!EFI_ERROR(s)) {
    std::memcpy(nameCopy, name.data(), name.size() * sizeof(CHAR16));
    if (dataCopy != nullptr) std::memcpy(dataCopy, c.bytes.data(), c.bytes.size());
    // The interface takes a pointer to a non-const GUID while c is const, so it is given a local
    // copy.
    EFI_GUID guid = c.guid;
    s = static_cast<VARIABLE_FUNCTIONS*>(iface)->SetVariable(static_cast<CHAR16*>(nameCopy), &guid, c.attributes,
                                                              c.bytes.size(), dataCopy);
  }
  // Reached on success and on failure alike, so that repeated calls in a script do not use up the
  // SMRAM pool. The status returned is that of the allocation or of SetVariable, not of the frees.
  if (dataCopy != nullptr) smst->SmmFreePool(dataCopy);
  if (nameCopy != nullptr) smst->SmmFreePool(nameCopy);
  return s;
}

// A "VCPC" buffer sent to the policy handler, with the status of its answer: the Result field when the
// handler took the buffer, its own status when it refused the buffer as a whole (too short, too long,
// not where a caller's buffer may lie), the SMI's when no handler is there.
struct PolicyAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> buffer;
};

PolicyAnswer SendPolicy(Session& session, const std::vector<uint8_t>& request) {
  sim::CommReply reply = session.tool().Client().SendTo(gVarCheckPolicyMmiGuid, request);
  // The status starts as the transport's and is replaced below when a better answer exists. Moving
  // the buffer out leaves reply.transport usable for the tests that follow.
  PolicyAnswer answer{reply.transport, std::move(reply.buffer)};
  const sim::Platform& platform = session.tool().platform();
  // A buffer shorter than the head has no Result field to read, so the transport's success stands
  // as the answer in that case.
  if (!EFI_ERROR(reply.transport) && answer.buffer.size() >= kPolicyCommHeadSize) {
    answer.status = harness::PolicyResult(answer.buffer.data());
  } else if (EFI_ERROR(reply.transport) && platform.SmiHandlerCount(gVarCheckPolicyMmiGuid) > 0) {
    answer.status = platform.LastSmiHandlerStatus();
  }
  return answer;
}

Json PolicyEntryJson(const harness::PolicyFields& f) {
  Json entry = {{"namespace", GuidText(f.nameSpace)}};
  if (f.name) AddName(&entry, *f.name);
  entry["minSize"] = f.minSize;
  entry["maxSize"] = f.maxSize;
  entry["mustHaveAttributes"] = f.mustHave;
  entry["cantHaveAttributes"] = f.cantHave;
  entry["lockType"] = LockTypeText(f.lockType);
  if (f.lockType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    entry["stateNamespace"] = GuidText(f.stateNameSpace);
    AddName(&entry, f.stateName, "stateName");
    entry["stateValue"] = f.stateValue;
  }
  return entry;
}

// The dump: a request for page 0 starts it and says the table's size, pages 1, 2, ... carry its
// bytes. The status of the first request that fails; on success the table's entries into *entries.
EFI_STATUS DumpPolicies(Session& session, Json* entries) {
  using harness::policy_bytes::Get32;
  using harness::policy_bytes::Put32;
  // Builds a fresh request for each page, since the reply comes back in the buffer that was sent.
  // It has no payload but is padded to the minimum size of a dump buffer, which gives the page
  // number and the answer their place.
  auto request = [&](uint32_t page) {
    std::vector<uint8_t> r = harness::PolicyRequest(VAR_CHECK_POLICY_COMMAND_DUMP, {}, kPolicyDumpMinimumBuffer);
    Put32(r, kPolicyDumpPageRequestedOffset, page);
    return SendPolicy(session, r);
  };
  const PolicyAnswer start = request(0);
  if (EFI_ERROR(start.status)) return start.status;
  const uint32_t total = Get32(start.buffer.data() + kPolicyDumpTotalSizeOffset);
  // Rounds up: a total of exactly one page gives 1, one byte more gives 2, and 0 gives 0, so the
  // loop is skipped and the result is an empty list. The sum is made in 64 bits because a total
  // near the 32-bit maximum would wrap.
  const uint64_t pages = (uint64_t{total} + kPolicyDumpPageSize - 1) / kPolicyDumpPageSize;
  std::vector<uint8_t> table;
  // Numbering starts at 1 because page 0 was the request that began the dump.
  for (uint32_t page = 1; page <= pages; ++page) {
    const PolicyAnswer answer = request(page);
    if (EFI_ERROR(answer.status)) return answer.status;
    const uint8_t* data = answer.buffer.data() + kPolicyDumpPageDataOffset;
    const uint32_t pageSize = Get32(answer.buffer.data() + kPolicyDumpPageSizeOffset);
    // The page's size comes from the reply, so it is checked before it is used as a copy length.
    // With a total of 100 bytes and 80 collected, a page of 30 is refused because 20 are left.
    // This check on earlier pages also keeps the subtraction from going below zero.
    if (pageSize > kPolicyDumpPageSize || pageSize > total - table.size()) {
      throw CommandError{"the policy dump's page " + std::to_string(page) + " holds more than the table's " +
                         std::to_string(total) + " bytes"};
    }
    table.insert(table.end(), data, data + pageSize);
  }
  // Catches pages that were shorter than announced; without it a cut table would reach the
  // decoder.
  if (table.size() != total) {
    throw CommandError{"the policy dump's pages hold " + std::to_string(table.size()) + " of its table's " +
                       std::to_string(total) + " bytes"};
  }
  // Decoding waits for the complete table, so an entry that crosses a page boundary is in one
  // piece.
  const std::optional<std::vector<harness::PolicyFields>> decoded = harness::DecodePolicyEntries(table);
  if (!decoded) throw CommandError{"the policy dump holds an entry whose sizes do not fit its bytes"};
  *entries = Json::array();
  for (const harness::PolicyFields& f : *decoded) entries->push_back(PolicyEntryJson(f));
  return EFI_SUCCESS;
}

// Runs one call; the result's members after line and call.
// The calls the setting-override service received from position `from` of its log on.
Json OverrideCallsJson(const sim::SettingOverrides& overrides, size_t from) {
  Json calls = Json::array();
  // The service's log keeps growing over the life of a platform, so starting at from leaves out
  // what earlier calls and the boot caused.
  for (size_t i = from; i < overrides.Calls().size(); ++i) {
    const sim::OverrideCall& call = overrides.Calls()[i];
    char item[24];
    // Padded to 16 digits, so item numbers have one width: "0x", 16 digits and the terminator are
    // 19 of the 24 characters.
    std::snprintf(item, sizeof item, "0x%016llx", static_cast<unsigned long long>(call.itemId));
    const bool check = call.operation == sim::OverrideOperation::CheckWrite;
    Json entry = {{"operation", check ? "CheckWrite" : "GetOverride"}, {"item", item}};
    // GetOverride is not shown a field, so the key appears for CheckWrite alone.
    if (check) entry["field"] = HexText(call.field);
    entry["status"] = sim::StatusConstantName(call.status);
    calls.push_back(std::move(entry));
  }
  return calls;
}

// The variables a reclaim's filtered attempt reported as dropped, from position `from` of the
// platform's status codes on: one object per variable with "guid" and "name".
Json DroppedVariablesJson(const sim::Platform& platform, size_t from) {
  Json dropped = Json::array();
  const std::vector<sim::StatusCodeRecord>& codes = platform.StatusCodes();
  for (size_t i = from; i < codes.size(); ++i) {
    const sim::StatusCodeRecord& r = codes[i];
    if (r.value != ReclaimDroppedVariableCode || r.data.size() < sizeof(EFI_GUID)) continue;
    EFI_GUID guid;
    std::memcpy(&guid, r.data.data(), sizeof guid);
    std::u16string name;
    for (size_t at = sizeof guid; at + 1 < r.data.size(); at += 2) {
      const char16_t unit = static_cast<char16_t>(r.data[at] | r.data[at + 1] << 8);
      if (unit == 0) break;
      name += unit;
    }
    dropped.push_back({{"guid", GuidText(guid)}, {"name", Utf8FromUtf16(name)}});
  }
  return dropped;
}

Json Execute(Session& session, const ScriptCall& c, uint64_t largestData) {
  sim::PeerClient& client = session.tool().Client();
  sim::Platform& platform = session.tool().platform();
  const size_t overrideCallsBefore = platform.Overrides().Calls().size();
  const size_t statusCodesBefore = platform.StatusCodes().size();
  Json out = Json::object();
  EFI_STATUS status = EFI_SUCCESS;
  switch (c.kind) {
    case CallKind::Get: {
      uint32_t attributes = 0;
      uint64_t size = c.size.value_or(largestData);
      std::vector<uint8_t> data;
      status = client.GetVariable(c.name, c.guid, &attributes, &size, &data);
      if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
        out["attributes"] = attributes;
        out["dataSize"] = size;
      }
      if (status == EFI_SUCCESS) out["data"] = HexText(data);
      break;
    }
    case CallKind::Next: {
      uint64_t size = c.size.value_or(kDefaultNameArea);
      std::u16string name = c.name;
      EFI_GUID guid = c.guid;
      status = client.GetNextVariableName(&size, &name, &guid);
      if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) out["nameSize"] = size;
      if (status == EFI_SUCCESS) {
        out["guid"] = GuidText(guid);
        AddName(&out, name);
      }
      break;
    }
    case CallKind::Set: status = client.SetVariable(c.name, c.guid, c.attributes, c.bytes); break;
    case CallKind::Query: {
      uint64_t maximum = 0, remaining = 0, variable = 0;
      status = client.QueryVariableInfo(c.attributes, &maximum, &remaining, &variable);
      if (status == EFI_SUCCESS) {
        out["maximumVariableStorageSize"] = maximum;
        out["remainingVariableStorageSize"] = remaining;
        out["maximumVariableSize"] = variable;
        // The names query --json gives the same figures.
        out["maximumStorageSize"] = maximum;
        out["remainingStorageSize"] = remaining;
      }
      break;
    }
    case CallKind::Lock: status = client.RequestToLock(c.name, c.guid); break;
    case CallKind::PropertySet: status = client.VariablePropertySet(c.name, c.guid, c.property); break;
    case CallKind::PropertyGet: {
      VAR_CHECK_VARIABLE_PROPERTY property{};
      status = client.VariablePropertyGet(c.name, c.guid, &property);
      if (status == EFI_SUCCESS) out["property"] = PropertyJson(property);
      break;
    }
    case CallKind::EnterRuntime: status = client.EnterRuntime(); break;
    case CallKind::EnforceSetupLock: status = client.EnforceSetupLock(); break;
    case CallKind::Smi: {
      const sim::CommReply reply = client.Send(c.bytes, c.placement);
      status = reply.status && !EFI_ERROR(reply.transport) ? *reply.status : reply.transport;
      out["reply"] = HexText(reply.buffer);
      break;
    }
    case CallKind::Policy: {
      const PolicyAnswer answer = SendPolicy(session, c.bytes);
      status = answer.status;
      out["reply"] = HexText(answer.buffer);
      break;
    }
    case CallKind::PolicyRegister:
      status = SendPolicy(session, harness::PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER,
                                                          harness::PolicyEntryBytes(c.policy),
                                                          kPolicyRegisterMinimumBuffer))
                   .status;
      break;
    case CallKind::PolicyDump: {
      Json entries;
      status = DumpPolicies(session, &entries);
      if (status == EFI_SUCCESS) out["entries"] = entries;
      break;
    }
    case CallKind::PolicyLock:
      status = SendPolicy(session, harness::PolicyRequest(VAR_CHECK_POLICY_COMMAND_LOCK)).status;
      break;
    case CallKind::PolicyEnabled: {
      const PolicyAnswer answer =
          SendPolicy(session, harness::PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, kPolicyCommHeadSize + 1));
      status = answer.status;
      if (status == EFI_SUCCESS) out["enabled"] = answer.buffer[kPolicyCommHeadSize] != 0;
      break;
    }
    case CallKind::Signal:
      if (const std::optional<sim::SetupProtocol> protocol = sim::SetupProtocolByName(c.event)) {
        sim::SetupProgram(platform, client).Signal(*protocol);
      } else if (c.event == "ready-to-lock") {
        platform.SignalSmmReadyToLock();
      } else if (c.event == "ready-to-boot") {
        platform.SignalReadyToBoot();
      } else {
        platform.SignalExitBootServices();
      }
      break;
    case CallKind::TrustedSet: status = TrustedSet(platform, c); break;
    case CallKind::Password: {
      sim::SetupProgram setup(platform, client);
      status = setup.EnsureState();
      if (EFI_ERROR(status)) break;
      switch (c.password) {
        case PasswordCall::Verify: status = setup.Verify(c.name); break;
        case PasswordCall::VerifyAny: status = setup.Verify(c.name, true); break;
        case PasswordCall::VerifyNone: status = setup.VerifyNoPassword(); break;
        case PasswordCall::StoreAdmin: status = setup.StoreAdmin(c.name); break;
        case PasswordCall::StoreUser: status = setup.StoreUser(c.name); break;
      }
      break;
    }
    case CallKind::LockState: {
      uint32_t attributes = 0;
      uint64_t size = NV_LOCK_MAILBOX_SIZE;
      std::vector<uint8_t> data;
      status = client.GetVariable(NvLockMailboxName, gNvLockMailboxGuid, &attributes, &size, &data);
      // No mailbox yet: the start state, unlocked.
      if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) {
        out["locked"] = sim::SetupProgram(platform, client).Locked().value_or(false);
        status = EFI_SUCCESS;
      }
      break;
    }
    case CallKind::PeerImage: {
      const EntryState& e = session.tool().d()->entry;
      if (!e.hasPeer) {
        status = EFI_NOT_FOUND;
        break;
      }
      const bool nv = c.event == "nv";
      const auto* image = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(nv ? e.peerNvImage : e.peerVolatileImage));
      const size_t size = static_cast<size_t>(nv ? e.peerNvSize : e.peerVolatileSize);
      out["data"] = HexText(std::vector<uint8_t>(image, image + size));
      const std::optional<EFI_MEMORY_TYPE> type = platform.BootMemoryTypeOf(image, size);
      out["memoryType"] = type ? sim::MemoryTypeName(*type) : "unknown";
      break;
    }
    case CallKind::Reboot: session.Reboot(); break;
  }
  if (c.kind != CallKind::Reboot && platform.Overrides().Calls().size() > overrideCallsBefore) {
    out["overrideCalls"] = OverrideCallsJson(platform.Overrides(), overrideCallsBefore);
  }
  if (c.kind != CallKind::Reboot) {
    Json dropped = DroppedVariablesJson(platform, statusCodesBefore);
    if (!dropped.empty()) out["dropped"] = dropped;
  }
  Json result = {{"line", c.line}, {"call", c.word}, {"status", sim::StatusConstantName(status)}};
  for (auto it = out.begin(); it != out.end(); ++it) result[it.key()] = *it;
  return result;
}

// "LINE: CALL: STATUS key=value ...": attributes in hexadecimal, an object's members as key.member,
// a list as key=COUNT and its elements as key[I].
std::string TextLine(const Json& result) {
  std::string line = std::to_string(result["line"].get<size_t>()) + ": " + result["call"].get<std::string>() + ": " +
                     result["status"].get<std::string>();
  std::function<void(const std::string&, const Json&)> add = [&](const std::string& key, const Json& value) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) add(key + "." + it.key(), *it);
      return;
    }
    if (value.is_array()) {
      line += " " + key + "=" + std::to_string(value.size());
      for (size_t i = 0; i < value.size(); ++i) add(key + "[" + std::to_string(i) + "]", value[i]);
      return;
    }
    line += " " + key + "=";
    if (value.is_string()) {
      line += PrintableText(value.get<std::string>());
    } else if (key.size() >= 10 && (key.compare(key.size() - 10, 10, "attributes") == 0 ||
                                    key.compare(key.size() - 10, 10, "Attributes") == 0)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", value.get<unsigned>());
      line += hex;
    } else {
      line += value.dump();
    }
  };
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (it.key() != "line" && it.key() != "call" && it.key() != "status") add(it.key(), *it);
  }
  return line + "\n";
}

int Run(const std::vector<std::string>& argv) {
  Args args = BootingCommandArgs(argv, {}, {"json", kFormatOption});
  if (args.Positional().size() > 1) {
    throw UsageError{"expected at most 1 argument (SCRIPT), got " + std::to_string(args.Positional().size())};
  }
  ImageOptions imageOptions = ImageOptionsFrom(args);
  const FirmwareOptions firmware = FirmwareOptionsFrom(args);
  const PreSmmInputs earlier = PreSmmInputsFrom(args);
  const BootSwitches switches = BootSwitchesFrom(args);

  std::vector<ScriptCall> calls;
  if (args.Positional().empty()) {
    calls = ParseScript(std::cin);
  } else {
    const std::string& path = args.Positional()[0];
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw CommandError{"cannot read script '" + path + "': it is a folder"};
    std::ifstream in(path);
    if (!in) throw CommandError{"cannot read script '" + path + "': " + std::strerror(errno)};
    calls = ParseScript(in);
    if (in.bad()) throw CommandError{"cannot read script '" + path + "': a read failed"};
  }

  WritableImage writable = OpenForWriting(imageOptions, args.Flag(kFormatOption), true);
  ImageFile& image = writable.file;
  const std::vector<uint8_t> original = writable.formatted ? std::vector<uint8_t>{} : image.Bytes();
  const auto firmwareBoot =
      BootAdjustment(firmware, [&](sim::Platform& platform) { AddPreSmmHobs(platform, earlier); });
  const bool setupProgram = std::any_of(calls.begin(), calls.end(), NeedsSetupProgram);
  Session session(image, [&](harness::BootOptions& boot) {
    firmwareBoot(boot);
    boot.bootTimeInstance = setupProgram;
    // An SMRAM region of the test's own, so that `smi --at smram|straddle` has somewhere to go.
    boot.platform.extraSmramRegions = {kTestSmramRegion};
  }, switches);
  session.Boot();
  const uint64_t largestData = std::max<uint64_t>(image.Bank().size, VOLATILE_STORE_SIZE);
  const bool json = args.Flag("json");
  // The flash as the calls left it is saved also when a reboot cannot start the platform again.
  auto save = [&](const std::vector<uint8_t>& flash) {
    if (image.Created() || flash != original) {
      image.Bytes() = flash;
      image.Save();
    }
  };
  for (const ScriptCall& call : calls) {
    Json result;
    try {
      result = Execute(session, call, largestData);
    } catch (const CommandError& e) {
      save(image.Bytes());
      throw CommandError{"line " + std::to_string(call.line) + ": " + e.message};
    }
    const std::string text = json ? JsonLine(result) : TextLine(result);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  save(session.Flash());
  return kExitOk;
}

}  // namespace

Command RunCommand() { return {"run", nullptr, "boot the firmware and run a script of calls", kUsage, Run}; }

}  // namespace smmvar
