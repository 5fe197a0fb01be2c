// SPDX-License-Identifier: Apache-2.0
// Text helpers shared by tammig's output: byte counts in human units,
// durations, counts of things, file names or values made safe to print on
// a terminal, paths relative to an installation.
#ifndef TAMMIG_CLI_TEXT_FORMAT_H
#define TAMMIG_CLI_TEXT_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tammig {

// "512 bytes", "1.5 KiB", "370.0 MiB": binary units, one decimal.
std::string HumanBytes(uint64_t bytes);
// "1234567 bytes (1.2 MiB)"; below 1 KiB just "512 bytes".
std::string BytesWithHuman(uint64_t bytes);
// "1 file", "2 files": the count and the word for it.
std::string Plural(uint64_t n, const char* one, const char* many);
// "0:07", "12:34", "1:02:03"; whole seconds.
std::string Duration(double seconds);
// The text with control characters and DEL written as \n, \t or \xNN and a
// backslash doubled, so that a hostile name cannot move the cursor or
// split a line. Other bytes pass unchanged.
std::string Printable(std::string_view text);
// Printable(text) appended to out.
void AppendPrintable(std::string& out, std::string_view text);
// Printable() between double quotes, with a double quote escaped.
std::string Quoted(std::string_view text);
// The text with ASCII capitals made small, as profile groups and keys are
// compared; other bytes unchanged.
std::string Folded(std::string text);
// Permission bits as four octal digits: "0644", "4755".
std::string ModeText(uint32_t mode);
// The bytes as lower-case hexadecimal digits, two each, appended to out.
void AppendHex(std::string& out, std::string_view bytes);
// The path relative to the installation when it lies inside it, the full
// path otherwise (the installation itself too).
std::string RelativeTo(const std::string& installation, const std::string& path);
// The same as a view into path.
std::string_view RelativeView(const std::string& installation, const std::string& path);
// The URL with the password of its user part, if it has one, shown as
// "(hidden)": "imap://ann:pw@host/" gives "imap://ann:(hidden)@host/".
std::string HideUrlPassword(std::string_view url);

}  // namespace tammig

#endif
