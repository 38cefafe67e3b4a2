qm_add_test(test_zip_ogg SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_ogg_test.cpp LIBS qm_formats)
qm_add_test(test_collection_hash SOURCES ${CMAKE_CURRENT_LIST_DIR}/collection_hash_test.cpp LIBS qm_bindings)
