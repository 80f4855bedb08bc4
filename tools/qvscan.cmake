qv_tool(qvscan ${CMAKE_CURRENT_SOURCE_DIR}/qvscan.cc LIBS qvdetect base)
