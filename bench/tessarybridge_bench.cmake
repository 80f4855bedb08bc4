if(TARGET tessarybridge)
  qv_bench(tessarybridge_bench ${CMAKE_CURRENT_SOURCE_DIR}/tessarybridge_bench.cc LIBS tessarybridge)
endif()
