if(TARGET qvocr)
  qv_bench(qvocr_bench ${CMAKE_CURRENT_SOURCE_DIR}/qvocr_bench.cc LIBS qvocr base)
endif()
