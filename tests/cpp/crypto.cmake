qm_add_test(test_crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp LIBS qm_crypto)
