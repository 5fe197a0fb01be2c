// SPDX-License-Identifier: Apache-2.0
// The two installations of a setup run side by side in a fresh temporary
// directory: the old one, the source, at <dir>/old and the new one, the
// target, at <dir>/new. Nothing is made: a test writes what each holds
// (or leaves one missing, which some tests are about).
#ifndef TAM_TESTS_SUPPORT_INSTALLATION_PAIR_H
#define TAM_TESTS_SUPPORT_INSTALLATION_PAIR_H

#include <string>

#include "tests/support/temp_dir.h"

namespace tamtest {

class InstallationPair {
public:
    InstallationPair() = default;
    InstallationPair(const InstallationPair&) = delete;
    InstallationPair& operator=(const InstallationPair&) = delete;

    // The directory that holds both, and paths below it.
    const TempDir& Dir() const { return aDir; }
    std::string operator/(const std::string& rRelative) const { return aDir / rRelative; }
    // The source installation, and a path below it.
    const std::string& Old() const { return aOld; }
    std::string Old(const std::string& rRelative) const { return aOld + "/" + rRelative; }
    // The target installation, and a path below it.
    const std::string& New() const { return aNew; }
    std::string New(const std::string& rRelative) const { return aNew + "/" + rRelative; }

private:
    TempDir aDir;
    std::string aOld = aDir / "old";
    std::string aNew = aDir / "new";
};

}  // namespace tamtest

#endif
