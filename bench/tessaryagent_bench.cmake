if(TARGET tessaryagent)
  qv_bench(tessaryagent_bench ${CMAKE_CURRENT_SOURCE_DIR}/tessaryagent_bench.cc LIBS tessaryagent)
endif()
