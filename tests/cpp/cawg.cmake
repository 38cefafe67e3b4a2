qm_add_test(test_cawg SOURCES ${CMAKE_CURRENT_LIST_DIR}/cawg_test.cpp LIBS qm_cawg)
if(TARGET qm_online)
  qm_add_test(test_cawg_online SOURCES ${CMAKE_CURRENT_LIST_DIR}/cawg_online_test.cpp LIBS qm_cawg qm_online OpenSSL::SSL)
endif()
