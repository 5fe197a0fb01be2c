// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/secrets_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "cli/core/file_io.h"
#include "cli/journal/journal_format.h"
#include "cli/text/json_integer.h"
#include "cli/text/json_text.h"

namespace tammig {

using nlohmann::json;
using namespace journal_format;

// Keeps the old and new values of changes as one JSON line each in a file of mode 0600, and reads
// them back into a map by change number. The first Write opens the file, later ones append through
// the same descriptor, and the destructor closes it. Read is static and shares no state with a
// writer.
SecretsFile::SecretsFile(std::string path) : path_(std::move(path)) {}

SecretsFile::~SecretsFile() {
    if (fd_ >= 0) close(fd_);
}

bool SecretsFile::Write(const Change& change) {
    if (fd_ < 0) {
        // O_EXCL makes this fail when something already stands at the path. fd_ then stays
        // negative, so this call returns false and the next one tries the open again.
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        // The mode asked for may have been narrowed, never widened; set it
        // exactly all the same.
        if (fd_ >= 0) fchmod(fd_, 0600);
    }
    std::string line;
    JsonObject secret(line);
    secret.Number(field::kNumber, change.number);
    AppendOptionalText(secret.Member(field::kNew), change.new_value);
    AppendOptionalText(secret.Member(field::kOld), change.old_value);
    secret.Close();
    line += '\n';
    return fd_ >= 0 && WriteWhole(fd_, line);
}

std::optional<std::map<uint64_t, SecretsFile::Values>> SecretsFile::Read(const std::string& path) {
    // Stays ENOENT for an empty path, which so ends in nullopt without a read.
    int secrets_error = ENOENT;
    const std::string secrets = path.empty() ? std::string() : ReadWholeFile(path, secrets_error);
    if (secrets_error != 0) return std::nullopt;
    std::map<uint64_t, Values> values;
    ForEachLine(secrets, [&](std::string_view line, bool) {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains(field::kNumber)) return;
        try {
            // A number met twice keeps its later line.
            values[UnsignedMember(j, field::kNumber)] = {OptionalText(j, field::kOld),
                                                         OptionalText(j, field::kNew)};
        } catch (const std::exception&) {
        }
    });
    return values;
}

}  // namespace tammig
