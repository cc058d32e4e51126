# Turns the built-in files under templates/ and assets/, and the API
# reference the server hands out, into one C++ source that maps their
# relative names ("templates/base.html") to their bytes.
file(GLOB QP_EMBED_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/templates/*.html ${CMAKE_SOURCE_DIR}/templates/*.css
  ${CMAKE_SOURCE_DIR}/assets/*.css ${CMAKE_SOURCE_DIR}/docs/openapi.yaml)
string(REPLACE ";" "|" QP_EMBED_ARG "${QP_EMBED_FILES}")
set(QP_EMBED_OUT ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
add_custom_command(
  OUTPUT ${QP_EMBED_OUT}
  COMMAND ${CMAKE_COMMAND} -DOUT=${QP_EMBED_OUT} -DROOT=${CMAKE_SOURCE_DIR}
          "-DFILES=${QP_EMBED_ARG}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
  DEPENDS ${QP_EMBED_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
  COMMENT "Embedding built-in templates, assets and the API reference"
  VERBATIM)
set(QP_EMBEDDED_SOURCES ${QP_EMBED_OUT})
