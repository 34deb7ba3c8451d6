// smmvar esl check FILE...: walks EFI_SIGNATURE_LIST files and runs the driver's key-database check.
#include <string>
#include <vector>

#include "smmvar/certificate_input.h"
#include "smmvar/file_input.h"
#include "smmvar/variable_text.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/json_output.h"
#include "smmvar/signature_list_report.h"

namespace smmvar {
namespace {

constexpr char kUsage[] =
    "usage: smmvar esl check [--json] FILE...\n"
    "\n"
    "Walks the EFI_SIGNATURE_LISTs of each file (as cert-to-efi-sig-list writes them, or a PK, KEK,\n"
    "db, dbx, dbt or dbr payload) and prints each list's type, SignatureListSize,\n"
    "SignatureHeaderSize, SignatureSize and entry count, the parser's verdict on the first\n"
    "certificate of X.509 lists, the subject of every certificate (as OpenSSL reads it), and\n"
    "whether the driver's ValidateSignatureLists accepts the payload and with what status. Exit\n"
    "status 0 when every file is accepted, 1 when any is refused.\n"
    "  --json   an array of objects with the keys \"file\", \"size\", \"lists\",\n"
    "           \"trailing\", \"accepted\", \"status\" (name), \"statusValue\" (hex), \"count\"\n";

// Every file is read and checked before the first report is printed, so an unreadable or oversized
// file throws out of the loop and leaves no partial output. A refused payload, in contrast, is an
// ordinary result: its report is kept and the remaining files are still checked. One parser
// instance serves the whole run.
int EslCheck(const std::vector<std::string>& args) {
  Args a(args, {}, {"json"});
  const auto& files = a.Positional();
  if (files.empty()) throw UsageError{"expected at least one FILE"};
  ParserInstance instance;
  std::vector<PayloadReport> reports;
  for (const std::string& file : files) reports.push_back(CheckSignatureLists(instance.d(), file, ReadBoundedFile(file, kMaxInputFileSize)));
  bool allAccepted = true;
  Json json = Json::array();
  for (const PayloadReport& r : reports) {
    // The verdict is accumulated over all reports instead of stopping at the first refusal. With
    // three files of which the second is refused, all three are printed and the exit status is 1.
    allAccepted = allAccepted && r.status == EFI_SUCCESS;
    if (a.Flag("json")) {
      json.push_back(PayloadJson(r));
    } else {
      PrintPayloadText(r, "");
    }
  }
  // The array goes out in one piece after the loop, so that standard output holds a single JSON
  // document however many files were named.
  if (a.Flag("json")) PrintJson(json);
  return allAccepted ? kExitOk : kExitError;
}

}  // namespace

Command EslCheckCommand() {
  return {"esl", "check", "walk signature lists and check them as a key-database write", kUsage, EslCheck};
}

}  // namespace smmvar
