qm_add_test(test_bmff SOURCES ${CMAKE_CURRENT_LIST_DIR}/bmff_test.cpp LIBS qm_formats)
