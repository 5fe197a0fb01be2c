// SPDX-License-Identifier: Apache-2.0
// A synthetic old installation, the same for the same options: a profile
// with every group the migration reads, a work tree of the requested size,
// templates, text modules, dictionaries, macros, a gallery, the address
// book, and a root storage file listing view files with their cache files.
#ifndef TAMMIG_CLI_SAMPLE_SAMPLE_INSTALLATION_H
#define TAMMIG_CLI_SAMPLE_SAMPLE_INSTALLATION_H

#include <cstdint>
#include <string>

namespace tammig {

struct SampleOptions {
    uint32_t files = 200;  // in the work tree
    uint32_t views = 6;
    uint64_t seed = 1;
    // Where every third view goes, outside the installation; empty: all
    // views inside it.
    std::string outside_views;
};

struct SampleSummary {
    std::string directory;  // canonical
    uint64_t files = 0;     // every file written, views and storage files included
    uint64_t bytes = 0;
    uint32_t work_files = 0;
    uint32_t work_directories = 0;
    uint32_t views_inside = 0;
    uint32_t views_outside = 0;
};

// Writes the installation into directory, which must be empty or not exist
// (it is created, with its parents). Throws CommandError: kExitBadArguments
// for a directory that holds something, kExitFailed when a file cannot be
// written.
SampleSummary WriteSampleInstallation(const std::string& directory, const SampleOptions& options);

}  // namespace tammig

#endif
