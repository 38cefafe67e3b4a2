if(TARGET qm_online)
  qm_add_test(test_online SOURCES ${CMAKE_CURRENT_LIST_DIR}/online_test.cpp LIBS qm_online)
endif()
