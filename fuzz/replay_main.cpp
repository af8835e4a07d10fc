// Replays every file of the given folders through the fuzz target once, so
// that the seed corpus also runs as a plain test in builds without libFuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::vector<uint8_t> bytes;
  int c;
  while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  fclose(f);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int main(int argc, char **argv) {
  int files = 0;
  for (int i = 1; i < argc; i++) {
    DIR *d = opendir(argv[i]);
    if (!d) {
      fprintf(stderr, "cannot open %s\n", argv[i]);
      return 1;
    }
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (replay_file(std::string(argv[i]) + "/" + e->d_name) == 0) files++;
    }
    closedir(d);
  }
  printf("replayed %d inputs\n", files);
  return 0;
}
