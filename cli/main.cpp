// SPDX-License-Identifier: Apache-2.0
// tammig: the command-line host of the migration plug-in.
#include "cli/command/commands.h"

int main(int argc, char** argv) {
    return tammig::RunCommandLine(argc, argv);
}
