// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// Gives the tests an exact check on thrown errors, paths fixed at build time, a listing of record
// keys and a skip for a missing corpus. The check passes only if the statement throws the named
// type, or one derived from it, with exactly the expected message; another exception type passes
// through to the test framework.
#define EXPECT_THROW_MESSAGE(statement, ExceptionType, expected_message)              \
    do {                                                                              \
        try {                                                                         \
            statement;                                                                \
            ADD_FAILURE() << "expected " #ExceptionType " from: " #statement;          \
        } catch (const ExceptionType& e) {                                            \
            EXPECT_EQ(std::string(e.what()), std::string(expected_message));          \
        }                                                                             \
    } while (0)

namespace lumivane::testing {

// The LUMIVANE_ macros must be defined by the build, or including this header fails to compile.
inline std::filesystem::path corpus_dir() { return LUMIVANE_CORPUS_DIR; }
inline std::filesystem::path source_dir() { return LUMIVANE_SOURCE_DIR; }
inline std::filesystem::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }
inline std::string engine_path() { return LUMIVANE_ENGINE_PATH; }

// An absolute argument replaces the corpus folder instead of being appended, as path joining does.
inline std::filesystem::path corpus(const std::string& relative) { return corpus_dir() / relative; }

// The member names of a JSON record in their order.
template <typename Record>
std::vector<std::string> keys_of(const Record& record) {
    std::vector<std::string> keys;
    // The order is that of the record's own iteration; nothing is sorted here, so tests can check
    // member order.
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    return keys;
}

}  // namespace lumivane::testing

// End-to-end and corpus tests skip outside the workplace, where ../shared/corpus is absent.
#define REQUIRE_CORPUS()                                                                     \
    do {                                                                                     \
        if (!std::filesystem::is_directory(::lumivane::testing::corpus_dir()))               \
            GTEST_SKIP() << "shared corpus not found at " << ::lumivane::testing::corpus_dir() \
                         << " (only present inside the workplace)";                         \
    } while (0)
