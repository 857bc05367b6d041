// A small test harness for the Windows test programs, which run under Wine:
// TEST(name) { ... } registers a case, CHECK(...) records a failed
// condition and goes on, REQUIRE(...) also ends the case. main() runs every
// case, prints "N passed, N failed" and exits non-zero after a failure.
#ifndef TETHER_KELVOR_TESTS_WIN32_CHECK_H_
#define TETHER_KELVOR_TESTS_WIN32_CHECK_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tkcheck {

// Cases register themselves before main starts, through static objects, and RunAll then calls them
// one after another, in the order written within a source file. Checks end in Record, which prints
// a failure and sets the one failure flag that RunAll clears before a case and reads after it. The
// flag is a plain bool without a lock, so two threads of a case must not record failures at the
// same time.
struct Case {
  const char* name;
  void (*body)();
};

// The vector is built on first use, so registrars that run during static initialization find it
// ready whatever order that happens in.
inline std::vector<Case>& Cases() {
  static std::vector<Case> cases;
  return cases;
}

inline bool& CaseFailed() {
  static bool failed = false;
  return failed;
}

struct Registrar {
  Registrar(const char* name, void (*body)()) { Cases().push_back({name, body}); }
};

// RunAll catches this on the main thread only; a REQUIRE that fails on a thread started by a case
// would end the program through std::terminate.
struct Abort {};

inline bool Record(bool ok, const char* expression, const char* file, int line,
                   const std::string& detail = std::string()) {
  if (!ok) {
    CaseFailed() = true;
    std::printf("  %s:%d: CHECK failed: %s%s%s\n", file, line, expression,
                detail.empty() ? "" : " -- ", detail.c_str());
    std::fflush(stdout);
  }
  return ok;
}

template <typename A, typename B>
std::string Describe(const A& a, const B& b) {
  return std::to_string(a) + " vs " + std::to_string(b);
}
// std::to_string takes numbers only, so text needs this overload; both sides must be std::string,
// which is why callers wrap literals.
inline std::string Describe(const std::string& a, const std::string& b) {
  return "\"" + a + "\" vs \"" + b + "\"";
}

template <typename A, typename B>
bool CheckEq(const A& a, const B& b, const char* expression, const char* file, int line) {
  const bool ok = a == b;
  return Record(ok, expression, file, line, ok ? std::string() : Describe(a, b));
}

inline int RunAll() {
  int passed = 0;
  int failed = 0;
  for (const Case& c : Cases()) {
    std::printf("[ RUN  ] %s\n", c.name);
    std::fflush(stdout);
    CaseFailed() = false;
    try {
      c.body();
    } catch (const Abort&) {
    }
    std::printf("[ %s ] %s\n", CaseFailed() ? "FAIL" : " OK ", c.name);
    std::fflush(stdout);
    (CaseFailed() ? failed : passed) += 1;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

}  // namespace tkcheck

#define TEST(name)                                            \
  static void name();                                         \
  static tkcheck::Registrar name##_registrar(#name, &(name)); \
  static void name()

#define CHECK(cond) tkcheck::Record(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_EQ(a, b) tkcheck::CheckEq((a), (b), #a " == " #b, __FILE__, __LINE__)
#define REQUIRE(cond)                         \
  do {                                        \
    if (!CHECK(cond)) throw tkcheck::Abort(); \
  } while (0)

#define TEST_MAIN() \
  int main() { return tkcheck::RunAll(); }

#endif  // TETHER_KELVOR_TESTS_WIN32_CHECK_H_
