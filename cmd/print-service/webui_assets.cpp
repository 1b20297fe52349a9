// The page and the icon, embedded at build time (see webui_embed.cmake).
#include "cmd/print-service/webui.h"

namespace webui {

namespace {
#include "cmd/print-service/icon_png.inc"
#include "cmd/print-service/page_html.inc"
}  // namespace

std::string_view pageHTML() { return {reinterpret_cast<const char*>(kPageHTML), kPageHTML_size}; }
std::string_view iconPNG() { return {reinterpret_cast<const char*>(kIconPNG), kIconPNG_size}; }

}  // namespace webui
