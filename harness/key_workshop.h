// Secure Boot keys and signed updates made the way users make them: RSA-2048 keys and X.509
// certificates with the openssl command, signature lists with efitools' cert-to-efi-sig-list and
// signed updates with sign-efi-sig-list, all as separate processes in a folder of the caller's. The
// forms efitools does not write (a ContentInfo as openssl cms writes it, signed attributes, SHA-384
// and SHA-512) are made from the exact bytes sign-efi-sig-list -o puts out for external signing.
//
// Every tool failure throws std::runtime_error with the command and what it printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"

namespace harness {

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  std::string name;
  std::filesystem::path key;   // PEM private key
  std::filesystem::path cert;  // PEM certificate
};

// How an update is signed.
enum class SignatureForm {
  Efitools,           // sign-efi-sig-list: bare SignedData, SHA-256, no signed attributes
  ContentInfo,        // openssl cms -noattr: a ContentInfo
  SignedAttributes,   // openssl cms with its signed attributes
};

struct SignOptions {
  std::string timestamp = "2024-01-01 00:00:00";  // "YYYY-MM-DD HH:MM:SS"
  bool append = false;
  std::optional<EFI_GUID> vendor;  // needed for names other than PK, KEK, db and dbx
  SignatureForm form = SignatureForm::Efitools;
  std::string digest = "sha256";   // for the openssl cms forms: sha256, sha384 or sha512
  std::string output;              // the .auth file's name in the folder; empty: a name of its own
};

class KeyWorkshop {
 public:
  // Files go to dir, keys to keyDir (default: dir); both are created. A key whose name keyDir holds
  // already is used as it is, so a key folder shared by several runs makes each key once.
  explicit KeyWorkshop(std::filesystem::path dir, std::filesystem::path keyDir = {});

  const std::filesystem::path& Dir() const { return dir_; }

  // A self-signed certificate (basic constraints CA:TRUE) for a new RSA-2048 key.
  KeyPair SelfSigned(const std::string& name, const std::string& commonName);
  // A certificate for a new RSA-2048 key issued by issuer; ca gives it CA:TRUE.
  KeyPair IssuedBy(const std::string& name, const std::string& commonName, const KeyPair& issuer, bool ca = false);

  // cert-to-efi-sig-list: one EFI_CERT_X509_GUID list holding the certificate, in NAME.esl; its path.
  std::filesystem::path Esl(const KeyPair& pair, const EFI_GUID& owner);
  // sign-efi-sig-list over the payload file for the variable; the .auth file's path.
  std::filesystem::path Sign(const std::string& variable, const std::filesystem::path& payload, const KeyPair& signer,
                             const SignOptions& options = {});
  // The same over payload bytes (written to a file named after `file`).
  std::filesystem::path SignBytes(const std::string& variable, const Bytes& payload, const std::string& file,
                                  const KeyPair& signer, const SignOptions& options = {});
  // A descriptor-only update (empty payload): a signed delete, or an append of nothing.
  std::filesystem::path SignEmpty(const std::string& variable, const std::string& file, const KeyPair& signer,
                                  const SignOptions& options = {});

  // The RSA modulus of the key (256 bytes for RSA-2048), and a PKCS#1 v1.5 signature of a SHA-256
  // digest made with openssl pkeyutl.
  Bytes Modulus(const KeyPair& pair);
  Bytes SignDigest(const KeyPair& pair, const Bytes& sha256Digest);

  static Bytes Read(const std::filesystem::path& path);
  void Write(const std::filesystem::path& path, const Bytes& bytes) const;

  // Runs a command line of words (each quoted for the shell) with its output in the folder; throws
  // std::runtime_error naming the command and its error output when it fails.
  void Run(const std::vector<std::string>& words) const;

 private:
  std::filesystem::path Config(const std::string& name, const std::string& commonName, bool ca) const;
  std::filesystem::path dir_;
  std::filesystem::path keyDir_;
};

}  // namespace harness
