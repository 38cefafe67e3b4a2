qm_add_test(test_status_codes SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_codes_test.cpp LIBS qm_common)
