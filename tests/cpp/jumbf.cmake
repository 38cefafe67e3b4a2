pkg_check_modules(QM_BROTLIENC IMPORTED_TARGET libbrotlienc)
if(QM_BROTLIENC_FOUND)
  qm_add_test(test_jumbf SOURCES ${CMAKE_CURRENT_LIST_DIR}/jumbf_test.cpp LIBS qm_jumbf PkgConfig::QM_BROTLIENC)
endif()
