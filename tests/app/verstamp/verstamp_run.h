// Running the built verstamp on copies of the real fixtures in a fresh
// folder, and reading what it printed and wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/app/run_process.h"

namespace sw::test {

class VerstampRun : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the fixture into the folder (under NewName when given); the path.
    std::string Copy(const std::string& Fixture, const std::string& NewName = "");
    // Runs verstamp with these arguments in the folder.
    TProcessResult Run(const std::vector<std::string>& Args, const std::string& Input = "");
    // The bytes of a file in the folder (or at an absolute path).
    std::string Bytes(const std::string& Path) const;
    void Write(const std::string& Path, const std::string& Bytes) const;
    bool Exists(const std::string& Path) const;
    // `show --json FILE`, read back; fails the test unless it exits 0.
    nlohmann::json ShowJson(const std::string& Path);
    // The strings of table T of version resource R, as show --json gives them.
    std::map<std::string, std::string> StringsOf(const std::string& Path, std::size_t R = 0, std::size_t T = 0);
    std::string Fixed(const std::string& Path, const char* Field, std::size_t R = 0);

    std::filesystem::path fDir;
};

}  // namespace sw::test
