# The Python-free part of the module surface, compiled straight from its source.
qm_add_test(test_surface_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/surface_core_test.cpp ${PROJECT_SOURCE_DIR}/src/module/surface_core.cpp
  LIBS qm_common qm_formats)
