# Embeds the page script into the tessarydom library: the fragments listed in
# manifest.txt are joined at build time into a generated source holding the
# script's text (embed.cmake). Included by tessarydom/CMakeLists.txt.

set(QV_PAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QV_PAGE_MANIFEST ${QV_PAGE_DIR}/manifest.txt)
# A changed manifest reconfigures, so the list of dependencies below follows it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_PAGE_MANIFEST})

file(STRINGS ${QV_PAGE_MANIFEST} _qv_page_lines)
set(QV_PAGE_FRAGMENTS)
foreach(_l IN LISTS _qv_page_lines)
  string(STRIP "${_l}" _l)
  if(NOT _l STREQUAL "" AND NOT _l MATCHES "^#")
    list(APPEND QV_PAGE_FRAGMENTS ${QV_PAGE_DIR}/${_l})
  endif()
endforeach()

set(QV_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/page_source.cc)
add_custom_command(
  OUTPUT ${QV_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${QV_PAGE_MANIFEST} -DOUT=${QV_PAGE_SOURCE} -P ${QV_PAGE_DIR}/embed.cmake
  DEPENDS ${QV_PAGE_MANIFEST} ${QV_PAGE_DIR}/embed.cmake ${QV_PAGE_FRAGMENTS}
  COMMENT "Joining the page script"
  VERBATIM)
target_sources(tessarydom PRIVATE ${QV_PAGE_SOURCE})
