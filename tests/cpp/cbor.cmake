qm_add_test(test_cbor SOURCES ${CMAKE_CURRENT_LIST_DIR}/cbor_test.cpp LIBS qm_cbor)
