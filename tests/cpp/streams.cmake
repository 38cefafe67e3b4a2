if(TARGET qm_streams)
  qm_add_test(test_streams SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/streams_chain_test.cpp LIBS qm_streams)
endif()
