// Opens a backup, prints the path of the decrypted manifest copy, then ends as argv[3]
// says: "return", "exit", "throw" or "wait" (until a signal ends it).
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "backupdata/backup-reader.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto b = kelvarn::backup::Backup::open(argv[1], argv[2]);
  std::cout << b->manifest_copy().string() << std::endl;
  std::string how = argv[3];
  if (how == "exit") std::exit(3);  // the handle is never destroyed on this path
  if (how == "throw") throw std::runtime_error("uncaught on purpose");
  if (how == "wait") {
    for (;;) ::pause();
  }
  return 0;
}
