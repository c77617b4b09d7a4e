// Replays inputs through the fuzz targets without libFuzzer, so that an ordinary build (and its
// sanitizer build) runs the regression inputs of tests/fuzz/regress/ and the seed corpora again.
// Every target is linked in under names of its own (see CMakeLists.txt).
//
// Usage: tarvik_fuzz_replay TARGET PATH...  runs every file of each PATH (a file, or a directory
//                                           walked), and prints how many it ran
//        tarvik_fuzz_replay TARGET          with TARVIK_FUZZ_SEEDS set: writes the target's own seeds
//
// A crash or a sanitizer report ends the process after naming the input. A hang is cut short: an
// input that runs longer than REPLAY_INPUT_SECONDS ends the process with a message naming it. As in
// the fuzz runs, memory is limited: one allocation of ALLOCATION_MAX or more, or more than
// RESIDENT_MAX of resident memory, ends the process (every input replayed is small, and none
// justifies either).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#define FUZZ_TARGET(name)                                                     \
  extern "C" int tarvik_replay_##name(const uint8_t* data, size_t size);     \
  extern "C" __attribute__((weak)) int tarvik_replay_init_##name(int* argc, char*** argv);
#include "fuzz_targets.inc"
#undef FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
  int (*init)(int*, char***);
};

constexpr Target TARGETS[] = {
#define FUZZ_TARGET(name) {#name, tarvik_replay_##name, tarvik_replay_init_##name},
#include "fuzz_targets.inc"
#undef FUZZ_TARGET
};

constexpr unsigned REPLAY_INPUT_SECONDS = 120;
constexpr size_t ALLOCATION_MAX = size_t{1} << 30;
constexpr uint64_t RESIDENT_MAX = uint64_t{2048} << 20;

// The input being run, for the messages of a fault.
char current_path[4096] = "";

void say_current(const char* what) {
  const char* parts[] = {"replay: ", what, " while running ", current_path, "\n"};
  for (const char* part : parts) {
    if (::write(2, part, std::strlen(part)) < 0) return;
  }
}

void on_alarm(int) {
  say_current("time out");
  std::_Exit(3);
}

void on_fault(int signal) {
  say_current(strsignal(signal));
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Allocations of ALLOCATION_MAX or more end the process, as the fuzz runs' memory limit ends a run.
void refuse_unjustified(size_t size) {
  if (size < ALLOCATION_MAX) return;
  say_current("an allocation of 1 GiB or more");
  std::abort();
}

// Watches the resident memory (allocations that bypass operator new, such as the engine's block
// allocator and mapped payloads, count there) and ends the process past RESIDENT_MAX.
void watch_resident_memory() {
  std::thread([] {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    for (;;) {
      std::ifstream statm("/proc/self/statm");
      uint64_t size = 0, resident = 0;
      if (statm >> size >> resident && resident * page > RESIDENT_MAX) {
        say_current("more than 2 GiB of resident memory");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
}

std::vector<std::filesystem::path> files_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  return files;
}

}  // namespace

void* operator new(size_t size) {
  refuse_unjustified(size);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(size_t size, std::align_val_t alignment) {
  refuse_unjustified(size);
  const size_t align = std::max(static_cast<size_t>(alignment), sizeof(void*));
  if (void* memory = std::aligned_alloc(align, (std::max<size_t>(size, 1) + align - 1) / align * align)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TARGET [PATH...]\n", argv[0]);
    return 2;
  }
  const Target* target = nullptr;
  for (const Target& candidate : TARGETS) {
    if (std::string_view(candidate.name) == argv[1]) target = &candidate;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target %s; there are:", argv[1]);
    for (const Target& candidate : TARGETS) std::fprintf(stderr, " %s", candidate.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::signal(SIGALRM, on_alarm);
  for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) std::signal(signal, on_fault);
  if (target->init != nullptr) target->init(&argc, &argv);
  watch_resident_memory();
  size_t runs = 0;
  for (int arg = 2; arg < argc; ++arg) {
    for (const std::filesystem::path& file : files_of(argv[arg])) {
      std::snprintf(current_path, sizeof current_path, "%s", file.c_str());
      std::ifstream in(file, std::ios::binary);
      const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      ::alarm(REPLAY_INPUT_SECONDS);
      target->run(input.data(), input.size());
      ::alarm(0);
      ++runs;
    }
  }
  std::printf("%s: %zu inputs replayed\n", target->name, runs);
  return 0;
}
