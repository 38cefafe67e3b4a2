if(TARGET qm_telemetry)
  qm_add_test(test_telemetry SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_test.cpp LIBS qm_telemetry)
endif()
