qm_add_test(test_pdf_history SOURCES ${CMAKE_CURRENT_LIST_DIR}/pdf_history_test.cpp LIBS qm_validate)
