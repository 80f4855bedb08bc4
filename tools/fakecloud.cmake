qv_tool(fakecloud ${CMAKE_CURRENT_SOURCE_DIR}/fakecloud.cc LIBS base PkgConfig::HTTPLIB)
