// The Secure Boot chapter of the demo: keys made with openssl, signature lists and signed updates made
// with efitools, and their enrolment on a booted platform whose firmware carries the Secure Boot setup
// defaults, from Setup Mode to User Mode, with a refused and an accepted update and a restart.
#pragma once

#include <string>

#include "smmvar/json_output.h"

namespace smmvar {

struct SecureBootChapterOptions {
  std::string keyDir;  // where keys and files go (kept); empty: a scratch folder removed afterwards
  std::string image;   // the NVRAM image to write the result to; empty: none
  bool json = false;   // print one JSON object per step instead of text
};

// Runs the chapter, printing each step; the steps as JSON. CommandError when a tool or the boot fails.
Json RunSecureBootChapter(const SecureBootChapterOptions& options);

}  // namespace smmvar
