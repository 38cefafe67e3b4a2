if(TARGET qm_pipeline)
  qm_add_test(test_road SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_test.cpp LIBS qm_pipeline)
endif()
