// smmvar cert check FILE...: runs the driver's certificate parser on DER or PEM certificates.
#include <cstdio>
#include <string>
#include <vector>

#include "auth/certificate_parser.h"
#include "driver_state.h"
#include "base/cert_arena.h"
#include "smmvar/certificate_input.h"
#include "smmvar/variable_text.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/json_output.h"

namespace smmvar {
namespace {

constexpr char kUsage[] =
    "usage: smmvar cert check [--json] FILE...\n"
    "\n"
    "Runs the driver's X.509 parser (the one every X.509 signature list written to PK, KEK, db, dbx,\n"
    "dbt or dbr goes through) on each certificate. A file is DER, or PEM with one or more CERTIFICATE\n"
    "blocks (converted with OpenSSL here). Prints for each certificate whether it is accepted or\n"
    "refused and, when refused, the rule that refused it. Exit status 0 when all are accepted, 1\n"
    "when any is refused.\n"
    "  --json   an array of objects with the keys \"file\", \"index\", \"size\", \"accepted\", \"rule\", \"fault\"\n";

// One certificate's outcome, copied out of the driver because the next parse overwrites its
// refusal fields. index counts from 0 within the file; fault stays empty unless the refusal came
// with a DER fault.
struct Verdict {
  std::string file;
  size_t index;
  size_t size;
  bool accepted;
  std::string rule;
  std::string fault;
};

int CertCheck(const std::vector<std::string>& args) {
  Args a(args, {}, {"json"});
  const auto& files = a.Positional();
  if (files.empty()) throw UsageError{"expected at least one FILE"};
  ParserInstance instance;
  VarDriver* d = instance.d();
  // Results are collected before anything is printed. The text output needs to look one entry
  // ahead, and an unreadable later file then ends the command without partial output.
  std::vector<Verdict> verdicts;
  for (const std::string& file : files) {
    const auto certs = CertificatesInFile(file);
    for (size_t i = 0; i < certs.size(); ++i) {
      // The parser works in the driver's arena, which one instance shares among the certificates.
      // Resetting before and after gives each parse an empty arena; the returned pointer is only
      // tested for null, since it must not be used past the second reset.
      ArenaReset(d);
      const bool accepted = ParseCertificate(d, certs[i].data(), certs[i].size()) != nullptr;
      ArenaReset(d);
      Verdict v{file, i, certs[i].size(), accepted, "", ""};
      if (!accepted) {
        // The reason is read after the reset, so ArenaReset has to leave these fields alone, and
        // it must be read before the next ParseCertificate.
        v.rule = CertRuleText(d->auth.certificateRefusal);
        if (d->auth.certificateDerFault != DER_FAULT_NONE) v.fault = DerFaultText(d->auth.certificateDerFault);
      }
      verdicts.push_back(v);
    }
  }
  bool allAccepted = true;
  Json json = Json::array();
  for (size_t i = 0; i < verdicts.size(); ++i) {
    const Verdict& v = verdicts[i];
    allAccepted = allAccepted && v.accepted;
    if (a.Flag("json")) {
      json.push_back({{"file", v.file},
                      {"index", v.index},
                      {"size", v.size},
                      {"accepted", v.accepted},
                      {"rule", v.accepted ? Json() : Json(v.rule)},
                      {"fault", v.fault.empty() ? Json() : Json(v.fault)}});
      continue;
    }
    std::string where = v.file;
    // Adds a number only when the file holds several certificates. With three, the first sees a
    // neighbour from the same file and becomes " #1", the others have an index above 0 and become
    // " #2" and " #3"; a lone certificate shows just its path.
    if (v.index > 0 || (i + 1 < verdicts.size() && verdicts[i + 1].file == v.file)) where += " #" + std::to_string(v.index + 1);
    if (v.accepted) {
      std::printf("%s: accepted\n", where.c_str());
    } else {
      std::printf("%s: refused: %s%s%s\n", where.c_str(), v.rule.c_str(), v.fault.empty() ? "" : " (",
                  v.fault.empty() ? "" : (v.fault + ")").c_str());
    }
  }
  if (a.Flag("json")) PrintJson(json);
  // A single refusal is enough for the error status, in both output forms.
  return allAccepted ? kExitOk : kExitError;
}

}  // namespace

Command CertCheckCommand() {
  return {"cert", "check", "check X.509 certificates with the driver's parser", kUsage, CertCheck};
}

}  // namespace smmvar
