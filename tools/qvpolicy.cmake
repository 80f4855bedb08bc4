qv_tool(qvpolicy ${CMAKE_CURRENT_SOURCE_DIR}/qvpolicy.cc LIBS tessarypolicy qvdetect base)
