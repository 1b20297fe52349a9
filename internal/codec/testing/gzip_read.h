// Reading a gzip stream back through the share host's decoder, in pieces,
// as the share host reads an upload.
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/gzip.h"

namespace codec::testing {

// Decompresses `gz` fed in pieces of `inPiece`, read out in pieces of `outPiece`.
inline Result<std::string> Decompress(std::string_view gz, size_t inPiece, size_t outPiece) {
  GzipDecoder dec;
  std::string out;
  std::string buf(outPiece, '\0');
  size_t pos = 0;
  for (;;) {
    auto n = dec.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    out.append(buf.data(), *n);
    if (*n > 0 || !dec.NeedInput()) continue;
    if (pos >= gz.size()) break;
    dec.Feed(gz.substr(pos, inPiece));
    pos += inPiece;
  }
  if (auto st = dec.Finish(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace codec::testing
