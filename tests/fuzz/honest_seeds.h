#pragma once
// The seed files a harness is run over, by the seed replay and, for the
// harnesses that hold honest seeds to more, at the start of a fuzz run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Runs the harness over the file at `path`, marked honest by its name; false
// when it cannot be read.
inline bool run_seed_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that a read past its end is seen
  // by the address sanitizer as it would be under the fuzzer.
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  honest_seed = path.filename().string().starts_with("honest_");
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  honest_seed = false;
  return true;
}

// A fuzzer is given its corpus as inputs of its own, never marked honest:
// a harness that holds honest seeds to more runs them marked, once, from the
// corpus folders on its command line, before the fuzzer starts
// (`LLVMFuzzerInitialize` calls this), so a fuzz run checks them as the
// seed replay does.
inline void run_honest_seeds(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code error;
    if (argv[i][0] == '-' || !std::filesystem::is_directory(arg, error)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, error)) {
      if (entry.is_regular_file() && entry.path().filename().string().starts_with("honest_")) {
        run_seed_file(entry.path());
      }
    }
  }
}

}  // namespace fuzz
