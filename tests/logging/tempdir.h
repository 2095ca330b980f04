/*
 * Gives each test its own scratch directory under the system temp directory, created when the
 * object is built and deleted with all its contents when it is destroyed; path() joins a file name
 * onto that directory.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zmtest {

// A private directory per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name plus a random number keeps directories of different or repeated tests
        // apart; slashes, which parameterised gtest names contain, are replaced so the name stays
        // one path component.
        std::string name = std::string("zm_logging_") + (info ? info->name() : "x") + "_" + std::to_string(rd());
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(dir_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    std::filesystem::path dir_;
};

} // namespace zmtest
