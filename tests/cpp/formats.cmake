qm_add_test(test_formats SOURCES ${CMAKE_CURRENT_LIST_DIR}/formats_test.cpp LIBS qm_formats)
