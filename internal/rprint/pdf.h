// Print options of a PDF job in their normalised form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/url.h"

namespace rprint {

inline constexpr int kMaxCopies = 999;
inline constexpr size_t kMaxSourceLen = 64;
inline constexpr size_t kMaxPagesLen = 200;

// The paper sizes, in search order.
inline constexpr const char* kPaperSizes[] = {"A3", "A4", "A5", "B5", "Letter", "Legal"};

struct PDFOptions {
  int Copies = 0;
  std::string Sides{};
  std::string Media{};
  std::string Source{};
  std::string Color{};
  std::string Pages{};

  // The query keys of the options that are set.
  base::Query Values() const;
  bool operator==(const PDFOptions&) const = default;
};

std::string NormalizeSides(std::string_view s);
std::string NormalizeColor(std::string_view s);
std::string NormalizeMedia(std::string_view s);
PDFOptions ParsePDFOptions(const base::Query& q);
// A tray number or name to the share host's tray name; "" for automatic.
std::string ResolveSource(std::string_view source, const std::vector<std::string>& trays);

}  // namespace rprint
