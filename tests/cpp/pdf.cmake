qm_add_test(test_pdf SOURCES ${CMAKE_CURRENT_LIST_DIR}/pdf_test.cpp LIBS qm_formats)
