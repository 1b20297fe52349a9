// The test page: a one-page A4 PDF written by hand with the standard
// Helvetica font, saying which computer sent it and when.
#pragma once

#include <chrono>
#include <string>

namespace macprint {

// The PDF file's bytes, for the sender's name and the time `at`, which is
// printed in the local time zone.
std::string TestPagePDF(const std::string& sender, std::chrono::system_clock::time_point at);

// The sender's name as PDF string text: parentheses and backslashes
// escaped, every character outside printable ASCII dropped.
std::string pdfEscape(const std::string& s);

}  // namespace macprint
