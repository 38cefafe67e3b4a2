qm_add_test(test_hard_binding SOURCES ${CMAKE_CURRENT_LIST_DIR}/hard_binding_test.cpp LIBS qm_validate)
