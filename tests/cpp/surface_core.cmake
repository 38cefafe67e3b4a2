# The Python-free part of the module surface, compiled straight from its source.
set(QM_SURFACE_LIBS qm_common)
set(QM_SURFACE_DEFS "")
if(TARGET qm_formats)
  list(APPEND QM_SURFACE_LIBS qm_formats)
  set(QM_SURFACE_DEFS QM_HAVE_FORMATS=1)
endif()
qm_add_test(test_surface_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/surface_core_test.cpp ${PROJECT_SOURCE_DIR}/src/module/surface_core.cpp
  LIBS ${QM_SURFACE_LIBS})
target_compile_definitions(test_surface_core PRIVATE ${QM_SURFACE_DEFS})
