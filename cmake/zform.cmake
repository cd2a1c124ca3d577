# The system is built in two forms from one source tree:
#   ZOLMAR  (ZOLMARR=0): 32-bit protected-mode form, with TLS and the reserve allocator
#   ZOLMARR (ZOLMARR=1): 16-bit real-mode form, no TLS, 16-bit ints where they show
# zform_library(NAME SOURCES...) makes NAME_z and NAME_r, one per form.
# zform_link(NAME LIBS...) links NAME_z against LIBS_z and NAME_r against LIBS_r; any
# item written as PLAIN:lib is linked as it is into both.

function(zform_library name)
  set(sources ${ARGN})
  if(NOT sources)
    # A folder whose code is not written yet still configures.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
  foreach(form z r)
    add_library(${name}_${form} STATIC ${sources})
    if(form STREQUAL "r")
      target_compile_definitions(${name}_${form} PUBLIC ZOLMARR=1)
    else()
      target_compile_definitions(${name}_${form} PUBLIC ZOLMARR=0)
    endif()
    target_include_directories(${name}_${form} PUBLIC ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

function(zform_link name)
  foreach(form z r)
    foreach(lib ${ARGN})
      if(lib MATCHES "^PLAIN:(.*)$")
        target_link_libraries(${name}_${form} PUBLIC ${CMAKE_MATCH_1})
      else()
        target_link_libraries(${name}_${form} PUBLIC ${lib}_${form})
      endif()
    endforeach()
  endforeach()
endfunction()
