if(TARGET qvocr)
  qv_bench(qvocr_bench ${CMAKE_CURRENT_SOURCE_DIR}/qvocr_bench.cc LIBS qvocr base)
endif()
if(TARGET qvocr_bench)
  # The Chromium renderings the figures are taken on.
  target_compile_definitions(qvocr_bench PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
