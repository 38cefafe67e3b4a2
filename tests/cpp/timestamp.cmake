qm_add_test(test_timestamp SOURCES ${CMAKE_CURRENT_LIST_DIR}/timestamp_test.cpp LIBS qm_validate)
