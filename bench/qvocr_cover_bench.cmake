if(TARGET qvocr)
  qv_bench(qvocr_cover_bench ${CMAKE_CURRENT_SOURCE_DIR}/qvocr_cover_bench.cc LIBS qvocr base)
endif()
