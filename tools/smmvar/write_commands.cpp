// smmvar set / delete: one SetVariable sent through the communication buffer, as the OS sends it, on
// the NV store held by an NVRAM image file (or on the volatile store, which the one-shot command then
// loses, as a reboot would). The image is loaded into a simulated NOR flash part, the firmware boots
// from it, the driver writes it through its flash interface, and the part is saved back to the file
// afterwards.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "smmvar/boot_switches.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/file_input.h"
#include "smmvar/firmware_options.h"
#include "smmvar/image_file.h"
#include "smmvar/pre_smm_inputs.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {


const std::string kSetUsage = std::string(
    "usage: smmvar set --image FILE GUID NAME --attrs A (--hex DATA | --file F) [--append]\n"
    "                  [--store-size N] [--banks 1|2] [--format] [--mode M] [--defaults FILE]\n"
    "                  [--pei-var GUID:NAME:HEX]... [--store-hob FILE] [--cmos I=V,...] [--no-crypto]\n"
    "                  [--ready-to-boot] [--setup-defaults] [--override ITEM=HEX]...\n\n"
    "Boots the firmware on the image (see smmvar boot) and writes the variable NAME under GUID with a\n"
    "SetVariable request through the communication buffer, as the OS makes it. With\n"
    "EFI_VARIABLE_NON_VOLATILE (0x01) in A it lands in the NV store of the image; without it in the\n"
    "volatile store, which is lost when the command ends, as at a reboot. No data (an empty --hex or\n"
    "--file) deletes the variable, as SetVariable does, unless --append is given. A status other than\n"
    "success is printed in words and the exit status is 1. A missing FILE is created as an erased flash\n"
    "part of --store-size bytes (default 0x40000) with a firmware-volume and file header. The image is\n"
    "written back afterwards, through a new file renamed over it, when the flash changed; a refused\n"
    "write leaves a new FILE uncreated. While the command runs it holds the image: another command that\n"
    "writes it (or a mount of it) is refused with \"in use\". An image that is not an NVAR store (another\n"
    "firmware's variable store, unknown bytes) is refused and left unchanged unless --format is given;\n"
    "a damaged NVAR store is recovered by start-up as the firmware does, and what start-up did (\"store\n"
    "recreated\", the bank it chose, the variables it dropped) is told on standard error.\n\n"
    "A write that does not fit answers Out of Resources (EFI_OUT_OF_RESOURCES) and changes nothing:\n"
    "the service first reclaims the deleted and superseded records, and only when even the compacted\n"
    "store cannot take the write does it refuse it. The one exception is the firmware's own preserved\n"
    "key variables: a write of one of them that does not fit may make the service rebuild the store\n"
    "without the unprotected variables, which it then reports as dropped. 'smmvar query' tells how much\n"
    "room is left.\n\n"
    "A signed write of a Secure Boot key or an authenticated variable takes the .auth file that\n"
    "sign-efi-sig-list writes as the data, with the time-based authentication attribute (0x20):\n"
    "  smmvar set --image nvram.img --attrs 0x27 --file PK.auth 8be4df61-93ca-11d2-aa0d-00e098032b8c PK\n"
    "(0x67, or --append, for an append made with sign-efi-sig-list -a).\n\n"
    "NAME takes \\uXXXX (four hexadecimal digits) for one UTF-16 unit, an unpaired surrogate too, and\n"
    "\\\\ for a backslash: the form in which every command shows a name that needs it (list, get, delete\n"
    "and the script lines of run take it as well).\n\n"
    "options:\n"
    "  --attrs A         the attributes (a number), e.g. 7 for NV+BS+RT, 0x27 for a signed key\n"
    "  --hex DATA        the data as hexadecimal digits (spaces, ':' and '-' between them are ignored)\n"
    "  --file F          the data: the bytes of file F\n"
    "  --append          add EFI_VARIABLE_APPEND_WRITE (0x40) to A\n") + kImageOptionsUsage +
    kFormatUsage + kFirmwareOptionsUsage +
    kPreSmmOptionsUsage + kBootSwitchesUsage;
const std::string kDeleteUsage = std::string(
    "usage: smmvar delete --image FILE GUID NAME [--store-size N] [--banks 1|2] [--format] [--mode M]\n"
    "                     [--defaults FILE]\n"
    "                     [--pei-var GUID:NAME:HEX]... [--store-hob FILE] [--cmos I=V,...] [--no-crypto]\n"
    "                     [--ready-to-boot] [--setup-defaults] [--override ITEM=HEX]...\n\n"
    "Boots the firmware on the image (see smmvar boot) and deletes the variable NAME under GUID: a\n"
    "SetVariable request with no data and no attributes, through the communication buffer. A status\n"
    "other than success is printed in words and the exit status is 1; FILE must exist. The image is held,\n"
    "checked and written as by smmvar set.\n\n"
    "options:\n") + kImageOptionsUsage + kFormatUsage + kFirmwareOptionsUsage + kPreSmmOptionsUsage + kBootSwitchesUsage;

int RunSetVariable(const Args& args, const std::string& guidText, const std::string& nameText, UINT32 attributes,
                   std::vector<uint8_t> data, bool createMissing) {
  EFI_GUID guid = ParseGuidArgument(guidText);
  const BootSwitches switches = BootSwitchesFrom(args);
  std::u16string name = Utf16FromUtf8(nameText, "NAME");
  if (name.empty()) throw UsageError{"NAME is empty"};
  ImageOptions options = ImageOptionsFrom(args);
  const PreSmmInputs earlier = PreSmmInputsFrom(args);
  WritableImage writable = OpenForWriting(options, args.Flag(kFormatOption), createMissing);
  ImageFile& image = writable.file;
  EFI_STATUS status;
  std::vector<uint8_t> flash;
  {
    ToolPlatform service(image.Bank().size);
    service.ReportStartUp();
    service.LoadFlashStores(image, 0, BootAdjustment(FirmwareOptionsFrom(args), [&](sim::Platform& platform) {
                              AddPreSmmHobs(platform, earlier);
                            }), switches);
    PrintStartUpReport(service);
    PrintPreSmmImport(service, earlier);
    status = service.SetVariable(name, guid, attributes, data);
    flash = service.FlashContents();
  }
  // An existing file is written when the flash changed (also by a write that failed half way, or by
  // what start-up writes: the file is the flash part), and a new image only when the write landed; a
  // refused write leaves no new file.
  const bool changed = flash != image.Bytes() || writable.formatted;
  if (image.Created() ? !EFI_ERROR(status) : changed) {
    image.Bytes() = std::move(flash);
    image.Save();
  }
  if (EFI_ERROR(status)) {
    // A set without data is a delete to the service; say so when that is why it answered Not Found.
    const bool emptyWrite = createMissing && data.empty() && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
    const bool unsigned_ = !switches.crypto && status == EFI_UNSUPPORTED &&
                           (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
    throw CommandError{"SetVariable answered " + StatusText(status) +
                       (emptyWrite && status == EFI_NOT_FOUND ? " (no data deletes the variable, and there is none)" : "") +
                       (unsigned_ ? " (--no-crypto: the platform has no crypto service to check the signature)" : "")};
  }
  std::printf("%s\n", StatusText(status).c_str());
  return kExitOk;
}


int Set(const std::vector<std::string>& argv) {
  Args args = BootingCommandArgs(argv, {"attrs", "hex", "file"}, {"append", kFormatOption});
  const std::vector<std::string>& positional = args.Positional(2);
  std::optional<uint64_t> attrs = args.Number("attrs");
  if (!attrs) throw UsageError{"missing option --attrs"};
  if (*attrs > 0xFFFFFFFFull) throw UsageError{"--attrs does not fit 32 bits"};
  UINT32 attributes = static_cast<UINT32>(*attrs);
  if (args.Flag("append")) attributes |= EFI_VARIABLE_APPEND_WRITE;
  std::optional<std::string> hex = args.Value("hex");
  std::optional<std::string> file = args.Value("file");
  if (hex.has_value() == file.has_value()) throw UsageError{"give exactly one of --hex and --file"};
  std::vector<uint8_t> data = hex ? ParseHexArgument(*hex, "--hex") : ReadInputFile(*file, "--file");
  return RunSetVariable(args, positional[0], positional[1], attributes, std::move(data), true);
}

int Delete(const std::vector<std::string>& argv) {
  Args args = BootingCommandArgs(argv, {}, {kFormatOption});
  const std::vector<std::string>& positional = args.Positional(2);
  return RunSetVariable(args, positional[0], positional[1], 0, {}, false);
}

}  // namespace

Command SetCommand() { return {"set", nullptr, "write a variable into an NVRAM image", kSetUsage, Set}; }
Command DeleteCommand() { return {"delete", nullptr, "delete a variable from an NVRAM image", kDeleteUsage, Delete}; }

}  // namespace smmvar
