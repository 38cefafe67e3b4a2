qm_add_test(test_multi_asset SOURCES ${CMAKE_CURRENT_LIST_DIR}/multi_asset_test.cpp LIBS qm_bindings)
