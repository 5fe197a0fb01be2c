// SPDX-License-Identifier: Apache-2.0
// A test of whole tammig runs between the two installations of a
// migration: a sample old installation, written by `tammig sample`, and an
// empty new one, side by side in a fresh temporary directory.
#ifndef TAMMIG_CLI_TESTS_TWO_INSTALLATIONS_H
#define TAMMIG_CLI_TESTS_TWO_INSTALLATIONS_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/tests/process.h"
#include "tests/support/installation_pair.h"

namespace tammig_test {

class TwoInstallations : public ::testing::Test {
protected:
    // Writes the sample with these options of `tammig sample` into old_ and
    // makes new_.
    void MakeInstallations(const std::vector<std::string>& sample_options) {
        std::vector<std::string> args = {"sample", old_};
        args.insert(args.end(), sample_options.begin(), sample_options.end());
        ProcessResult r = RunTammig(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::filesystem::create_directory(new_);
    }

    // `tammig migrate` from old_ into new_, then extra.
    std::vector<std::string> MigrateArgs(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"migrate", "--source", old_, "--target", new_};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    tamtest::InstallationPair installations_;
    const tamtest::TempDir& dir_ = installations_.Dir();
    const std::string& old_ = installations_.Old();
    const std::string& new_ = installations_.New();
};

}  // namespace tammig_test

#endif
