// SPDX-License-Identifier: Apache-2.0
// The members every JSON document of tammig starts with, whatever the
// command and the outcome: which schema and which tammig wrote it, the
// outcome as a word and as the exit code, the error and what to do about
// it, when the command started and finished, and its warnings.
#ifndef TAMMIG_CLI_TEXT_DOCUMENT_HEAD_H
#define TAMMIG_CLI_TEXT_DOCUMENT_HEAD_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tammig {

// The version of the documents' form; share/tammig/tammig.schema.json
// describes it.
inline constexpr int kSchemaVersion = 1;

struct DocumentHead {
    std::string kind;    // "migrate", "undo" or "error"
    std::string status;  // empty: StatusOf(exit_code)
    int exit_code = 0;
    std::string error, hint;  // empty for none
    std::string started, finished;
    std::vector<std::string> warnings;
    // Whose rights the run used, once that was settled: the user tammig
    // runs as, or, run as root, the target's owner it became.
    struct RunAs {
        std::string user;
        uint32_t uid = 0, gid = 0;
        bool switched = false;  // root became this user
    };
    std::optional<RunAs> run_as;

    // Takes a message of the CommandError form: its first line is the
    // error, the rest what to do.
    void SetMessage(const std::string& message);
};

// Now, as ISO 8601 in UTC: "2026-01-02T03:04:05Z".
std::string UtcNow();
// tammig's own version.
const char* TammigVersion();

// The head's members, each as `  "name": value,` on a line of its own.
void WriteHead(std::ostream& out, const DocumentHead& head);
// A document of the head alone and the command it was for ("" when none
// was recognised), for an error before any run.
void WriteErrorDocument(std::ostream& out, DocumentHead head, const std::string& command);

}  // namespace tammig

#endif
