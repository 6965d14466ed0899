// Creates or removes empty files as fast as one process can, for the
// benchmark's rate of changes the service absorbs: a writer in Python made
// fewer changes a second than the service takes. The churn mode makes and
// removes files at a steady rate instead, as activity elsewhere on the file
// system the service must keep up with.
//
//   bench_change_writer create|remove PREFIX COUNT DIR...
//   bench_change_writer churn PREFIX RATE SECONDS DIR
//
// File i is DIR[i % dirs]/PREFIXnnnnnn. churn makes and removes up to 1000
// files at a time in DIR, RATE changes a second in all, and prints how many
// it made. Exit 1 on the first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int churn(const std::string& prefix, double rate, double seconds, const char* path) {
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    std::perror(path);
    return 1;
  }
  constexpr long kBatch = 1000;
  char name[512];
  long changes = 0;
  double start = now();
  while (now() - start < seconds) {
    for (int remove = 0; remove < 2; ++remove) {
      for (long i = 0; i < kBatch; ++i) {
        std::snprintf(name, sizeof name, "%s%06ld", prefix.c_str(), i);
        int rc = remove ? ::unlinkat(dir, name, 0) : ::mknodat(dir, name, S_IFREG | 0644, 0);
        if (rc != 0) {
          std::perror(name);
          return 1;
        }
      }
      changes += kBatch;
      // Ahead of the rate: wait until it catches up.
      double due = start + static_cast<double>(changes) / rate;
      double wait = due - now();
      if (wait > 0) {
        timespec pause{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<long>(wait)) * 1e9)};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  std::printf("%ld\n", changes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "churn") == 0)
    return churn(argv[2], std::strtod(argv[3], nullptr), std::strtod(argv[4], nullptr), argv[5]);
  if (argc < 5 || (std::strcmp(argv[1], "create") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr,
                 "usage: bench_change_writer create|remove PREFIX COUNT DIR...\n"
                 "       bench_change_writer churn PREFIX RATE SECONDS DIR\n");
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
