# The mask command needs the detection engine's redaction; reading does not.
if(TARGET qvdetect)
  qv_tool(qvdoc ${CMAKE_CURRENT_SOURCE_DIR}/qvdoc.cc LIBS tessarydoc qvdetect base)
  if(TARGET qvdoc)
    target_compile_definitions(qvdoc PRIVATE QV_HAVE_QVDETECT=1)
  endif()
else()
  qv_tool(qvdoc ${CMAKE_CURRENT_SOURCE_DIR}/qvdoc.cc LIBS tessarydoc base)
endif()
