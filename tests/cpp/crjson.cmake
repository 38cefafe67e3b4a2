qm_add_test(test_crjson SOURCES ${CMAKE_CURRENT_LIST_DIR}/crjson_test.cpp LIBS qm_validate)
