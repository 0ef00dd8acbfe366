// SPDX-License-Identifier: MIT
// Replays fuzzer inputs without libFuzzer: every file named on the command
// line, and every file in every directory named, in name order, once each.
// CTest runs it over the committed corpus and the crash regressions, so the
// plain test run exercises the fuzz target with any compiler.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

namespace {

bool isDirectory(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collect(const std::string &path, std::vector<std::string> &files) {
  if (!isDirectory(path)) {
    files.push_back(path);
    return;
  }
  std::vector<std::string> names;
  if (DIR *dir = ::opendir(path.c_str())) {
    while (dirent *e = ::readdir(dir))
      if (e->d_name[0] != '.')
        names.push_back(path + "/" + e->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  files.insert(files.end(), names.begin(), names.end());
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)
    collect(argv[i], files);
  LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string &f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replay: %zu inputs ran clean\n", files.size());
  return files.empty() ? 1 : 0;
}
