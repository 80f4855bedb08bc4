qv_tool(qvjson ${CMAKE_CURRENT_SOURCE_DIR}/qvjson.cc LIBS base)
