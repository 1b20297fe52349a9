// The printer description file (PPD) of a queue, built from what the share
// host reports about the remote printer.
#pragma once

#include <string>

#include "internal/rprint/proto.h"

namespace macprint {

// One paper size the description can offer, in PostScript points.
struct paper {
  const char* name;
  int w;
  int h;
};

// The only papers a description offers, in this order. B5 is JIS B5.
inline constexpr paper kPapers[] = {
    {"A4", 595, 842}, {"A3", 842, 1191}, {"A5", 420, 595},
    {"B5", 516, 729}, {"Letter", 612, 792}, {"Legal", 612, 1008},
};

// The whole PPD text for the printer `name`. Without capabilities, colour
// and two-sided printing are on, every paper is offered and there are no
// trays.
std::string BuildPPD(const std::string& name, const rprint::PrinterCaps* caps);

}  // namespace macprint
