qm_add_test(test_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp LIBS qm_common)
