qm_add_test(test_trust
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_profile_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/trust_path_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/trust_context_test.cpp
  LIBS qm_trust)

# The build step that prepares the built-in lists refuses a list it cannot
# read (here a text without certificates) rather than embed nothing.
add_test(NAME EmbedDer.RefusesAListWithoutCertificates
         COMMAND qm_embed_der ${CMAKE_CURRENT_BINARY_DIR}/refused_der.cpp refused ${CMAKE_CURRENT_LIST_FILE})
set_tests_properties(EmbedDer.RefusesAListWithoutCertificates PROPERTIES
                     PASS_REGULAR_EXPRESSION "no certificates found in PEM input")
