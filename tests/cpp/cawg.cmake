qm_add_test(test_cawg SOURCES ${CMAKE_CURRENT_LIST_DIR}/cawg_test.cpp LIBS qm_cawg)
