qv_bench(qvdetect_bench ${CMAKE_CURRENT_SOURCE_DIR}/qvdetect_bench.cc LIBS qvdetect base ZLIB::ZLIB)
