// Creates or removes empty files as fast as one process can, for the
// benchmark's rate of changes the service absorbs: a writer in Python made
// fewer changes a second than the service takes.
//
//   bench_change_writer create|remove PREFIX COUNT DIR...
//
// File i is DIR[i % dirs]/PREFIXnnnnnn. Exit 1 on the first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5 || (std::strcmp(argv[1], "create") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: bench_change_writer create|remove PREFIX COUNT DIR...\n");
    return 2;
  }
  bool create = std::strcmp(argv[1], "create") == 0;
  std::string prefix = argv[2];
  long count = std::strtol(argv[3], nullptr, 10);
  std::vector<int> dirs;
  for (int i = 4; i < argc; ++i) {
    int fd = ::open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[i]);
      return 1;
    }
    dirs.push_back(fd);
  }
  char name[512];
  for (long i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "%s%06ld", prefix.c_str(), i);
    int dir = dirs[static_cast<size_t>(i) % dirs.size()];
    int rc = create ? ::mknodat(dir, name, S_IFREG | 0644, 0) : ::unlinkat(dir, name, 0);
    if (rc != 0) {
      std::perror(name);
      return 1;
    }
  }
  return 0;
}
