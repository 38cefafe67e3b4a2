qm_add_test(test_validate SOURCES ${CMAKE_CURRENT_LIST_DIR}/validate_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/validate_units_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ingredients_test.cpp LIBS qm_validate)
