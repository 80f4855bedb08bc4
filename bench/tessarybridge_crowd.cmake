if(TARGET tessarybridge AND TARGET qvocr)
  qv_bench(tessarybridge_crowd_bench ${CMAKE_CURRENT_SOURCE_DIR}/tessarybridge_crowd_bench.cc LIBS tessarybridge qvocr base)
endif()
