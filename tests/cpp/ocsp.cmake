qm_add_test(test_ocsp SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocsp_test.cpp LIBS qm_trust)
qm_add_test(test_ocsp_signer SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocsp_signer_test.cpp LIBS qm_validate)
