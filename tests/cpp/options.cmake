qm_add_test(test_options SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp LIBS qm_common)
