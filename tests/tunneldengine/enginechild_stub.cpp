// A stand-in for tessel-tunneld's main() in the engine child's tests: only `--engine-child FD`.
#include "tunneld/seams.h"

#include <charconv>
#include <cstring>

int main(int argc, char **argv) {
  int fd = -1;
  if (argc != 3 || std::strcmp(argv[1], "--engine-child") != 0) return 2;
  const char *end = argv[2] + std::strlen(argv[2]);
  if (std::from_chars(argv[2], end, fd).ptr != end || fd < 0) return 2;
  return tessel::tunneld::runEngineChild(fd);
}
