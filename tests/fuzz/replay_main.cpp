// Runs a harness once over each file named on the command line, or over each
// file of a named directory: the seed corpus and the kept findings, replayed
// by the ordinary test run without libFuzzer.
#include <cstdio>
#include <filesystem>

#include "fuzz_input.h"
#include "honest_seeds.h"

int main(int argc, char** argv) {
  int failed = 0;
  int ran = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        failed += fuzz::run_seed_file(entry.path()) ? 0 : 1;
        ++ran;
      }
    } else if (std::filesystem::exists(arg)) {
      failed += fuzz::run_seed_file(arg) ? 0 : 1;
      ++ran;
    }
  }
  std::printf("%d inputs replayed\n", ran);
  return failed == 0 ? 0 : 1;
}
