if(TARGET tessaryext)
  qv_tool(qvask ${CMAKE_CURRENT_SOURCE_DIR}/qvask.cc LIBS tessaryext tessarydom tessaryagent base)
endif()
