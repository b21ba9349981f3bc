// Runs a harness once over each file named on the command line, or over each
// file of a named directory: the seed corpus and the kept findings, replayed
// by the ordinary test run without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that a read past its end is seen
  // by the address sanitizer as it would be under the fuzzer.
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  fuzz::honest_seed = path.filename().string().starts_with("honest_");
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  fuzz::honest_seed = false;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  int ran = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        failed += run_file(entry.path());
        ++ran;
      }
    } else if (std::filesystem::exists(arg)) {
      failed += run_file(arg);
      ++ran;
    }
  }
  std::printf("%d inputs replayed\n", ran);
  return failed == 0 ? 0 : 1;
}
