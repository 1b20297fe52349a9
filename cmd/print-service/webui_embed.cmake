# The web UI's page and icon, embedded in the service library at build time.
# The page is the readable source page/index.html; the icon is drawn by our
# generator tools/icongen.
set(ui_gen ${PROJECT_BINARY_DIR}/cmd/print-service)

add_executable(rvz-icongen ${PROJECT_SOURCE_DIR}/tools/icongen/icongen.cpp)
target_link_libraries(rvz-icongen PRIVATE ZLIB::ZLIB)

add_custom_command(
  OUTPUT ${ui_gen}/icon.png
  COMMAND rvz-icongen ${ui_gen}/icon.png
  DEPENDS rvz-icongen
  COMMENT "Drawing the web UI icon")
add_custom_command(
  OUTPUT ${ui_gen}/icon_png.inc
  COMMAND ${CMAKE_COMMAND} -DIN=${ui_gen}/icon.png -DOUT=${ui_gen}/icon_png.inc -DNAME=kIconPNG
          -P ${PROJECT_SOURCE_DIR}/tools/embed.cmake
  DEPENDS ${ui_gen}/icon.png ${PROJECT_SOURCE_DIR}/tools/embed.cmake)
add_custom_command(
  OUTPUT ${ui_gen}/page_html.inc
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/page/index.html -DOUT=${ui_gen}/page_html.inc
          -DNAME=kPageHTML -P ${PROJECT_SOURCE_DIR}/tools/embed.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page/index.html ${PROJECT_SOURCE_DIR}/tools/embed.cmake)
target_sources(service PRIVATE ${ui_gen}/icon_png.inc ${ui_gen}/page_html.inc)
