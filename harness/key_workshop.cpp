/*
 * Makes RSA keys, certificates, signature lists and signed variable updates by running openssl and
 * the efitools programs through the shell. The tool calls go through Run, which throws on failure,
 * so the steps after a call can rely on its output file. A key pair is built in a scratch folder,
 * moved into the key folder and from then on found again by its name. Sign takes a payload file
 * and a pair and either lets sign-efi-sig-list write the whole update or assembles it from a
 * separate openssl signature. Scratch files carry a unique suffix, so that runs sharing a folder
 * do not overwrite each other's.
 */
#include "harness/key_workshop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace harness {
namespace fs = std::filesystem;

namespace {

constexpr size_t kTimeStampSize = 16;
constexpr uint16_t kRevision = 0x0200;
constexpr uint16_t kCertTypeEfiGuid = 0x0EF1;
// The 4-byte length, 2-byte revision, 2-byte type and 16-byte GUID that come before the signature.
constexpr uint32_t kWinCertificateHeader = 24;
// The bytes of EFI_CERT_TYPE_PKCS7_GUID as they lie in memory.
constexpr uint8_t kPkcs7CertTypeBytes[16] = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                             0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};

// Inside single quotes the shell takes everything literally except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string GuidArgument(const EFI_GUID& guid) {
  char text[GUID_TEXT_LENGTH + 1];
  GuidToText(&guid, text);
  return text;
}

void PutLe16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A name no other process or call uses for its scratch files.
std::string UniqueSuffix() {
  // The process id separates processes, the counter separates calls within one process, and the
  // clock separates a later process that gets the same id.
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(now);
}

// The process id is mixed in from bit 40 up, so that two processes reading the same clock value
// still get different serial numbers.
uint64_t SerialNumber() {
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
         (static_cast<uint64_t>(::getpid()) << 40);
}

}  // namespace

// keyDir_ may be copied from dir_, because dir has been moved from by then. This relies on dir_
// being declared before keyDir_.
KeyWorkshop::KeyWorkshop(fs::path dir, fs::path keyDir)
    : dir_(std::move(dir)), keyDir_(keyDir.empty() ? dir_ : std::move(keyDir)) {
  fs::create_directories(dir_);
  fs::create_directories(keyDir_);
}

void KeyWorkshop::Run(const std::vector<std::string>& words) const {
  std::string command;
  for (const std::string& w : words) {
    if (!command.empty()) command += ' ';
    command += Quote(w);
  }
  const fs::path err = dir_ / ("stderr-" + UniqueSuffix());
  // Input comes from /dev/null, so a tool that prompts gets end of file instead of waiting.
  // Standard output is dropped, so a caller that needs it must redirect it within its own command,
  // as Modulus does.
  const std::string line = command + " >/dev/null 2>" + Quote(err.string()) + " </dev/null";
  const int status = std::system(line.c_str());
  std::string message;
  {
    std::ifstream in(err, std::ios::binary);
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A failed removal is ignored, so that it cannot hide the result of the command itself.
  std::error_code ignored;
  fs::remove(err, ignored);
  if (status != 0) throw std::runtime_error("'" + command + "' failed: " + message);
}

Bytes KeyWorkshop::Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void KeyWorkshop::Write(const fs::path& path, const Bytes& bytes) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// With prompt = no, openssl takes the subject from [dn] instead of asking. SelfSigned gets the
// extensions through x509_extensions, while IssuedBy names the ext section on its command line.
// The caller removes the file.
fs::path KeyWorkshop::Config(const std::string& name, const std::string& commonName, bool ca) const {
  const fs::path path = dir_ / (name + "-" + UniqueSuffix() + ".cnf");
  std::ofstream out(path);
  out << "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ext\n"
      << "[dn]\nCN = " << commonName << "\n"
      << "[ext]\nbasicConstraints = critical," << (ca ? "CA:TRUE" : "CA:FALSE") << "\n"
      << "subjectKeyIdentifier = hash\n";
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

namespace {

// A key is made in a scratch folder that is then renamed into place as a whole, so that processes
// sharing the folder never see (or mix) half of one.
KeyPair PlaceKey(const fs::path& dir, const std::string& name, const fs::path& scratch) {
  const fs::path final = dir / name;
  std::error_code error;
  // The rename fails if another process has already placed a filled folder of this name. The
  // scratch copy is then dropped, and the returned paths lead to the other process's pair.
  fs::rename(scratch, final, error);
  if (error) fs::remove_all(scratch, error);
  return {name, final / "key.pem", final / "cert.pem"};
}

}  // namespace

KeyPair KeyWorkshop::SelfSigned(const std::string& name, const std::string& commonName) {
  // Checking the certificate is enough, since the folder appears as a whole. The match is by name
  // alone: for a name that exists, commonName has no effect.
  if (fs::exists(keyDir_ / name / "cert.pem")) return {name, keyDir_ / name / "key.pem", keyDir_ / name / "cert.pem"};
  // The scratch folder lies in keyDir_, not dir_, because a rename cannot cross file systems.
  const fs::path scratch = keyDir_ / (".making-" + name + "-" + UniqueSuffix());
  fs::create_directories(scratch);
  const fs::path config = Config(name, commonName, true);
  // -nodes leaves the private key unencrypted, so later signing runs need no passphrase.
  Run({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650", "-config",
       config.string(), "-set_serial", std::to_string(SerialNumber()), "-keyout", (scratch / "key.pem").string(),
       "-out", (scratch / "cert.pem").string()});
  fs::remove(config);
  return PlaceKey(keyDir_, name, scratch);
}

KeyPair KeyWorkshop::IssuedBy(const std::string& name, const std::string& commonName, const KeyPair& issuer, bool ca) {
  // As in SelfSigned, an existing name wins, whatever issuer and ca say now.
  if (fs::exists(keyDir_ / name / "cert.pem")) return {name, keyDir_ / name / "key.pem", keyDir_ / name / "cert.pem"};
  const fs::path scratch = keyDir_ / (".making-" + name + "-" + UniqueSuffix());
  fs::create_directories(scratch);
  const fs::path config = Config(name, commonName, ca);
  const fs::path request = scratch / "request.pem";
  // Two steps: the new key signs a request that carries its subject and public key, then the
  // issuer's key signs the certificate made from it. The extensions come from the config file in
  // the second step, not from the request.
  Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-config", config.string(), "-keyout",
       (scratch / "key.pem").string(), "-out", request.string()});
  Run({"openssl", "x509", "-req", "-in", request.string(), "-CA", issuer.cert.string(), "-CAkey", issuer.key.string(),
       "-set_serial", std::to_string(SerialNumber()), "-days", "3650", "-sha256", "-extfile", config.string(),
       "-extensions", "ext", "-out", (scratch / "cert.pem").string()});
  fs::remove(config);
  // Removed before the folder is placed, which leaves just the key and the certificate in it.
  fs::remove(request);
  return PlaceKey(keyDir_, name, scratch);
}

fs::path KeyWorkshop::Esl(const KeyPair& pair, const EFI_GUID& owner) {
  // The file is named after the pair alone, so a second call with another owner replaces the first
  // list.
  const fs::path out = dir_ / (pair.name + ".esl");
  Run({"cert-to-efi-sig-list", "-g", GuidArgument(owner), pair.cert.string(), out.string()});
  return out;
}

fs::path KeyWorkshop::Sign(const std::string& variable, const fs::path& payload, const KeyPair& signer,
                           const SignOptions& options) {
  // Without a chosen name, payload db.esl for variable db gives db-db-, the unique suffix and
  // .auth. A chosen name is used as it is and replaces an earlier file.
  const fs::path out =
      dir_ / (options.output.empty() ? payload.stem().string() + "-" + variable + "-" + UniqueSuffix() + ".auth"
                                     : options.output);
  std::vector<std::string> common = {"sign-efi-sig-list", "-t", options.timestamp};
  if (options.append) common.push_back("-a");
  if (options.vendor) {
    common.push_back("-g");
    common.push_back(GuidArgument(*options.vendor));
  }
  if (options.form == SignatureForm::Efitools) {
    std::vector<std::string> words = common;
    words.insert(words.end(), {"-k", signer.key.string(), "-c", signer.cert.string(), variable, payload.string(),
                               out.string()});
    Run(words);
    return out;
  }
  // The exact signed bytes from sign-efi-sig-list, signed by openssl cms, put into the descriptor.
  const fs::path bundle = dir_ / (out.stem().string() + ".bundle");
  const fs::path signature = dir_ / (out.stem().string() + ".p7");
  std::vector<std::string> words = common;
  // -o makes the tool write out the bytes to be signed instead of signing them, so no key or
  // certificate is passed here.
  words.insert(words.end(), {"-o", variable, payload.string(), bundle.string()});
  Run(words);
  // openssl cms signs detached by default, so the bundle is not embedded in the result. -binary
  // keeps it from converting line endings, which would change the signed bytes.
  std::vector<std::string> cms = {"openssl", "cms", "-sign", "-binary", "-in", bundle.string(), "-signer",
                                  signer.cert.string(), "-inkey", signer.key.string(), "-outform", "DER", "-md",
                                  options.digest, "-out", signature.string()};
  // Without signed attributes the signature covers the bundle's digest directly. With them it
  // covers the attributes, which hold that digest.
  if (options.form == SignatureForm::ContentInfo) cms.push_back("-noattr");
  Run(cms);
  const Bytes signed_ = Read(bundle);
  const Bytes p7 = Read(signature);
  const Bytes body = Read(payload);
  // The bundle: name (UTF-16, no terminator), vendor GUID, attributes, TimeStamp, payload.
  const size_t stampAt = variable.size() * 2 + 16 + 4;
  if (signed_.size() < stampAt + kTimeStampSize) throw std::runtime_error("short bundle from sign-efi-sig-list");
  // The time stamp is copied from the bundle, not built from options.timestamp, so it matches the
  // signed bytes exactly.
  Bytes auth(signed_.begin() + stampAt, signed_.begin() + stampAt + kTimeStampSize);
  // The length covers the certificate header and the signature, but neither the time stamp before
  // it nor the payload after it: a 1500-byte signature gives 1524.
  PutLe32(auth, static_cast<uint32_t>(kWinCertificateHeader + p7.size()));
  PutLe16(auth, kRevision);
  PutLe16(auth, kCertTypeEfiGuid);
  auth.insert(auth.end(), kPkcs7CertTypeBytes, kPkcs7CertTypeBytes + sizeof kPkcs7CertTypeBytes);
  auth.insert(auth.end(), p7.begin(), p7.end());
  auth.insert(auth.end(), body.begin(), body.end());
  Write(out, auth);
  // If an earlier step throws, both files stay in the folder.
  fs::remove(bundle);
  fs::remove(signature);
  return out;
}

// The payload file stays in the folder, and an existing one of that name is overwritten. Its stem
// becomes part of the default output name.
fs::path KeyWorkshop::SignBytes(const std::string& variable, const Bytes& payload, const std::string& file,
                                const KeyPair& signer, const SignOptions& options) {
  const fs::path path = dir_ / file;
  Write(path, payload);
  return Sign(variable, path, signer, options);
}

fs::path KeyWorkshop::SignEmpty(const std::string& variable, const std::string& file, const KeyPair& signer,
                                const SignOptions& options) {
  return SignBytes(variable, {}, file, signer, options);
}

Bytes KeyWorkshop::Modulus(const KeyPair& pair) {
  const fs::path out = dir_ / ("modulus-" + UniqueSuffix());
  // Run discards standard output, so an inner shell redirects it to a file. Two shells parse this
  // text in turn, hence the extra Quote around the paths.
  Run({"sh", "-c", "openssl rsa -in " + Quote(pair.key.string()) + " -noout -modulus > " + Quote(out.string())});
  std::string text;
  {
    std::ifstream in(out);
    std::getline(in, text);
  }
  fs::remove(out);
  const std::string prefix = "Modulus=";
  if (text.rfind(prefix, 0) != 0) throw std::runtime_error("openssl rsa -modulus printed '" + text + "'");
  Bytes modulus;
  // Two hex digits make one byte, most significant first: the 512 digits of an RSA-2048 modulus
  // give 256 bytes.
  for (size_t i = prefix.size(); i + 1 < text.size(); i += 2) {
    modulus.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return modulus;
}

Bytes KeyWorkshop::SignDigest(const KeyPair& pair, const Bytes& sha256Digest) {
  const std::string suffix = UniqueSuffix();
  const fs::path in = dir_ / ("digest-" + suffix);
  const fs::path out = dir_ / ("signature-" + suffix);
  Write(in, sha256Digest);
  // pkeyutl does not hash here: the input must be the 32-byte digest itself. The digest option
  // makes it add the SHA-256 DigestInfo prefix before padding.
  Run({"openssl", "pkeyutl", "-sign", "-inkey", pair.key.string(), "-pkeyopt", "digest:sha256", "-in", in.string(),
       "-out", out.string()});
  Bytes signature = Read(out);
  fs::remove(in);
  fs::remove(out);
  return signature;
}

}  // namespace harness
