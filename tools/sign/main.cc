// veloxa-sign: signs an update package.
//
//   veloxa-sign PRIVATE-KEY.pem PACKAGE.zip [OUTPUT.zip]
//
// Replaces the archive comment of PACKAGE.zip with the signature made with
// the Ed25519 private key (PEM) and writes the result to OUTPUT.zip, or
// over PACKAGE.zip when no output is given. The archive stays a plain ZIP
// archive. Exit status 0 on success, 1 on any failure (with a line on
// standard error).
#include <cstdio>
#include <string>

#include "base/files.h"
#include "net/update_signature.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: veloxa-sign PRIVATE-KEY.pem PACKAGE.zip [OUTPUT.zip]\n");
    return 1;
  }
  const auto key = base::readFile(argv[1]);
  if (!key) {
    std::fprintf(stderr, "veloxa-sign: cannot read the key %s\n", argv[1]);
    return 1;
  }
  const auto package = base::readFile(argv[2]);
  if (!package) {
    std::fprintf(stderr, "veloxa-sign: cannot read the package %s\n", argv[2]);
    return 1;
  }
  const auto signed_package = net::signPackage(*package, *key);
  if (!signed_package) {
    std::fprintf(stderr, "veloxa-sign: not a ZIP archive, or not an Ed25519 private key\n");
    return 1;
  }
  const std::string output = argc == 4 ? argv[3] : argv[2];
  if (!base::writeFileAtomic(output, *signed_package, 0644)) {
    std::fprintf(stderr, "veloxa-sign: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
