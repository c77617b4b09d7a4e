// A plain driver for each fuzz target where libFuzzer is not available: random inputs, and mutations
// of the inputs that reached an outcome not seen before (a crude guidance by the import's answer),
// for a bounded time. The sanitizers report a fault; the input that caused it is written to
// "crash-input" in the working directory first. With FUZZ_SEED_DIR naming a directory, every file
// in it is run first and joins the corpus that mutations start from.
//
// Usage: <target> [seconds=60] [seed=1]
#include <sanitizer/common_interface_defs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target's own set-up, where it has one (as libFuzzer calls it).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern std::string fuzz_last_outcome;

namespace {

std::vector<uint8_t> current_input;

void write_current_input() {
  if (FILE* out = std::fopen("crash-input", "wb")) {
    std::fwrite(current_input.data(), 1, current_input.size(), out);
    std::fclose(out);
  }
}

std::vector<uint8_t> random_input(std::mt19937_64& rng) {
  std::vector<uint8_t> input(1 + rng() % 1024);
  for (uint8_t& byte : input) byte = static_cast<uint8_t>(rng());
  return input;
}

std::vector<uint8_t> mutate(std::vector<uint8_t> input, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(rng());
        break;
      case 1:
        if (!input.empty()) input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2: input.insert(input.begin() + static_cast<long>(rng() % (input.size() + 1)), static_cast<uint8_t>(rng())); break;
      default:
        if (input.size() > 1) input.erase(input.begin() + static_cast<long>(rng() % input.size()));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  __sanitizer_set_death_callback(write_current_input);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::vector<uint8_t>> corpus;
  std::set<std::string> outcomes_seen;
  uint64_t runs = 0;
  if (const char* seeds = std::getenv("FUZZ_SEED_DIR"); seeds && std::filesystem::is_directory(seeds)) {
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
      std::ifstream file(entry.path(), std::ios::binary);
      current_input.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(current_input.data(), current_input.size());
      ++runs;
      outcomes_seen.insert(fuzz_last_outcome);
      corpus.push_back(current_input);
    }
  }
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 256; ++batch) {
      current_input = corpus.empty() || rng() % 4 == 0 ? random_input(rng) : mutate(corpus[rng() % corpus.size()], rng);
      LLVMFuzzerTestOneInput(current_input.data(), current_input.size());
      ++runs;
      if (outcomes_seen.insert(fuzz_last_outcome).second && corpus.size() < 4096) corpus.push_back(current_input);
    }
  }
  std::printf("%s: %llu runs in %.0f s, %zu distinct outcomes, no fault\n",
              argv[0], static_cast<unsigned long long>(runs), seconds, outcomes_seen.size());
  for (const std::string& outcome : outcomes_seen) std::printf("  %s\n", outcome.c_str());
  return 0;
}
