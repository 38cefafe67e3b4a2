qm_add_test(test_box_hash SOURCES ${CMAKE_CURRENT_LIST_DIR}/box_hash_test.cpp LIBS qm_bindings)
