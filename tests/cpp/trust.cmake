qm_add_test(test_trust
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_profile_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/trust_path_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/trust_context_test.cpp
  LIBS qm_trust)
