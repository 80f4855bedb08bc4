if(TARGET qvocr)
  qv_tool(qvread ${CMAKE_CURRENT_SOURCE_DIR}/qvread.cc LIBS qvocr)
endif()
