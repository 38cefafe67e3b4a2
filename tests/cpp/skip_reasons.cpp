// Linked into every test binary: ctest names a skipped test but not why, so
// each GTEST_SKIP() reason is written where ctest's post-test step
// (skip_reasons.cmake) prints it. Only under ctest, which sets the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class SkipReasons : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    const char* dir = std::getenv("QM_SKIP_REASONS_DIR");
    const testing::TestResult* result = test.result();
    if (dir == nullptr || *dir == '\0' || result == nullptr || !result->Skipped()) return;
    std::string reason;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (!part.skipped()) continue;
      if (!reason.empty()) reason += " ";
      reason += part.message();
    }
    for (char& c : reason)
      if (c == '\n' || c == '\r' || c == ';') c = ' ';
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::ofstream(std::filesystem::path(dir) / std::to_string(::getpid()), std::ios::app)
        << test.test_suite_name() << "." << test.name() << ": " << (reason.empty() ? "(no reason given)" : reason)
        << "\n";
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkipReasons);
  return true;
}();

}  // namespace
