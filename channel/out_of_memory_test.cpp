// Running out of address space in a forked child: the ending given runs,
// whichever thread's allocation failed, and nothing aborts.
#include "channel/out_of_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace channel {

// AddressSanitizer and ThreadSanitizer put their own allocator in, which
// reports a failed allocation and ends the program itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TK_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

constexpr int kEndedExitCode = 7;

// Written to by the child's ending; a file, as the child has no other way
// back but its exit status.
std::string g_endedMarker;

[[noreturn]] void EndForTest() {
  std::ofstream(g_endedMarker) << "ended";
  _exit(kEndedExitCode);
}

size_t AddressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

enum class Allocation { kUncaught, kCaught, kNothrow };

// Allocates 1 MiB blocks until something gives; the blocks are kept.
void AllocateWithoutEnd(Allocation kind) {
  std::vector<char*> blocks;
  blocks.reserve(1 << 16);
  for (;;) {
    char* block = nullptr;
    if (kind == Allocation::kNothrow) {
      block = new (std::nothrow) char[1 << 20];
    } else if (kind == Allocation::kUncaught) {
      block = new char[1 << 20];
    } else {
      try {
        block = new char[1 << 20];
      } catch (const std::bad_alloc&) {
        pause();  // handled here; the ending goes on elsewhere
      }
    }
    if (block != nullptr) blocks.push_back(block);
  }
}

TEST(OutOfMemoryTest, EndsInOrderInsteadOfAborting) {
#ifdef TK_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reports a failed allocation itself";
#endif
  const struct Case {
    const char* name;
    Allocation kind;
  } cases[] = {
      {"nobody catches it", Allocation::kUncaught},
      {"the caller catches it", Allocation::kCaught},
      {"nothrow allocation", Allocation::kNothrow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_endedMarker = testing::TempDir() + "tk_out_of_memory_ended";
    std::remove(g_endedMarker.c_str());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!InstallOutOfMemoryExit(&EndForTest)) _exit(2);
      const rlim_t limit = AddressSpaceBytes() + (256u << 20);
      rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
      // Off the main thread, beyond the reach of the test framework's catch.
      std::thread([&] { AllocateWithoutEnd(c.kind); }).join();
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kEndedExitCode);
    std::string marker;
    std::ifstream(g_endedMarker) >> marker;
    EXPECT_EQ(marker, "ended");
  }
}

}  // namespace

}  // namespace channel
