qm_add_test(test_text_carriers SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_carriers_test.cpp LIBS qm_text_carriers)
